#!/usr/bin/env bash
# The package under a real systemd: builds it (scripts/package.sh), installs it
# in a Debian 12 root booted with systemd as PID 1 (systemd_real.sh) and runs
# in_container.sh there. Skipped (77) where the container cannot run.
#   systemd_test.sh SOURCE_DIR
set -uo pipefail
src="$1"
[ "$(id -u)" -eq 0 ] || { echo "skipped: the container needs root"; exit 77; }
for tool in systemd-nspawn dpkg-shlibdeps debootstrap; do
  command -v "$tool" >/dev/null ||
    { echo "skipped: $tool is missing (bash scripts/install-deps.sh package)"; exit 77; }
done
deb=$(bash "$src/scripts/package.sh" 2>&1 | tail -n 1)
[ -f "$deb" ] || { echo "scripts/package.sh failed: $deb"; exit 1; }

out=$(mktemp)
trap 'rm -f "$out"' EXIT
bash "$src/tests/deploy/systemd_real.sh" --deb "$deb" \
  "$(cat "$src/tests/shell_lib.sh" "$src/tests/deploy/in_container.sh")" 2>&1 | tee "$out"
rc=${PIPESTATUS[0]}
# The package's fault, or the container's: a container that cannot be built or
# booted here is a skip, not a failure.
if [ "$rc" -ne 0 ] && ! grep -q '^## running the commands' "$out" && ! grep -q '^## setup failed: dpkg -i' "$out"; then
  echo "skipped: systemd could not be booted in a container here (systemd-nspawn); see above"
  exit 77
fi
exit "$rc"
