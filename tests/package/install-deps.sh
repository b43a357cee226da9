#!/bin/sh
# Installs what the package tests need, when any is missing: the package
# tools, the linters, and for the Debian boot mmdebstrap and the emulator
# with Debian's kernel (through the system tests' own installer).
# usage: install-deps.sh SOURCE_DIR
set -eu
src=$1
sh "$src/tests/system/install-deps.sh"
INITRD=No sh "$src/scripts/install-deps.sh" build-essential debhelper dpkg-dev fakeroot lintian mandoc groff-base man-db \
    systemd mmdebstrap e2fsprogs
