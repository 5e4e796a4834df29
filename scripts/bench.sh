#!/usr/bin/env bash
# Builds quillmoor in Release and runs every benchmark: end-to-end throughput
# beside plain Lua and luv, memory per queued item, idle quietness, start-up;
# then the queue micro-benchmark. Prints one table.
#   scripts/bench.sh [run_bench.py options, e.g. --rounds 3]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${QUILLMOOR_BENCH_BUILD:-$root/build-bench}"

# lua5.1 and lua-luv for the references (installs only what is missing).
if ! dpkg-query -W -f='${Status}' lua-luv 2>/dev/null | grep -q "install ok installed" \
   || ! command -v lua5.1 >/dev/null; then
  bash "$root/scripts/install-deps.sh" bench
fi

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLMOOR_TESTS=OFF \
  -DQUILLMOOR_BENCH=ON >/dev/null
cmake --build "$build" --target quillmoor state_load_bench queue_bench

python3 "$root/bench/run_bench.py" --quillmoor "$build/quillmoor" \
  --state-load "$build/state_load_bench" "$@"

echo
echo "queue micro-benchmark (work_queue beside a mutex+condition variable deque):"
"$build/queue_bench"
