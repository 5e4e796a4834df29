#!/bin/bash
# The quillmoor unit under a REAL systemd: a minimal Debian 12 root with systemd, booted as PID 1
# of a systemd-nspawn container (own PID, mount, UTS, IPC, cgroup and network namespaces; the
# network has only a loopback device).
#
# usage: systemd_real.sh BINARY UNIT_FILE CONFIG_DIR 'COMMANDS'      (as root)
#        systemd_real.sh --deb PACKAGE 'COMMANDS'
#        systemd_real.sh --root-tar      (builds the cached root if needed and prints its path)
#   BINARY     -> /usr/local/bin/quillmoor
#   UNIT_FILE  -> /etc/systemd/system/quillmoor.service (installed, not enabled)
#   CONFIG_DIR -> its top-level files go to /etc/quillmoor/; in config.xml a relative
#                 <script path="x.lua"> becomes /etc/quillmoor/x.lua
#   PACKAGE    -> a quillmoor .deb, installed with dpkg -i before the boot instead
#   COMMANDS   -> run by bash -c as root inside the container once systemd has finished booting,
#                 e.g. 'systemctl start quillmoor && systemctl status quillmoor'
# Prints the commands' output (lines of its own start with "## "); the last line is
# "N passed, N failed": 1 passed when COMMANDS exit 0. Exit status 0 only then.
#
# The root with systemd is built once and cached as ${TMPDIR:-/tmp}/qm-systemd-bookworm-v2.tar
# (from ${TMPDIR:-/tmp}/qm-fresh-bookworm.tar when that exists, which is only read, else with
# debootstrap from the archive that the system's apt configuration names). Each run unpacks a
# fresh copy and removes it at the end.
# Every wait is bounded (seconds): QM_BUILD_TIMEOUT=1800 QM_BOOT_TIMEOUT=90 QM_CMD_TIMEOUT=900
# QM_HALT_TIMEOUT=60. Nothing is mounted on the host: the build's mounts live in a private mount
# namespace, the container's in nspawn's own. The container and the commands run in cgroups of
# their own (qm-systemd-real.PID under the cgroup2 and name=systemd hierarchies), removed at the
# end; this is meant for a host whose PID 1 is not systemd (a plain cgroup2 host should work too).
# If this script is killed, its background children get SIGTERM (parent-death signal), and the
# next run removes what is left.
set -u
export LC_ALL=C

pass=0; failn=0
cleaned=1; finished=0
bdir=; run=; bgpid=; tpid=; npid=; leader=; cpid=; rootlock=
cg=qm-systemd-real.$$
machine=qm-systemd-$$
cgdirs=(); cmdcg=()

finish() {
  finished=1
  trap '' INT TERM HUP
  [ "$cleaned" -eq 1 ] || cleanup
  if [ -n "$bdir" ]; then   # an interrupted build: its step ends first (a time limit passes a SIGTERM on)
    stop_bg
    rm -rf "$bdir"
  fi
  echo "$pass passed, $failn failed"
  [ "$failn" -eq 0 ] && [ "$pass" -gt 0 ]; exit $?
}
# an end that is not through finish (an error of this script) still cleans up and counts a failure
trap '[ "$finished" -eq 1 ] || { echo "## this script ended unexpectedly"; pass=0; failn=1; finish; }' EXIT
fail_setup() { echo "## setup failed: $*"; failn=1; finish; }
trap 'echo "## interrupted"; failn=1; finish' INT TERM HUP
# a long step runs in the background so that a signal to this script is handled at once
# (its output goes to the file OUT, or with "-" where this script's goes; a redirection of the
# call itself would also catch what a signal handler prints while it waits)
bg_wait() {
  local out=$1; shift
  if [ "$out" = - ]; then "$@" & else "$@" > "$out" 2>&1 & fi
  bgpid=$!; wait "$bgpid"; local r=$?; bgpid=; return $r
}
stop_bg() {
  local i
  [ -n "$bgpid" ] && running "$bgpid" || return 0
  kill -TERM "$bgpid" 2>/dev/null
  for i in $(seq 100); do running "$bgpid" || return 0; sleep 0.2; done
  kill -KILL "$bgpid" 2>/dev/null
}
running() { [ -r /proc/"$1"/status ] && ! grep -q '^State:[[:space:]]*Z' /proc/"$1"/status; }
is_limit() { [ -n "$1" ] && grep -qE '^(setpriv|timeout)' /proc/"$1"/cmdline 2>/dev/null; }
deathsig="setpriv --pdeathsig TERM"   # as a prefix: the command then ends when this script dies
now() { printf -v now '%(%s)T' -1; }
elapsed() {   # el=seconds since the EPOCHREALTIME value $1, to a tenth
  local d=$(( (${EPOCHREALTIME/./} - ${1/./}) / 100000 ))
  el=$((d / 10)).$((d % 10))
}

usage="usage: $0 BINARY UNIT_FILE CONFIG_DIR 'COMMANDS' | --deb PACKAGE 'COMMANDS' | --root-tar"
[ "$(id -u)" -eq 0 ] || { echo "run as root"; finished=1; exit 2; }
deb=; root_tar_only=0
if [ "${1:-}" = --deb ]; then
  [ $# -eq 3 ] || { echo "$usage"; finished=1; exit 2; }
  deb=$(readlink -f "$2"); commands=$3
  [ -f "$deb" ] || fail_setup "PACKAGE $2 is not a file"
elif [ "${1:-}" = --root-tar ]; then
  [ $# -eq 1 ] || { echo "$usage"; finished=1; exit 2; }
  root_tar_only=1
else
  [ $# -eq 4 ] || { echo "$usage"; finished=1; exit 2; }
  binary=$(readlink -f "$1"); unit=$(readlink -f "$2"); confdir=$(readlink -f "$3"); commands=$4
  [ -f "$binary" ] && [ -x "$binary" ] || fail_setup "BINARY $1 is not an executable file"
  [ -f "$unit" ] || fail_setup "UNIT_FILE $2 is not a file"
  [ -d "$confdir" ] && [ -f "$confdir/config.xml" ] || fail_setup "CONFIG_DIR $3 has no config.xml"
fi

boot_timeout=${QM_BOOT_TIMEOUT:-90}; cmd_timeout=${QM_CMD_TIMEOUT:-900}
halt_timeout=${QM_HALT_TIMEOUT:-60}; build_timeout=${QM_BUILD_TIMEOUT:-1800}
tmp=${TMPDIR:-/tmp}
cache=$tmp/qm-systemd-bookworm-v2.tar
fresh=$tmp/qm-fresh-bookworm.tar
inpath=PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
t_start=$EPOCHREALTIME

# ---------- host tools ----------
if ! command -v systemd-nspawn >/dev/null; then
  bg_wait /dev/null timeout 600 env DEBIAN_FRONTEND=noninteractive apt-get install -y -q \
    --no-install-recommends systemd-container || fail_setup "cannot install systemd-container"
fi
command -v setpriv >/dev/null && command -v nsenter >/dev/null && command -v unshare >/dev/null \
  || fail_setup "setpriv, nsenter and unshare (util-linux) are needed"

# ---------- leftovers of earlier runs that were killed ----------
cgroup_mounts() {   # the cgroup2 mount and the v1 name=systemd mount, whichever exist
  awk '$9 == "cgroup2" { print $5 } $9 == "cgroup" && $NF ~ /(^|,)name=systemd(,|$)/ { print $5 }' \
    /proc/self/mountinfo
}
alive_run() { [ -r "/proc/$1/cmdline" ] && tr '\0' ' ' < "/proc/$1/cmdline" | grep -q systemd_real; }
for d in "$tmp"/qm-systemd-real.*/; do
  [ -f "$d/owner.pid" ] || continue
  alive_run "$(cat "$d/owner.pid")" && continue
  grep -qF " ${d%/}/" /proc/self/mountinfo && continue
  [ -f "$d/rootlock" ] && rm -f "$(cat "$d/rootlock")"
  rm -rf "$d"
done
for m in $(cgroup_mounts); do
  for c in "$m"/qm-systemd-real.*; do
    [ -d "$c" ] || continue
    alive_run "${c##*.}" && continue
    find "$c" -depth -type d -exec rmdir {} \; 2>/dev/null   # only empty ones go
  done
done

# ---------- the cached root with systemd ----------
# A build step runs in a private mount namespace (its mounts vanish with it, also when it fails)
# and a PID namespace of its own (when it is stopped, nothing of it is left to the host's init).
isolated="unshare --mount --propagation private --pid --fork --kill-child --"
build_cache() {
  local r mirror
  bdir=$(mktemp -d "$tmp/qm-systemd-build.XXXXXX") || return 1
  r=$bdir/root; mkdir "$r"
  if [ -f "$fresh" ]; then
    bg_wait - tar -C "$r" -xf "$fresh" || return 1
  else
    command -v debootstrap >/dev/null || bg_wait /dev/null timeout 600 env DEBIAN_FRONTEND=noninteractive \
      apt-get install -y -q debootstrap
    mirror=$(awk '/^URIs:/ {print $2; exit}' /etc/apt/sources.list.d/debian.sources 2>/dev/null)
    [ -n "$mirror" ] || mirror=$(awk '$1 == "deb" {print $2; exit}' /etc/apt/sources.list 2>/dev/null)
    bg_wait "$bdir/build.log" $deathsig timeout "$build_timeout" $isolated \
      debootstrap --variant=minbase bookworm "$r" "$mirror" || { tail -n 20 "$bdir/build.log"; return 1; }
  fi
  chmod 755 "$r"
  [ -e "$r/etc/resolv.conf" ] && mv "$r/etc/resolv.conf" "$r/etc/resolv.conf.orig"
  cp /etc/resolv.conf "$r/etc/resolv.conf" 2>/dev/null
  bg_wait "$bdir/build.log" $deathsig timeout "$build_timeout" $isolated /bin/bash -c '
    r=$1
    mount -t proc proc "$r/proc" && mount --rbind /dev "$r/dev" && mount -t sysfs -o ro sysfs "$r/sys" || exit 1
    chroot "$r" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive /bin/bash -c "
      apt-get update -q && apt-get install -y -q --no-install-recommends \
        systemd systemd-sysv dbus libc6 liblua5.1-0 lua-filesystem libexpat1 libsystemd0 libhiredis0.14 && apt-get clean"
  ' qm-build "$r"
  local rc=$?
  rm -f "$r/etc/resolv.conf"
  [ -e "$r/etc/resolv.conf.orig" ] && mv "$r/etc/resolv.conf.orig" "$r/etc/resolv.conf"
  if [ $rc -ne 0 ] || [ ! -x "$r/lib/systemd/systemd" ]; then tail -n 20 "$bdir/build.log"; return 1; fi
  rm -rf "$r"/var/lib/apt/lists/*
  echo qm-systemd > "$r/etc/hostname"
  # a quiet system: no apt or scrub timers, no getty on the console
  local u
  for u in apt-daily.timer apt-daily-upgrade.timer dpkg-db-backup.timer e2scrub_all.timer \
           e2scrub_reap.service console-getty.service; do
    ln -sfn /dev/null "$r/etc/systemd/system/$u"
  done
  bg_wait - tar -C "$r" -cf "$bdir/cache.tar" . && mv -f "$bdir/cache.tar" "$cache"
}
if [ ! -f "$cache" ]; then
  exec 9> "$tmp/qm-systemd-bookworm.lock"
  bg_wait - flock -w "$build_timeout" 9 || fail_setup "another run holds the cache lock"
  if [ ! -f "$cache" ]; then
    echo "## building $cache (once)"
    t=$EPOCHREALTIME
    build_cache || fail_setup "cannot build the systemd root"
    elapsed "$t"; echo "## built in $el s"
  fi
  rm -rf "$bdir"; bdir=
  exec 9>&-
fi
if [ "$root_tar_only" -eq 1 ]; then
  echo "$cache"; finished=1; trap - EXIT; exit 0
fi

# ---------- this run ----------
ours() {   # a process of this run: it sits in one of our cgroups (without them: nspawn's container)
  [ -n "$1" ] && [ -d "/proc/$1" ] || return 1
  if [ ${#cgdirs[@]} -gt 0 ]; then grep -qE "/$cg(/|\$)" /proc/"$1"/cgroup 2>/dev/null
  else local comm=; read -r comm < /proc/"$1"/comm; [ "$comm" = systemd-nspawn ] || in_container "$1"; fi
}
in_container() { [ -e /proc/"$1"/ns/pid ] && ! [ /proc/"$1"/ns/pid -ef /proc/$$/ns/pid ]; }
procs_in() { [ $# -gt 0 ] && find "$@" -name cgroup.procs -exec cat {} + 2>/dev/null | sort -u; }
kill_inside() {
  # The processes run inside the container by nsenter go first: their parent outside collects
  # them and ends, and so do the time limits around it. Then whatever is left of that.
  local p i
  for p in $(procs_in "${cmdcg[@]}"); do in_container "$p" && kill -KILL "$p" 2>/dev/null; done
  for i in $(seq 25); do [ -z "$(procs_in "${cmdcg[@]}")" ] && break; sleep 0.2; done
  for p in $(procs_in "${cmdcg[@]}"); do kill -KILL "$p" 2>/dev/null; done
}
# (the helpers called while waiting use no command substitution: bash 5.2 can misparse one that a
# signal handler interrupts)
children() {   # kids=(the child processes of $1)
  local t k; kids=()
  for t in /proc/"$1"/task/*/children; do   # (one line without a line feed: read says "failed")
    k=(); read -ra k < "$t" 2>/dev/null; kids+=("${k[@]}")
  done
}
find_npid() { [ -n "$npid" ] || { children "$tpid"; npid=${kids[0]:-}; }; }
wait_gone() { local i; for i in $(seq $(( $2 * 5 ))); do ours "$1" || return 0; sleep 0.2; done; ! ours "$1"; }
cleanup() {
  trap '' INT TERM HUP
  exec 2>/dev/null   # no job notices from the shell about the processes ended here
  cleaned=1
  local p left i
  kill_inside
  # Each process is ended while its parent still lives, so nothing is handed to the host's init.
  # nspawn: the first SIGTERM powers the container off, a second one ends it at once.
  for i in 1 2 3 4 5 6 7 8 9 10; do   # (just launched, it may not have entered its cgroup yet)
    find_npid; ours "$npid" && break; [ -d /proc/"$tpid" ] || break; sleep 0.2
  done
  if ours "$npid"; then
    kill -TERM "$npid"; wait_gone "$npid" 15 ||
    { kill -TERM "$npid"; wait_gone "$npid" 5; } ||
    { children "$npid"; for p in "${kids[@]}"; do ours "$p" && kill -KILL "$p"; done; wait_gone "$npid" 3; } ||
    { kill -KILL "$npid"; wait_gone "$npid" 3; }
  fi
  # the time limits around them: normally gone by now; a SIGTERM makes one pass it on to its
  # command, wait for that and end (after 15 s it kills the command)
  for p in $tpid $cpid $bgpid; do
    is_limit "$p" || continue
    kill -TERM "$p"
    for i in $(seq 100); do is_limit "$p" || break; sleep 0.2; done
    is_limit "$p" && kill -KILL "$p"
  done
  # whatever is still in our cgroups was started by this run
  for i in 1 2 3 4 5; do
    left=$(procs_in "${cgdirs[@]}")
    [ -z "$left" ] && break
    kill -KILL $left; sleep 0.2
  done
  for p in "${cgdirs[@]}"; do find "$p" -depth -type d -exec rmdir {} \; ; done
  rmdir "/run/systemd/nspawn/propagate/$machine"
  [ -n "$rootlock" ] && rm -f "$rootlock"   # nspawn's lock on the root; stays if nspawn was killed
  rmdir /run/systemd/nspawn/propagate /run/systemd/nspawn/locks /run/systemd/nspawn   # when empty
  if [ -n "$run" ]; then
    if grep -qF " $run/" /proc/self/mountinfo; then
      echo "## warning: something is still mounted under $run; left in place"
    else
      rm -rf "$run"
    fi
  fi
}

run=$(mktemp -d "$tmp/qm-systemd-real.XXXXXX") || fail_setup "mktemp"
cleaned=0
echo $$ > "$run/owner.pid"
root=$run/root; mkdir "$root"
bg_wait - tar -C "$root" -xf "$cache" || fail_setup "cannot unpack $cache"
chmod 755 "$root"
rootlock=/run/systemd/nspawn/locks/inode-$(stat -c %d "$root"):$(stat -c %i "$root")
echo "$rootlock" > "$run/rootlock"
if [ -n "$deb" ]; then
  # As an administrator would install it; no systemd runs in the root yet, so
  # the package's scripts leave systemd alone.
  cp "$deb" "$root/tmp/quillmoor.deb"
  bg_wait "$run/dpkg.log" $deathsig timeout 300 $isolated chroot "$root" /usr/bin/env -i "$inpath" \
    dpkg -i /tmp/quillmoor.deb || { cat "$run/dpkg.log"; fail_setup "dpkg -i $(basename "$deb") failed"; }
  rm -f "$root/tmp/quillmoor.deb"
  echo "## installed $(basename "$deb"):" $(chroot "$root" dpkg -L quillmoor | grep -E '/(bin|system|quillmoor)/[^/]+$')
else
  install -D -m 755 "$binary" "$root/usr/local/bin/quillmoor"
  install -D -m 644 "$unit" "$root/etc/systemd/system/quillmoor.service"
  install -d -m 755 "$root/etc/quillmoor"
  find "$confdir" -maxdepth 1 -type f -exec install -m 644 -t "$root/etc/quillmoor" {} +
  sed -i -E 's#(<script[^>]*[[:space:]]path=")([^/"][^"]*)"#\1/etc/quillmoor/\2"#' "$root/etc/quillmoor/config.xml"
  echo "## installed /usr/local/bin/quillmoor, /etc/systemd/system/quillmoor.service," \
       "/etc/quillmoor/{$(cd "$root/etc/quillmoor" && ls | paste -sd, -)}," \
       "script path: $(grep -o '<script[^>]*path="[^"]*"' "$root/etc/quillmoor/config.xml" | sed 's/.*path="//; s/"$//' | tail -n 1)"
fi

for m in $(cgroup_mounts); do
  mkdir "$m/$cg" 2>/dev/null && cgdirs+=("$m/$cg")
done
[ ${#cgdirs[@]} -gt 0 ] || echo "## warning: no cgroup of our own; nspawn uses the current one"
for d in "${cgdirs[@]}"; do mkdir "$d/commands" && cmdcg+=("$d/commands"); done
# a launcher moves itself into the cgroups named in QM_CGROUPS before it execs its command
enter_cgroups='for d in $QM_CGROUPS; do echo $$ > "$d/cgroup.procs" || exit 1; done'
# ctr=(...): the command line that runs "$@" inside the container, as root, within $1 seconds.
# The time limit runs inside: a process killed from outside would leave its child in the container
# with no parent there to collect it. The launcher goes into our "commands" cgroups.
in_ctr() {
  local limit=$1; shift
  ctr=(env QM_CGROUPS="${cmdcg[*]}" $deathsig timeout -k 5 $((limit + 30)) /bin/sh -c "$enter_cgroups"'; exec nsenter -t '"$leader"' \
       -a /usr/bin/env -i '"$inpath"' HOME=/root TERM=dumb LANG=C.UTF-8 SYSTEMD_PAGER= SYSTEMD_COLORS=0 \
       timeout -k 5 '"$limit"' "$@"' qm-inside "$@")
}

# ---------- boot ----------
overall=$((boot_timeout + cmd_timeout + halt_timeout + 60))
t_boot=$EPOCHREALTIME
QM_CGROUPS="${cgdirs[*]}" $deathsig timeout -k 15 "$overall" /bin/sh -c "$enter_cgroups"'; exec systemd-nspawn \
    --quiet --register=no --keep-unit --private-network --machine='"$machine"' -D '"$root"' -b \
    --console=read-only' < /dev/null > "$run/console.log" 2>&1 &
tpid=$!

now; deadline=$((now + boot_timeout))
state=
while now; [ "$now" -lt "$deadline" ]; do
  kill -0 "$tpid" 2>/dev/null || break
  find_npid
  if [ -n "$npid" ] && [ -z "$leader" ]; then
    children "$npid"
    for c in "${kids[@]}"; do
      comm=; read -r comm < /proc/"$c"/comm 2>/dev/null
      [ "$comm" = systemd ] && in_container "$c" && leader=$c
    done
  fi
  if [ -n "$leader" ]; then
    in_ctr 20 systemctl is-system-running --wait
    bg_wait "$run/state" "${ctr[@]}"
    state=; read -r state < "$run/state"
    case $state in running|degraded) break ;; esac
  fi
  sleep 0.2
done
case $state in
  running|degraded) elapsed "$t_boot"; echo "## systemd booted in $el s, system state: $state" ;;
  *) echo "## systemd did not boot within ${boot_timeout} s (state: ${state:-none}); console:"
     tail -n 30 "$run/console.log"; failn=1; finish ;;
esac
[ "$state" = degraded ] && in_ctr 30 systemctl --no-pager --failed && bg_wait - "${ctr[@]}"

# ---------- the commands ----------
echo "## running the commands (limit ${cmd_timeout} s)"
in_ctr "$cmd_timeout" /bin/bash -c "$commands"
"${ctr[@]}" < /dev/null 2>&1 &
cpid=$!
wait "$cpid"; rc=$?
case $rc in 124|137) echo "## the commands timed out after ${cmd_timeout} s" ;; esac
echo "## commands exited with status $rc"
# what the commands left running outside the container's units would hold up its power-off
left=$(for p in $(procs_in "${cmdcg[@]}"); do in_container "$p" && echo "$p"; done)
[ -n "$left" ] && echo "## killing what the commands left running: $(echo $left)"
kill_inside

# ---------- power off ----------
t_halt=$EPOCHREALTIME
kill -TERM "$npid" 2>/dev/null   # nspawn asks the container's systemd to power off
now; deadline=$((now + halt_timeout))
while ours "$npid" && now && [ "$now" -lt "$deadline" ]; do sleep 0.2; done
if ours "$npid"; then
  echo "## the container did not power off within ${halt_timeout} s; ended"
else
  elapsed "$t_halt"; t=$el; elapsed "$t_start"; echo "## powered off in $t s; total $el s"
fi

if [ "$rc" -eq 0 ]; then pass=1; else failn=1; fi
finish
