#!/bin/sh
# Builds skavreld and runs every test:
#   unit tests, built with AddressSanitizer and UndefinedBehaviorSanitizer (build-test/);
#   system tests: a static build of the daemon in a QEMU virtual machine (build-system/);
#   package tests: the Debian package built and checked with lintian, the manual
#   page and the service unit linted, and the package on a Debian 12 system
#   booted under QEMU (build-system/tests/package/);
#   fuzz targets, built with clang and run for a bounded time each (build-fuzz/).
# `sh scripts/test.sh unit`, `... system`, `... package` or `... fuzz` runs one kind alone.
set -eu
cd "$(dirname "$0")/.."
what=${1:-all}
case "$what" in
all | unit | system | package | fuzz) ;;
*)
    echo "usage: sh scripts/test.sh [all|unit|system|package|fuzz]" >&2
    exit 2
    ;;
esac
jobs=$(nproc)
sh scripts/install-deps.sh

if [ "$what" = all ] || [ "$what" = unit ]; then
    cmake -S . -B build-test -DSKAVRELD_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
    cmake --build build-test -j"$jobs"
    ctest --test-dir build-test --output-on-failure -j"$jobs" -L unit
fi

if [ "$what" = all ] || [ "$what" = fuzz ]; then
    sh tests/fuzz/run.sh 20
fi

if [ "$what" = all ] || [ "$what" = system ] || [ "$what" = package ]; then
    # Sanitizer runtimes cannot be linked statically: the guest's binary is a plain build.
    cmake -S . -B build-system -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi

if [ "$what" = all ] || [ "$what" = system ]; then
    cmake --build build-system -j"$jobs" --target skavreld_static
    ctest --test-dir build-system --output-on-failure -L system -LE package
fi

if [ "$what" = all ] || [ "$what" = package ]; then
    cmake --build build-system -j"$jobs" --target skavreld skavreld-status
    ctest --test-dir build-system --output-on-failure -L package
fi
