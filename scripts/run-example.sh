#!/usr/bin/env bash
# Builds quillmoor if needed and runs it in the foreground on the shipped
# example. Drop files into examples/spool/inbox; Ctrl-C stops it cleanly.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target quillmoor
cd examples
echo "quillmoor is running on examples/config.xml."
echo "Drop files into $(pwd)/spool/inbox; reports appear in $(pwd)/spool/done. Ctrl-C stops."
exec ../build/quillmoor config.xml
