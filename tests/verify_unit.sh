#!/usr/bin/env bash
# Checks the shipped systemd unit with systemd-analyze, pointed at the built binary.
set -euo pipefail
unit_source="$1" binary="$2"
command -v systemd-analyze >/dev/null || { echo "systemd-analyze not installed (scripts/install-deps.sh systemd)"; exit 1; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
sed "s|^ExecStart=/usr/local/bin/quillmoor|ExecStart=$binary|" "$unit_source" > "$dir/quillmoor.service"
# Warnings ("ignoring") leave the exit status at 0: any output is a failure.
out=$(systemd-analyze verify --man=no "$dir/quillmoor.service" 2>&1) || { echo "$out"; exit 1; }
[ -z "$out" ] || { echo "$out"; exit 1; }
