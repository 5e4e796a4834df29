# Helpers for the shell tests (sourced).
# wait_for SECONDS COMMAND...: true as soon as COMMAND succeeds, false once SECONDS have passed.
wait_for() {
  local end=$((SECONDS + $1)); shift
  until "$@"; do [ "$SECONDS" -lt "$end" ] || return 1; sleep 0.05; done
}
# fail TEXT: reports a failed check; the test goes on and ends with status 1.
failed=0
fail() { echo "FAIL: $*"; failed=1; }
