# Run inside the container by systemd_test.sh, after shell_lib.sh, as root with
# systemd as PID 1 and the package installed: the unit as an administrator
# meets it.
set -u
unit=quillmoor.service
prop() { systemctl show -p "$1" --value "$unit"; }
state_is() { [ "$(prop ActiveState)" = "$1" ]; }

echo "== installed, neither enabled nor started"
[ "$(systemctl is-enabled "$unit")" = disabled ] || fail "enabled by the package: $(systemctl is-enabled "$unit")"
state_is inactive || fail "started by the package: $(prop ActiveState)"

echo "== starts, and runs as a user of its own in its state directory"
systemctl start "$unit" || fail "systemctl start failed"
status=$(systemctl status --no-pager "$unit")
echo "$status" | head -n 8
grep -q "Active: active (running)" <<<"$status" || fail "not active (running)"
pid=$(prop MainPID)
uid=$(stat -c %u "/proc/$pid")
[ "$uid" -ne 0 ] || fail "runs as root"
[ "$(readlink "/proc/$pid/cwd")" = /var/lib/private/quillmoor ] || fail "working directory $(readlink "/proc/$pid/cwd")"
spool=/var/lib/quillmoor/spool
wait_for 30 test -d "$spool/inbox" || fail "no spool in the state directory"

echo "== a file dropped by the rename protocol is processed into the state directory"
printf 'one two three\nfour\n' > "$spool/.report-me.txt"
mv "$spool/.report-me.txt" "$spool/inbox/report-me.txt"
wait_for 30 test -f "$spool/done/report-me.txt.report" || fail "the file was not processed"
grep -qx "words: 4" "$spool/done/report-me.txt.report" 2>/dev/null || fail "wrong report"
wait_for 30 sh -c "journalctl -u $unit -o cat | grep -q 'done report-me.txt: 2 lines, 4 words'" ||
  fail "the debug line is not in the journal"

echo "== stops cleanly"
systemctl stop "$unit" || fail "systemctl stop failed"
[ "$(prop Result)" = success ] || fail "Result=$(prop Result)"
[ "$(prop ExecMainStatus)" = 0 ] || fail "ExecMainStatus=$(prop ExecMainStatus)"

echo "== nothing written outside the state directory"
outside=$(find / -xdev \( -path /proc -o -path /sys -o -path /dev -o -path /run \) -prune -o -uid "$uid" -print |
          grep -v '^/var/lib/private/quillmoor\(/\|$\)')
[ -z "$outside" ] || fail "files of the service outside its state directory: $outside"
[ ! -e /spool ] || fail "/spool exists"

echo "== a broken configuration ends in failed at the start limit"
cp /etc/quillmoor/config.xml /root/config.xml.good
echo '<setting><service' > /etc/quillmoor/config.xml
systemctl start "$unit" 2>/dev/null && fail "a broken configuration started"
# Each start fails at once and is retried; once StartLimitBurst starts have run
# within the interval, systemd refuses the next one and the unit stays failed
# (its Result stays that of the last run, exit-code).
limit_hit() { state_is failed && journalctl -u "$unit" -o cat | grep -q "Start request repeated too quickly"; }
wait_for 120 limit_hit || fail "not failed at the start limit: $(prop ActiveState) $(prop SubState)"
burst=$(prop StartLimitBurst)
# The last run's line travels on its own stream and may reach the journal
# after systemd's refusal; give it a moment before counting.
failed_runs() { journalctl -u "$unit" -o cat | grep -c "quillmoor: stopped with exit code"; }
enough_runs() { [ "$(failed_runs)" -ge "$burst" ]; }
wait_for 10 enough_runs
runs=$(failed_runs)
echo "failed starts: $runs, StartLimitBurst=$burst, $(prop SubState), Result=$(prop Result)"
[ "$runs" -eq "$burst" ] || fail "$runs failed starts ran, expected StartLimitBurst=$burst"
cp /root/config.xml.good /etc/quillmoor/config.xml
systemctl reset-failed "$unit"

echo "== enabled, then purged: nothing of it is left"
systemctl enable "$unit" 2>/dev/null || fail "cannot enable"
systemctl start "$unit" || fail "does not start again with the configuration restored"
dpkg --purge quillmoor >/dev/null || fail "dpkg --purge failed"
state_is active && fail "still running after the purge"
for p in /usr/bin/quillmoor /etc/quillmoor /var/lib/private/quillmoor /var/lib/quillmoor \
         /etc/systemd/system/multi-user.target.wants/$unit; do
  [ ! -e "$p" ] && [ ! -L "$p" ] || fail "$p is left after the purge"
done

[ "$failed" -eq 0 ] && echo "== all checks passed"
exit "$failed"
