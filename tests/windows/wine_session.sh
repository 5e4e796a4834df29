# Sourced by the Windows test scripts: one Wine session in a fresh prefix.
#   wine_session_start PREFIX LOGDIR   wine_session_end
# Every wine call gets no terminal input and a time limit; the first one of the
# session sets the environment and standard streams that services.exe, and so
# every service, inherits (the debug channel goes to LOGDIR/session.err).

wine_session_start() {
  local prefix=$1 log=$2
  mkdir -p "$log"
  export WINEPREFIX=$prefix WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  rm -rf "$prefix"
  timeout 180 wineboot -i </dev/null >"$log/wineboot.log" 2>&1
  # End the set-up session: a persistent server started beside it ends up
  # with two service managers.
  wineserver -k 2>/dev/null || true
  wineserver -w
  wineserver -p
  WINEDEBUG=-all,+debugstr timeout 60 wine cmd /c exit 0 </dev/null >/dev/null 2>"$log/session.err"
}

wine_session_end() {
  [ -n "${WINEPREFIX:-}" ] || return 0
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
}
