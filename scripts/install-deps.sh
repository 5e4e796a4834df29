#!/usr/bin/env bash
# Installs the Debian packages that building and testing quillmoor needs.
# Idempotent: installs only what is missing. Must run as root (or via sudo).
set -euo pipefail

pkgs=(
  build-essential cmake ninja-build pkg-config
  liblua5.1-0-dev lua5.1 lua-filesystem-dev libexpat1-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev libsystemd-dev
  python3
  systemd    # systemd-analyze, for the unit's test
  libhiredis-dev   # optional to the build: without it, type="redis" fails the start
  redis-server     # the Redis queue's tests start their own server on a free port
)
# Optional groups, chosen by arguments.
for group in "$@"; do
  case "$group" in
    fuzz)    pkgs+=(clang-14 libclang-rt-14-dev) ;;
    windows) pkgs+=(mingw-w64 g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix wine wine64 dpkg-dev debian-archive-keyring) ;;
    bench)   pkgs+=(lua-luv) ;;
    # the package and its tests: dpkg-shlibdeps, lintian, a Debian root, systemd in a container
    package) pkgs+=(dpkg-dev lintian debootstrap systemd-container util-linux) ;;
    systemd) pkgs+=(systemd-container) ;;   # systemd itself is in the default list
    *) echo "install-deps: unknown group '$group'" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
