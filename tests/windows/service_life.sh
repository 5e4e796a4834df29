#!/usr/bin/env bash
# The service's whole life under Wine's service control manager:
# create, start, RUNNING, on_wake and on_work evidence, ndebug lines through a
# debug-output listener, stop with the queue drained, STOPPED with code 0; a
# start with a missing configuration; the console run's message and code.
#
#   tests/windows/service_life.sh BUILD_DIR
#
# Runs in the Wine session given by WINEPREFIX when QUILLMOOR_WINE_SESSION=1
# (scripts/windows-test.sh), otherwise in a fresh one of its own.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: service_life.sh BUILD_DIR}" && pwd)
log=$build/service-life
rm -rf "$log"
mkdir -p "$log"
source "$here/wine_session.sh"

if [ "${QUILLMOOR_WINE_SESSION:-0}" != 1 ]; then
  wine_session_start "$build/wineprefix-service-life" "$log"
  trap wine_session_end EXIT
fi

failures=0
test_start=$SECONDS
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }

app=$WINEPREFIX/drive_c/quillmoor
out=$app/out
rm -rf "$app"
mkdir -p "$out"
cp "$build/quillmoor.exe" "$build/dbwin_listener.exe" "$here/service_life.lua" "$here/service_life.xml" "$app/"
exe='C:\quillmoor\quillmoor.exe'

w() { timeout 60 wine "$@" </dev/null; }
# sc prints CRLF lines; its errors show only in the exit code.
sc_query() {
  w sc query quillmoor >"$log/query.txt" 2>>"$log/sc.err" || true
  tr -d '\r' <"$log/query.txt" >"$log/query.lf"
}
state() { awk '/STATE/ {print $4}' "$log/query.lf"; }
exit_code() { awk '/WIN32_EXIT_CODE/ {print $3}' "$log/query.lf"; }

# wait_for SECONDS DESCRIPTION COMMAND...: polls COMMAND until it succeeds.
wait_for() {
  local limit=$1 what=$2
  shift 2
  local deadline=$((SECONDS + limit))
  until "$@"; do
    if [ $SECONDS -ge $deadline ]; then
      fail "no $what within ${limit}s"
      return 1
    fi
    sleep 0.2
  done
}
state_is() { sc_query; [ "$(state)" = "$1" ]; }
state_settled() { sc_query; case "$(state)" in STOPPED | "$1") return 0 ;; esac; return 1; }

# --- the listener for the debug output stream
w "C:\\quillmoor\\dbwin_listener.exe" 'C:\quillmoor\out\debug.txt' 'C:\quillmoor\out\listener.stop' 300 \
  >"$log/listener.out" 2>&1 &
listener=$!
wait_for 30 "debug-output listener" test -e "$out/debug.txt" || true

# --- normal life
if w sc create quillmoor binPath= "$exe C:\\quillmoor\\service_life.xml" >"$log/create.txt" 2>&1; then
  pass "sc create"
else
  fail "sc create (rc $?)"
fi
w sc start quillmoor >"$log/start.txt" 2>&1 || fail "sc start (rc $?)"
started=$SECONDS
if wait_for 30 "RUNNING or STOPPED" state_settled RUNNING && [ "$(state)" = RUNNING ]; then
  pass "RUNNING after $((SECONDS - started))s"
else
  fail "service did not reach RUNNING: $(state) exit $(exit_code)"
fi

wakes() { [ -f "$out/wake.txt" ] && wc -l <"$out/wake.txt" || echo 0; }
two_wakes() { [ "$(wakes)" -ge 2 ]; }
wait_for 30 "second on_wake call" two_wakes && pass "on_wake called again after wake_interval"

touch "$out/stop-requested"
w sc stop quillmoor >"$log/stop.txt" 2>&1 || fail "sc stop (rc $?)"
if wait_for 60 STOPPED state_is STOPPED; then
  [ "$(exit_code)" = 0 ] && pass "STOPPED with exit code 0" || fail "stopped with exit code $(exit_code)"
fi

# Every item added by the first on_wake reached on_work before STOPPED, some
# of them only after the stop was asked for: the queue was drained.
done_items=0 late=0
declare -A work_tid
for i in $(seq 1 12); do
  f=$out/work_$i.txt
  [ -f "$f" ] || continue
  read -r id kind tid when <"$f"
  [ "$id" = "$i" ] && [ "$kind" = test ] || fail "work_$i.txt holds '$id $kind'"
  work_tid[$i]=$tid
  done_items=$((done_items + 1))
  [ "$when" = late ] && late=$((late + 1))
done
[ $done_items = 12 ] && pass "all 12 items handled by on_work" || fail "$done_items of 12 items handled"
[ $late -ge 1 ] && pass "$late items handled after the stop was requested" ||
  fail "no item was left queued at the stop; the drain was not exercised"
workers=$(printf '%s\n' "${work_tid[@]}" | sort -u | wc -l)
[ "$workers" = 2 ] && pass "two worker threads" || fail "$workers distinct worker thread ids"
wake_lines=$(wakes)
expected=$(seq 1 "$wake_lines" | sed 's/^/wake /')
[ "$(cat "$out/wake.txt")" = "$expected" ] && pass "$wake_lines on_wake calls in order" ||
  fail "wake.txt: $(head -c 200 "$out/wake.txt")"

touch "$out/listener.stop"
wait "$listener" || fail "listener ended with $?"
cp "$out/debug.txt" "$log/debug.txt"
# "<pid> [<tid>] <text>\n" for each line the service wrote.
svc_pid=$(awk '/\] on_wake 1$/ {print $1; exit}' "$log/debug.txt")
if [ -z "$svc_pid" ]; then
  fail "no on_wake line in the debug output: $(head -c 300 "$log/debug.txt")"
else
  grep "^$svc_pid " "$log/debug.txt" >"$log/debug.service.txt"
  [ "$(grep -c '^[0-9]* \[[0-9]*\] loaded$' "$log/debug.service.txt")" = 3 ] &&
    pass "top-level ndebug once per state (3)" || fail "loaded lines: $(grep -c loaded "$log/debug.service.txt")"
  n=$(grep -c '^[0-9]* \[[0-9]*\] on_wake [0-9]*$' "$log/debug.service.txt")
  [ "$n" = "$wake_lines" ] && pass "one ndebug line per on_wake" || fail "$n on_wake lines for $wake_lines calls"
  bad=0
  for i in "${!work_tid[@]}"; do
    grep -qx "$svc_pid \[${work_tid[$i]}\] on_work $i" "$log/debug.service.txt" || bad=$((bad + 1))
  done
  [ $bad = 0 ] && pass "each on_work line carries the thread id on_work was given" ||
    fail "$bad on_work lines missing or with another thread id"
  odd=$(grep -vc '^[0-9]* \[[0-9]*\] [a-z_]*[ 0-9]*$' "$log/debug.service.txt" || true)
  [ "$odd" = 0 ] && pass "every debug line is '[tid] text' with one line feed" || fail "$odd malformed debug lines"
fi

w sc delete quillmoor >"$log/delete.txt" 2>&1 || fail "sc delete (rc $?)"

# --- a start with a missing configuration
rm -rf "$out" && mkdir -p "$out"
w sc create quillmoor binPath= "$exe C:\\quillmoor\\missing.xml" >>"$log/create.txt" 2>&1 || fail "sc create (missing config)"
w sc start quillmoor >"$log/start-missing.txt" 2>&1 || true
if wait_for 30 STOPPED state_is STOPPED; then
  code=$(exit_code)
  [ -n "$code" ] && [ "$code" != 0 ] && pass "missing configuration: STOPPED with exit code $code" ||
    fail "missing configuration: exit code '$code'"
fi
[ ! -e "$out/wake.txt" ] || fail "a script ran without its configuration"
w sc delete quillmoor >>"$log/delete.txt" 2>&1 || fail "sc delete (missing config)"

# --- a script that ends the process from a worker: os.exit(3), and a panic
# (an __index on the globals that raises when on_work is looked up). The
# process ends at once, after reporting STOPPED with the exit code.
cat >"$app/ending_exit.lua" <<'LUA'
function on_wake() io.open([[C:\quillmoor\out\woke.txt]], "w"):close() add_work({}) end
function on_work() os.exit(3) end
LUA
cat >"$app/ending_panic.lua" <<'LUA'
function on_wake() io.open([[C:\quillmoor\out\woke.txt]], "w"):close() add_work({}) end
setmetatable(_G, {__index = function(_, k) if k == "on_work" then error("no " .. k) end end})
LUA
for ending in exit:3 panic:1; do
  code_wanted=${ending#*:} ending=${ending%:*}
  sed "s/service_life\.lua/ending_$ending.lua/" "$app/service_life.xml" >"$app/ending_$ending.xml"
  w sc create quillmoor binPath= "$exe C:\\quillmoor\\ending_$ending.xml" >>"$log/create.txt" 2>&1 ||
    fail "sc create ($ending)"
  rm -f "$out/woke.txt"
  w sc start quillmoor >"$log/start-$ending.txt" 2>&1 || true
  if wait_for 30 "on_wake ($ending)" test -e "$out/woke.txt" && wait_for 30 STOPPED state_is STOPPED; then
    [ "$(exit_code)" = "$code_wanted" ] && pass "$ending in on_work: STOPPED with exit code $code_wanted" ||
      fail "$ending in on_work: stopped with exit code $(exit_code), not $code_wanted"
  fi
  w sc delete quillmoor >>"$log/delete.txt" 2>&1 || fail "sc delete ($ending)"
done

# --- run from a console: the dispatcher cannot connect (Wine takes ~10 s to say so)
printf '@%s C:\\quillmoor\\service_life.xml > C:\\quillmoor\\out\\console.txt\r\n@echo %%ERRORLEVEL%%> C:\\quillmoor\\out\\console.rc\r\n' \
  "$exe" >"$app/console.cmd"
console_start=$SECONDS
w cmd /c 'C:\quillmoor\console.cmd' >"$log/console.log" 2>&1 || true
echo "console run took $((SECONDS - console_start))s"
message=$(cat "$out/console.txt" 2>/dev/null || true)
rc=$(tr -d '\r\n ' <"$out/console.rc" 2>/dev/null || true)
[ "$message" = "Error: StartServiceCtrlDispatcher" ] && [ "$(wc -c <"$out/console.txt")" = 33 ] &&
  pass "console message, no line end" || fail "console output '$message'"
[ "$rc" = 1063 ] && pass "console exit code 1063" || fail "console exit code '$rc'"

# --- the console options: they answer at once, without the dispatcher
# console_option NAME ARGS: runs the program with ARGS from a console, keeping
# its output, its errors and its exit code in out/NAME.{txt,err,rc} (a space
# before ">": "echo 1> file" would read 1> as a redirection).
console_option() {
  local name=$1 args=$2
  printf '@%s %s > C:\\quillmoor\\out\\%s.txt 2> C:\\quillmoor\\out\\%s.err\r\n@echo %%ERRORLEVEL%% > C:\\quillmoor\\out\\%s.rc\r\n' \
    "$exe" "$args" "$name" "$name" "$name" >"$app/$name.cmd"
  w cmd /c "C:\\quillmoor\\$name.cmd" >"$log/$name.log" 2>&1 || true
  tr -d '\r' <"$out/$name.txt" >"$log/$name.out" 2>/dev/null || true
  tr -d '\r' <"$out/$name.err" >"$log/$name.errors" 2>/dev/null || true
  option_rc=$(tr -d '\r\n ' <"$out/$name.rc" 2>/dev/null || true)
}
console_option check '--check C:\quillmoor\service_life.xml'
[ "$option_rc" = 0 ] && grep -qx 'worker_num: 2' "$log/check.out" &&
  grep -qx 'quillmoor: the service would start' "$log/check.out" &&
  pass "--check on the service's configuration: values, exit code 0" || fail "--check: code '$option_rc', $(cat "$log/check.out" "$log/check.errors")"
console_option check_missing '-t C:\quillmoor\none.xml'
[ "$option_rc" = 1 ] && grep -q 'error: cannot open the configuration' "$log/check_missing.errors" &&
  pass "-t on a missing configuration: the reason, exit code 1" || fail "-t missing: code '$option_rc', $(cat "$log/check_missing.errors")"
console_option version '--version'
[ "$option_rc" = 0 ] && grep -q '^quillmoor [0-9]' "$log/version.out" && pass "--version" || fail "--version: code '$option_rc'"
console_option unknown '-x'
[ "$option_rc" = 2 ] && grep -q '^usage: quillmoor' "$log/unknown.errors" &&
  pass "an unknown option is a usage error (2)" || fail "unknown option: code '$option_rc'"

if [ $failures = 0 ]; then
  echo "service life: all checks passed in $((SECONDS - test_start))s"
else
  echo "service life: $failures checks failed (logs in $log)"
  exit 1
fi
