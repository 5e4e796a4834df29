#!/usr/bin/env bash
# Fetches Debian's source packages of Lua 5.1, LuaFileSystem and Expat (the
# releases the Linux build links against) and unpacks them with Debian's
# patches, for the Windows cross build. Uses a private apt configuration under
# DEST, so the system's package lists and sources stay untouched.
#
#   scripts/windows-deps.sh [DEST]      (default: build-windows/deps)
#
# Afterwards DEST holds lua5.1-5.1.5/, lua-filesystem-1.8.0/ and expat-2.5.0/;
# point QUILLMOOR_WINDOWS_DEPS_DIR at DEST (the default for a build dir whose
# parent is DEST's parent, see cmake/windows-deps.cmake).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
dest=${1:-$root/build-windows/deps}
mkdir -p "$dest"
dest=$(cd "$dest" && pwd)

# Upstream releases; Debian revisions may move with point releases.
lua_dir=lua5.1-5.1.5
lfs_dir=lua-filesystem-1.8.0
expat_dir=expat-2.5.0
stamp=$dest/.unpacked

if [ -f "$stamp" ] && [ -d "$dest/$lua_dir" ] && [ -d "$dest/$lfs_dir" ] && [ -d "$dest/$expat_dir" ]; then
  echo "windows-deps: sources already in $dest"
  exit 0
fi

apt_dir=$dest/apt
rm -rf "$apt_dir" "$dest/src"
mkdir -p "$apt_dir"/{sources.list.d,lists/partial,cache/archives/partial} "$dest/src"
# The archive is the one the system's own apt configuration names for bookworm
# (deb822 sources first, then sources.list); no address is written here.
archive=$(cat /etc/apt/sources.list.d/*.sources 2>/dev/null | awk -v RS= '
  /(^|\n)Suites:([^\n]* )?bookworm( |\n|$)/ && match($0, /(^|\n)URIs:[ \t]*[^ \t\n]+/) {
    u = substr($0, RSTART, RLENGTH); sub(/^\n?URIs:[ \t]*/, "", u); print u; exit }')
if [ -z "$archive" ]; then
  archive=$(sed -E 's/\[[^]]*\]//' /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
            awk '$1 == "deb" && $3 == "bookworm" { print $2; exit }')
fi
[ -n "$archive" ] || { echo "windows-deps: no bookworm archive in the system's apt sources" >&2; exit 1; }
cat > "$apt_dir/sources.list.d/debian-src.sources" <<SRC
Types: deb-src
URIs: $archive
Suites: bookworm
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
opts=(-o "Dir::Etc::SourceList=/dev/null" -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
      -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache"
      -o "Dir::Etc::Preferences=/dev/null" -o "Dir::Etc::PreferencesParts=/dev/null")

apt-get "${opts[@]}" -qq update
# apt checks every file against the signed index before dpkg-source sees it.
(cd "$dest/src" && apt-get "${opts[@]}" -qq source --download-only lua5.1 lua-filesystem expat 2>&1 |
   grep -v 'unsandboxed' || true)

for d in "$dest"/src/*.dsc; do
  (cd "$dest/src" && dpkg-source -q -x --no-check "$d") >/dev/null
done
for d in "$lua_dir" "$lfs_dir" "$expat_dir"; do
  if [ ! -d "$dest/src/$d" ]; then
    echo "windows-deps: $d missing after unpacking; Debian's bookworm now has another release:" >&2
    ls "$dest/src" >&2
    exit 1
  fi
  rm -rf "${dest:?}/$d"
  mv "$dest/src/$d" "$dest/$d"
done

# Debian's expat patches test `XML_DTD == 1`, but expat's CMake header template
# defines the flags without a value (Debian builds with autotools instead).
sed -i 's/^#cmakedefine XML_DTD$/#cmakedefine XML_DTD 1/; s/^#cmakedefine XML_NS$/#cmakedefine XML_NS 1/' \
  "$dest/$expat_dir/expat/expat_config.h.cmake"

(cd "$dest/src" && ls *.dsc) > "$stamp"
rm -rf "$dest/src" "$apt_dir"
echo "windows-deps: unpacked $(tr '\n' ' ' < "$stamp")into $dest"
