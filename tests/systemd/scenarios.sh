# Runs inside the container, as root, once systemd has booted: the unit under
# a real systemd, with a drop-in per scenario. Prints "ok:" or "FAILED:" per
# check and exits non-zero when any failed.
set -u
failed=0
check() {
  if eval "$2"; then echo "ok: $1"; else echo "FAILED: $1"; failed=1; fi
}
# Waits up to 30 s for a condition.
wait_for() {
  local i
  for i in $(seq 300); do eval "$1" && return 0; sleep 0.1; done
  return 1
}
# One scenario's unit: its configuration and extra [Service] lines; no
# restarts. The scenarios' scripts leave their evidence in /run/qm-test, which
# the sandboxed unit may write only once it is named.
use() {
  mkdir -p /etc/systemd/system/quillmoor.service.d /run/qm-test
  chmod 1777 /run/qm-test
  printf '[Service]\nExecStart=\nExecStart=/usr/local/bin/quillmoor %s\nRestart=no\nReadWritePaths=/run/qm-test\n%s\n' "$1" "${2:-}" \
    > /etc/systemd/system/quillmoor.service.d/test.conf
  systemctl daemon-reload
  systemctl reset-failed quillmoor 2>/dev/null
  mark
}
# The journal lines the unit's own process wrote since the last `use`. Matched
# by unit, not by invocation id: a line read after its writer has exited (a
# failed start, a busy machine) carries the unit from its stream but no
# invocation id, which journald finds only through the live process.
# (A time, not a cursor: --after-cursor with a match skips the first matching
# line when the cursor's own line does not match.)
mark() { since=@$(date +%s.%6N); }
lines_of_this_run() {
  journalctl --sync 2>/dev/null
  journalctl -q -o cat --since="$since" _SYSTEMD_UNIT=quillmoor.service "$@"
}
errors_of_this_run() { lines_of_this_run -p err; }
seconds_since() { echo $(( $(date +%s) - $1 )); }

echo "== counts in systemctl status, priorities in the journal"
use /etc/quillmoor/config.xml
systemctl start quillmoor
check "the status line shows the counts" \
  'wait_for "systemctl show -p StatusText --value quillmoor | grep -qx \"running: 0 queued, 3 handled, 2 errors\""'
systemctl --no-pager status quillmoor | grep -E "Active:|Status:"
check "journalctl -p err shows the two error lines" \
  'wait_for "[ \"\$(errors_of_this_run | grep -c \"error: on_work code:2 message:item failed [13]\$\")\" = 2 ]"'
check "and nothing else" '[ "$(errors_of_this_run | wc -l)" = 2 ]'
check "the ordinary lines are in the journal below err" \
  '[ "$(lines_of_this_run | grep -cE "hello from on_wake|work [123]$")" = 4 ]'
errors_of_this_run | sed 's/^/  journal -p err: /'
systemctl stop quillmoor

echo "== a drain that outlasts TimeoutStopSec=4s but moves on"
rm -rf /run/qm-test && mkdir -p /run/qm-test && chmod 1777 /run/qm-test
use /etc/quillmoor/drain.xml "TimeoutStopSec=4s"
systemctl start quillmoor
check "the first item has started" 'wait_for "[ -s /run/qm-test/started ]"'
t0=$(date +%s)
systemctl stop quillmoor
echo "  the stop took $(seconds_since "$t0") s"
check "the stop outlasted the timeout" '[ "$(seconds_since "$t0")" -ge 8 ]'
check "Result=success" '[ "$(systemctl show -p Result --value quillmoor)" = success ]'
check "exit status 0" '[ "$(systemctl show -p ExecMainStatus --value quillmoor)" = 0 ]'
check "every item was handled" '[ "$(wc -l < /run/qm-test/handled)" = 4 ]'

echo "== a start that outlasts TimeoutStartSec=1s but moves on"
use /etc/quillmoor/slow.xml "TimeoutStartSec=1s"
t0=$(date +%s)
systemctl start quillmoor
echo "  the start took $(seconds_since "$t0") s"
check "the start outlasted the timeout" '[ "$(seconds_since "$t0")" -ge 8 ]'
check "active (running)" 'systemctl --no-pager status quillmoor | grep -q "Active: active (running)"'
check "the status line shows the counts" \
  'systemctl show -p StatusText --value quillmoor | grep -qx "running: 0 queued, 0 handled, 0 errors"'
systemctl stop quillmoor

echo "== a failed start points to the check"
use /etc/quillmoor/missing.xml
systemctl start quillmoor
check "the start failed" '[ "$(systemctl show -p Result --value quillmoor)" != success ]'
check "journalctl -p err shows the failed-start line, naming the check" \
  'wait_for "errors_of_this_run | grep -qE \"^quillmoor: stopped with exit code [0-9]+; for the reason run: /usr/local/bin/quillmoor --check /etc/quillmoor/missing.xml\$\""'
errors_of_this_run | sed 's/^/  journal -p err: /'
check "and the check tells why" \
  '/usr/local/bin/quillmoor --check /etc/quillmoor/missing.xml 2>&1 | grep -q "the script does not load: cannot open /etc/quillmoor/none.lua"'

exit $failed
