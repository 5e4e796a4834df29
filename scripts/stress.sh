#!/usr/bin/env bash
# Builds quillmoor and runs the long reliability tests, in a plain build and
# under AddressSanitizer + UndefinedBehaviorSanitizer: the engine's race test
# with more start/stop cycles than the everyday run, and the soak (a million
# items through four workers, with errors, in steady memory).
#   scripts/stress.sh        builds in build/ and build-address-undefined/, as scripts/test.sh does
# Environment:
#   QUILLMOOR_BUILD_PREFIX   build folder prefix instead of build
#   QUILLMOOR_RACE_CYCLES    cycles of the race test (default 3000 plain, 1000 under the sanitizers)
#   QUILLMOOR_RACE_SEED      replays the choices of a failed race run (its seed is printed)
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

prefix="${QUILLMOOR_BUILD_PREFIX:-build}"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"

for sanitize in "" "address,undefined"; do
  build="$prefix"
  cycles="${QUILLMOOR_RACE_CYCLES:-3000}"
  if [ -n "$sanitize" ]; then
    build="$prefix-${sanitize//,/-}"
    cycles="${QUILLMOOR_RACE_CYCLES:-1000}"
  fi
  echo "== stress ${sanitize:-plain} in $build: race test with $cycles cycles, soak"
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLMOOR_SANITIZE="$sanitize" >/dev/null
  cmake --build "$build" --target engine_test soak_test quillmoor
  SECONDS=0
  log="$build/stress.log"
  status=0
  QUILLMOOR_RACE_CYCLES="$cycles" ctest --test-dir "$build" -V -R '^engine_race\.|^soak$' >"$log" 2>&1 || status=$?
  # The figures the tests print (cycles and items, resident memory), and the verdict.
  grep -E '^[0-9]+: ([0-9]+ cycles|resident)|tests passed|tests failed' "$log" || true
  if [ "$status" -ne 0 ]; then
    tail -n 100 "$log"
    echo "== stress failed in $build (whole output in $log)"
    exit "$status"
  fi
  echo "== stress ${sanitize:-plain} took ${SECONDS} s"
done
echo "== stress passed"
