#!/usr/bin/env bash
# Builds the Debian package build-package/quillmoor_<version>_<arch>.deb from
# the install rules (prefix /usr, Debian's build flags, stripped), with its
# Depends computed by dpkg-shlibdeps, /etc/quillmoor/* as conffiles and the
# unit installed but not enabled. Prints the package's path last.
#   scripts/package.sh            (QUILLMOOR_PACKAGE_BUILD: build folder instead of build-package)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
build="${QUILLMOOR_PACKAGE_BUILD:-$root/build-package}"

bash scripts/install-deps.sh package

version=$(sed -n 's/^project(quillmoor VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
arch=$(dpkg --print-architecture)
[ -n "$version" ] || { echo "package: no version in CMakeLists.txt" >&2; exit 1; }

# Debian's hardening flags (stack protector, fortify, relro, now).
export DEB_BUILD_MAINT_OPTIONS="hardening=+all"
export CFLAGS="$(dpkg-buildflags --get CFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
export CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
export LDFLAGS="$(dpkg-buildflags --get LDFLAGS)"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
  -DQUILLMOOR_TESTS=OFF -DQUILLMOOR_BENCH=OFF >/dev/null
cmake --build "$build" --target quillmoor

stage="$build/stage"
rm -rf "$stage"
DESTDIR="$stage" cmake --install "$build" --strip >/dev/null
doc="$stage/usr/share/doc/quillmoor"
# A native package: its changelog is changelog.gz, one entry for this build.
if when=$(git log -1 --format=%cD 2>/dev/null) && commit=$(git rev-parse --short HEAD 2>/dev/null); then
  entry="Built from commit $commit."
else
  when=$(date -R) entry="Built from a source tree outside git."
fi
sed "s|@YEAR@|$(date -d "$when" +%Y)|" deploy/debian/copyright > "$doc/copyright"
chmod 644 "$doc/copyright"
maintainer="${QUILLMOOR_MAINTAINER:-$(git log -1 --format='%an <%ae>' 2>/dev/null || true)}"
[ -n "$maintainer" ] || { echo "package: set QUILLMOOR_MAINTAINER='Name <address>'" >&2; exit 1; }
printf 'quillmoor (%s) unstable; urgency=medium\n\n  * %s\n\n -- %s  %s\n' \
  "$version" "$entry" "$maintainer" "$when" | gzip -9n > "$doc/changelog.gz"
chmod 644 "$doc/changelog.gz"

# dpkg-shlibdeps wants to run in a source tree: give it an empty one.
shlib_dir=$(mktemp -d)
trap 'rm -rf "$shlib_dir"' EXIT
mkdir "$shlib_dir/debian" && touch "$shlib_dir/debian/control"
depends=$(cd "$shlib_dir" && dpkg-shlibdeps -O -e"$stage/usr/bin/quillmoor" 2>/dev/null | sed -n 's/^shlibs:Depends=//p')
[ -n "$depends" ] || { echo "package: dpkg-shlibdeps computed no dependencies" >&2; exit 1; }

control="$stage/DEBIAN"
install -d -m 755 "$control"
size=$(du -sk --exclude=DEBIAN "$stage" | cut -f1)
sed -e "s|@VERSION@|$version|" -e "s|@ARCH@|$arch|" -e "s|@MAINTAINER@|$maintainer|" \
    -e "s|@INSTALLED_SIZE@|$size|" -e "s|@DEPENDS@|$depends|" deploy/debian/control.in > "$control/control"
(cd "$stage" && find etc -type f | sort | sed 's|^|/|') > "$control/conffiles"
(cd "$stage" && find usr -type f | sort | xargs md5sum) > "$control/md5sums"
for script in postinst prerm postrm; do install -m 755 "deploy/debian/$script" "$control/$script"; done
chmod 644 "$control/control" "$control/conffiles" "$control/md5sums"

deb="$build/quillmoor_${version}_${arch}.deb"
dpkg-deb --root-owner-group -Zxz --build "$stage" "$deb" >/dev/null
echo "$deb"
