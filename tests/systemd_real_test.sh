#!/usr/bin/env bash
# The unit under a real systemd, booted in a container by
# ../shared/tools/systemd-real.sh: counts in the status line, priorities in
# the journal, a drain and a start that outlast their timeouts but move on,
# and a failed start that points to the check. Exit status 77 (skipped, with
# the reason) where the container cannot run.
#   usage: systemd_real_test.sh BINARY UNIT_FILE
set -u
binary=$1 unit=$2
here=$(cd "$(dirname "$0")" && pwd)
tool=${QUILLMOOR_SYSTEMD_REAL:-$here/deploy/systemd_real.sh}
skip() { echo "SKIPPED: $*"; exit 77; }

[ -f "$tool" ] || skip "no container tool at $tool"
[ "$(id -u)" -eq 0 ] || skip "a container needs root"
command -v systemd-nspawn >/dev/null || skip "systemd-nspawn is not installed (scripts/install-deps.sh systemd)"
# The container has the runtime libraries of a plain build only.
if ldd "$binary" | grep -qE 'lib(asan|tsan|ubsan)'; then skip "a sanitizer build cannot run in the container"; fi

dir=$(mktemp -d)
log=$(mktemp)
trap 'rm -rf "$dir" "$log"' EXIT
cp "$here"/systemd/* "$dir"/
bash "$tool" "$binary" "$unit" "$dir" 'bash /etc/quillmoor/scenarios.sh' > "$log" 2>&1
rc=$?
cat "$log"
# The tool failed before the scenarios could run: the container cannot boot here.
grep -q '^## commands exited with status' "$log" || skip "the container did not come up (see above)"
exit $rc
