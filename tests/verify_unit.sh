#!/usr/bin/env bash
# Installs the build under a scratch root as `cmake --install --prefix /usr`
# would, then checks the installed unit: the paths it names are the installed
# files, `systemd-analyze verify` is silent, a start that keeps failing reaches
# the start limit, and the exposure that `systemd-analyze security` gives it is
# at most the limit.
#   verify_unit.sh BUILD_DIR [MAX_EXPOSURE]      (default 3.0)
set -euo pipefail
build="$1" max="${2:-3.0}"
command -v systemd-analyze >/dev/null || { echo "systemd-analyze not installed (bash scripts/install-deps.sh)"; exit 1; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
root="$dir/root"
DESTDIR="$root" cmake --install "$build" --prefix /usr >/dev/null
unit="$root/usr/lib/systemd/system/quillmoor.service"
[ -f "$unit" ] || { echo "no unit installed at /usr/lib/systemd/system"; exit 1; }

# Every absolute path the unit names is an installed file.
failed=0
exec_line=$(sed -n 's/^ExecStart=//p' "$unit")
doc=$(sed -n 's|^Documentation=file://||p' "$unit")
for path in $exec_line "$doc"; do
  if [ ! -f "$root$path" ]; then echo "the unit names $path, which is not installed"; failed=1; fi
done
[ -x "$root${exec_line%% *}" ] || { echo "${exec_line%% *} is not executable"; failed=1; }

# verify resolves ExecStart on this system: point it at the installed binary.
mkdir "$dir/check"
sed "s|^ExecStart=/usr/bin/quillmoor|ExecStart=$root/usr/bin/quillmoor|" "$unit" > "$dir/check/quillmoor.service"
# Warnings ("ignoring") leave the exit status at 0: any output is a failure.
out=$(systemd-analyze verify --man=no "$dir/check/quillmoor.service" 2>&1) || { echo "$out"; exit 1; }
[ -z "$out" ] || { echo "verify: $out"; failed=1; }

# A start that fails at once is retried every RestartSec: the retries must use
# up StartLimitBurst within StartLimitIntervalSec, or they never end.
seconds() {   # 90, 90s, 2min, 1h (the forms used in the unit)
  sed -n "s/^$1=//p" "$unit" | awk '{ v = $1; n = v + 0; u = v; sub(/^[0-9.]+/, "", u)
    f = (u == "" || u == "s") ? 1 : (u == "min") ? 60 : (u == "h") ? 3600 : (u == "ms") ? 0.001 : -1
    if (f < 0) { print "?"; exit } print n * f }'
}
burst=$(sed -n 's/^StartLimitBurst=//p' "$unit") interval=$(seconds StartLimitIntervalSec) restart=$(seconds RestartSec)
if [ -z "$burst" ] || [ -z "$interval" ] || [ -z "$restart" ] || [ "$interval" = "?" ] || [ "$restart" = "?" ] ||
   ! awk -v b="$burst" -v i="$interval" -v r="$restart" 'BEGIN { exit !(b > 0 && i > 0 && b * r < i) }'; then
  echo "start limit not reachable: StartLimitBurst=$burst, StartLimitIntervalSec=$interval s, RestartSec=$restart s"
  failed=1
fi

report=$(systemd-analyze security --offline=yes --root="$root" --no-pager quillmoor.service 2>&1) || true
exposure=$(sed -n 's/.*Overall exposure level for quillmoor.service: \([0-9.]*\).*/\1/p' <<<"$report")
if [ -z "$exposure" ]; then
  echo "no exposure figure from systemd-analyze security:"; echo "$report"; failed=1
else
  echo "exposure $exposure (at most $max)"
  if ! awk -v e="$exposure" -v m="$max" 'BEGIN { exit !(e <= m) }'; then
    grep '✗' <<<"$report"; failed=1
  fi
fi
exit $failed
