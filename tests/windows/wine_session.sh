# Sourced by the Windows test scripts: one Wine session in a fresh prefix.
#   wine_session_start PREFIX LOGDIR   wine_session_end
# Every wine call gets no terminal input and a time limit; the first one of the
# session sets the environment and standard streams that services.exe, and so
# every service, inherits (the debug channel goes to LOGDIR/session.err).

# Ends any process still running in this prefix, by its id: a Wine process
# that was being started while the server was killed can outlive the server.
wine_sweep() {
  local prefix=$1 pid
  for pid in $(pgrep -f 'wine|\.exe' || true); do
    if tr '\0' '\n' 2>/dev/null <"/proc/$pid/environ" | grep -qxF "WINEPREFIX=$prefix"; then
      echo "wine: ending leftover process $pid ($(tr '\0' ' ' 2>/dev/null <"/proc/$pid/cmdline"))" >&2
      kill -9 "$pid" 2>/dev/null || true
    fi
  done
}

wine_session_start() {
  local prefix=$1 log=$2
  mkdir -p "$log"
  export WINEPREFIX=$prefix WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  wine_sweep "$prefix"
  rm -rf "$prefix"
  timeout 180 wineboot -i </dev/null >"$log/wineboot.log" 2>&1
  # Let the set-up session end by itself (killing it can strand a process that
  # is just starting); a persistent server started beside it would end up
  # with two service managers.
  timeout 60 wineserver -w || { wineserver -k 2>/dev/null || true; wineserver -w; }
  wineserver -p
  WINEDEBUG=-all,+debugstr timeout 60 wine cmd /c exit 0 </dev/null >/dev/null 2>"$log/session.err"
}

wine_session_end() {
  [ -n "${WINEPREFIX:-}" ] || return 0
  wineserver -k 2>/dev/null || true
  timeout 60 wineserver -w 2>/dev/null || true
  wine_sweep "$WINEPREFIX"
}
