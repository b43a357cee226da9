#!/bin/sh
# Builds skavreld and runs every test:
#   unit tests, built with AddressSanitizer and UndefinedBehaviorSanitizer (build-test/);
#   system tests: a static build of the daemon in a QEMU virtual machine (build-system/).
# `sh scripts/test.sh unit` or `sh scripts/test.sh system` runs one kind alone.
set -eu
cd "$(dirname "$0")/.."
what=${1:-all}
jobs=$(nproc)
sh scripts/install-deps.sh

if [ "$what" != system ]; then
    cmake -S . -B build-test -DSKAVRELD_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
    cmake --build build-test -j"$jobs"
    ctest --test-dir build-test --output-on-failure -j"$jobs" -L unit
fi

if [ "$what" != unit ]; then
    # Sanitizer runtimes cannot be linked statically: the guest's binary is a plain build.
    cmake -S . -B build-system -DCMAKE_BUILD_TYPE=RelWithDebInfo
    cmake --build build-system -j"$jobs" --target skavreld_static
    ctest --test-dir build-system --output-on-failure -L system
fi
