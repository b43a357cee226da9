#!/bin/sh
# Builds the Debian package dist/skavreld_<version>_<arch>.deb from this tree
# and checks it with lintian: `sh scripts/package.sh`, as root the first time
# (it installs the build tools that are missing). The build runs on a copy
# in build-package/, so the tree stays as it is.
set -eu
cd "$(dirname "$0")/.."
sh scripts/install-deps.sh build-essential debhelper dpkg-dev fakeroot lintian

version=$(dpkg-parsechangelog -S Version)
arch=$(dpkg-architecture -qDEB_HOST_ARCH)
# The daemon prints its version; the package must carry the same one.
if ! grep -q "\"skavrel Version $version\"" src/daemon/skavrel.cpp; then
    echo "package: debian/changelog says $version, the daemon's version text differs" >&2
    exit 1
fi

# SKV_PACKAGE_WORK and SKV_DIST move the work and the result elsewhere (the tests do).
work=${SKV_PACKAGE_WORK:-build-package}
dist=${SKV_DIST:-dist}
rm -rf "$work"
mkdir -p "$work/skavreld-$version" "$dist"
work=$(cd "$work" && pwd)
tar --exclude=./.git --exclude='./build*' --exclude=./dist -cf - . | tar -C "$work/skavreld-$version" -xf -
(
    cd "$work/skavreld-$version"
    DEB_BUILD_OPTIONS="noddebs ${DEB_BUILD_OPTIONS:-}" dpkg-buildpackage -b -us -uc -j"$(nproc)" >../build.log 2>&1
) || { tail -40 "$work/build.log" >&2; echo "package: dpkg-buildpackage failed ($work/build.log)" >&2; exit 1; }

deb=$dist/skavreld_${version}_${arch}.deb
cp "$work/skavreld_${version}_${arch}.deb" "$deb"
echo "package: built $deb"

# Errors fail the build; docs/administration.md lists the tags kept and why.
status=0
lintian --fail-on error --display-info "$deb" >"$work/lintian.txt" 2>&1 || status=$?
grep -v '^running with root privileges' "$work/lintian.txt" || true
echo "package: lintian: $(grep -c '^E:' "$work/lintian.txt" || true) errors, $(grep -c '^W:' "$work/lintian.txt" || true) warnings"
exit $status
