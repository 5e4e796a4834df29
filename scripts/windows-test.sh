#!/usr/bin/env bash
# Cross-builds quillmoor.exe and the unit test programs for 64-bit Windows
# (mingw-w64, linked -static) and runs them under Wine: the unit tests through
# CTest, then the service's whole life under Wine's service control manager.
# Each run uses a fresh Wine prefix and ends every Wine process it started.
#
#   scripts/windows-test.sh [BUILD_DIR]       (default: build-windows)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-windows}
mkdir -p "$build"
build=$(cd "$build" && pwd)

bash scripts/install-deps.sh windows
bash scripts/windows-deps.sh "$build/deps"

cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLMOOR_WINDOWS_DEPS_DIR="$build/deps" >/dev/null
cmake --build "$build"

source tests/windows/wine_session.sh
trap wine_session_end EXIT
echo "== Wine: fresh prefix"
wine_session_start "$build/wineprefix" "$build/wine-logs"

status=0
echo "== Windows unit tests under Wine"
# Now and then Wine fails to start a test program at all: it ends at once with
# no output. Such a test is run again; a test that really fails, fails every time.
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --repeat until-pass:3 || status=1
echo "== Windows service life under Wine"
QUILLMOOR_WINE_SESSION=1 bash tests/windows/service_life.sh "$build" || status=1
exit $status
