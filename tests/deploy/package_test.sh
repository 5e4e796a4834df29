#!/usr/bin/env bash
# Builds the package (scripts/package.sh) and checks it: its control data and
# contents, lintian without errors, and an install with dpkg into a scratch
# Debian 12 root, where the installed binary starts on the installed
# configuration, handles a file and stops with 0 on SIGTERM; then a purge
# leaves nothing. Skipped (77) without root or the packaging tools.
#   package_test.sh SOURCE_DIR
set -uo pipefail
src="$1"
source "$src/tests/shell_lib.sh"
[ "$(id -u)" -eq 0 ] || { echo "skipped: installing into a scratch root needs root"; exit 77; }
for tool in dpkg-shlibdeps lintian debootstrap; do
  command -v "$tool" >/dev/null ||
    { echo "skipped: $tool is missing (bash scripts/install-deps.sh package)"; exit 77; }
done
deb=$(bash "$src/scripts/package.sh" 2>&1 | tail -n 1)
[ -f "$deb" ] || { echo "scripts/package.sh failed: $deb"; exit 1; }
echo "package: $deb"

echo "== control data"
version=$(sed -n 's/^project(quillmoor VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
field() { dpkg-deb --field "$deb" "$1"; }
[ "$(field Package)" = quillmoor ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version), CMakeLists.txt says $version"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture: $(field Architecture)"
[ "$(basename "$deb")" = "quillmoor_${version}_$(dpkg --print-architecture).deb" ] || fail "file name $(basename "$deb")"
# Depends names the package of every library the binary needs, with a version.
depends=$(field Depends)
echo "Depends: $depends"
work=$(mktemp -d)
root=
cleanup() {
  [ -n "${pid:-}" ] && kill -KILL "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
dpkg-deb --extract "$deb" "$work/data"
for lib in $(objdump -p "$work/data/usr/bin/quillmoor" | awk '$1 == "NEEDED" { print $2 }'); do
  owner=$(dpkg -S "*/$lib" 2>/dev/null | head -n 1 | cut -d: -f1)
  [ -n "$owner" ] || { fail "no package owns $lib"; continue; }
  sed 's/ ([^)]*)//g; s/, */\n/g' <<<"$depends" | grep -qxF "$owner" || fail "Depends lacks $owner (for $lib)"
done
grep -q '(>= ' <<<"$depends" || fail "Depends has no versions: not computed by dpkg-shlibdeps?"
conffiles=$(dpkg-deb --info "$deb" conffiles)
for f in /etc/quillmoor/config.xml /etc/quillmoor/inbox.lua; do
  grep -qx "$f" <<<"$conffiles" || fail "$f is not a conffile"
done

echo "== contents"
contents=$(dpkg-deb --contents "$deb")
while read -r mode path; do
  grep -Eq "^$mode .* \./${path#/}\$" <<<"$contents" || fail "not in the package with mode $mode: $path"
done <<'EOF_FILES'
-rwxr-xr-x /usr/bin/quillmoor
-rw-r--r-- /usr/lib/systemd/system/quillmoor.service
-rw-r--r-- /etc/quillmoor/config.xml
-rw-r--r-- /etc/quillmoor/inbox.lua
-rw-r--r-- /usr/share/doc/quillmoor/README.md
-rw-r--r-- /usr/share/doc/quillmoor/copyright
-rw-r--r-- /usr/share/doc/quillmoor/changelog.gz
-rw-r--r-- /usr/share/doc/quillmoor/examples/config.xml
-rw-r--r-- /usr/share/doc/quillmoor/examples/inbox.lua
EOF_FILES
# Installed, not enabled: no link into a target's wants.
grep -q '/etc/systemd/' <<<"$contents" && fail "the package enables the unit"
grep -q 'root/root' <<<"$contents" && ! grep -qv 'root/root' <<<"$contents" || fail "files not owned by root"

echo "== lintian"
lintian --fail-on error "$deb" 2>&1 | grep -v 'running with root privileges'
[ "${PIPESTATUS[0]}" -eq 0 ] || fail "lintian reports errors"

echo "== installed into a scratch root"
tar_out=$(bash "$src/tests/deploy/systemd_real.sh" --root-tar 2>&1)
root_tar=$(tail -n 1 <<<"$tar_out")
if [ ! -f "$root_tar" ]; then
  echo "$tar_out"
  echo "skipped the install: no Debian root could be built here"
  [ "$failed" -eq 0 ] && exit 77
  exit 1
fi
root="$work/root"
mkdir "$root" && tar -C "$root" -xf "$root_tar" || { fail "cannot unpack $root_tar"; exit 1; }
chmod 755 "$root"   # the service's user must reach its files
in_root() { chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "$@"; }
cp "$deb" "$root/tmp/quillmoor.deb"
in_root dpkg -i /tmp/quillmoor.deb || { fail "dpkg -i failed"; exit 1; }
[ "$(in_root dpkg-query -W -f '${Status}' quillmoor)" = "install ok installed" ] || fail "not installed"
in_root dpkg-query -W -f '${Conffiles}\n' quillmoor | grep -q '/etc/quillmoor/config.xml' ||
  fail "dpkg does not know /etc/quillmoor/config.xml as a conffile"

# The installed binary finds nothing wrong with the installed configuration.
check_out=$(in_root /usr/bin/quillmoor --check /etc/quillmoor/config.xml 2>&1) ||
  fail "--check on the installed configuration: $check_out"

# As the unit runs it: a user without a home, the state directory as working directory.
install -d -m 750 -o nobody -g nogroup "$root/var/lib/quillmoor"
spool="$root/var/lib/quillmoor/spool"
chroot "$root" /bin/sh -c 'cd /var/lib/quillmoor && umask 0027 &&
  exec setpriv --reuid=nobody --regid=nogroup --clear-groups --reset-env /usr/bin/quillmoor /etc/quillmoor/config.xml' \
  2>"$work/stderr" &
pid=$!
wait_for 30 test -d "$spool/inbox" || fail "no spool in the state directory"
printf 'a b\n' > "$spool/.note.txt" && mv "$spool/.note.txt" "$spool/inbox/note.txt"
wait_for 30 test -f "$spool/done/note.txt.report" || fail "the file was not processed"
kill -TERM "$pid"
status=0; wait "$pid" || status=$?; pid=
[ "$status" -eq 0 ] || { fail "exit status $status after SIGTERM"; cat "$work/stderr"; }

in_root dpkg --purge quillmoor >/dev/null || fail "dpkg --purge failed"
for p in /usr/bin/quillmoor /etc/quillmoor /usr/lib/systemd/system/quillmoor.service /var/lib/quillmoor; do
  [ ! -e "$root$p" ] || fail "$p is left after the purge"
done

[ "$failed" -eq 0 ] && echo "== the package passed"
exit "$failed"
