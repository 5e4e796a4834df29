#!/usr/bin/env bash
# The example as installed, started the way its unit starts it: installed
# under a scratch prefix, run as `nobody` (a user without a home) with the
# state directory as working directory and UMask 0027, where `/` is not
# writable. Files dropped into its inbox by the rename protocol are processed
# into the state directory; a dot-name is left alone; SIGTERM ends it with 0.
# Started in `/` instead, it fails and says why.
#   example_as_unit.sh BUILD_DIR         (as root; exit 77 = skipped)
set -euo pipefail
build="$1"
[ "$(id -u)" -eq 0 ] || { echo "skipped: needs root to run the service as nobody"; exit 77; }
command -v setpriv >/dev/null || { echo "skipped: setpriv (util-linux) is missing"; exit 77; }
id nobody >/dev/null 2>&1 || { echo "skipped: no user nobody"; exit 77; }

dir=$(mktemp -d /tmp/quillmoor-as-unit.XXXXXX)
pid=
cleanup() { [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null; rm -rf "$dir"; }
trap cleanup EXIT
chmod 755 "$dir"
prefix="$dir/prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
config="$prefix/etc/quillmoor/config.xml"
grep -q "<script path=\"$prefix/etc/quillmoor/inbox.lua\"" "$config" ||
  { echo "the installed configuration does not name the installed script:"; cat "$config"; exit 1; }

source "$(dirname "$0")/shell_lib.sh"
# A folder on the way that is closed to other users (a chroot whose / is 0700)
# keeps nobody from the program; that is the machine, not the example.
setpriv --reuid=nobody --regid=nogroup --clear-groups test -x "$prefix/bin/quillmoor" -a -r "$config" ||
  { echo "skipped: user nobody cannot reach $prefix (is / or /tmp closed to other users?)"; exit 77; }
# start WORKDIR: runs the installed binary there as nobody, as the unit does.
start() {
  (cd "$1" && umask 0027 && exec setpriv --reuid=nobody --regid=nogroup --clear-groups --reset-env \
     "$prefix/bin/quillmoor" "$config" 2>"$dir/stderr") &
  pid=$!
}

# -- In the state directory: the example works there and nowhere else.
state="$dir/state"
mkdir -m 750 "$state" && chown nobody:nogroup "$state"
start "$state"
spool="$state/spool"
wait_for 30 test -d "$spool/inbox" || { cat "$dir/stderr"; fail "no spool in the state directory"; exit 1; }
# A file still being written sits under a dot-name; a whole one is renamed in.
printf 'one two\nthree\n' > "$spool/inbox/.partial.txt"
printf 'alpha beta gamma\n' > "$dir/whole.tmp" && mv "$dir/whole.tmp" "$spool/inbox/whole.txt"
wait_for 30 test -f "$spool/done/whole.txt.report" || fail "whole.txt was not processed"
# The wake that took whole.txt saw .partial.txt too, and left it.
[ -f "$spool/inbox/.partial.txt" ] || fail "the dot-name was taken"
mv "$spool/inbox/.partial.txt" "$spool/inbox/partial.txt"
wait_for 30 test -f "$spool/done/partial.txt.report" || fail "partial.txt was not processed once renamed"
for c in "whole.txt 1 3 17" "partial.txt 2 3 14"; do
  read -r name lines words bytes <<<"$c"
  report="$spool/done/$name.report"
  for field in "lines: $lines" "words: $words" "bytes: $bytes"; do
    grep -qx "$field" "$report" 2>/dev/null || fail "$name: no '$field' in its report"
  done
  [ -f "$spool/done/$name" ] || fail "$name was not moved to done/"
done
kill -TERM "$pid"
status=0; wait "$pid" || status=$?; pid=
[ "$status" -eq 0 ] || fail "exit status $status after SIGTERM"
# What the service wrote belongs to nobody and lies in the state directory,
# not group- or world-writable (UMask 0027).
outside=$(find "$dir" -user nobody ! -path "$state" ! -path "$state/*")
[ -z "$outside" ] || fail "written outside the state directory: $outside"
loose=$(find "$state" -user nobody -perm /027)
[ -z "$loose" ] || fail "written without UMask 0027: $loose"
grep -q "done whole.txt: 1 lines, 3 words, 17 bytes" "$dir/stderr" || fail "no debug line for whole.txt"

# -- In / (not writable for nobody): the start fails, and the example says why.
start /
status=0; wait "$pid" || status=$?; pid=
[ "$status" -ne 0 ] || fail "started in / with nowhere to write"
grep -q "cannot create spool in /: " "$dir/stderr" || { fail "no reason given for the failed start in /"; cat "$dir/stderr"; }
[ ! -e /spool ] || fail "/spool exists"

[ "$failed" -eq 0 ] && echo "the example works as the unit runs it"
exit $failed
