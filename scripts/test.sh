#!/bin/sh
# Builds skavreld and runs every test:
#   unit tests, built with AddressSanitizer and UndefinedBehaviorSanitizer (build-test/);
#   system tests: a static build of the daemon in a QEMU virtual machine (build-system/);
#   fuzz targets, built with clang and run for a bounded time each (build-fuzz/).
# `sh scripts/test.sh unit`, `sh scripts/test.sh system` or `sh scripts/test.sh fuzz`
# runs one kind alone.
set -eu
cd "$(dirname "$0")/.."
what=${1:-all}
case "$what" in
all | unit | system | fuzz) ;;
*)
    echo "usage: sh scripts/test.sh [all|unit|system|fuzz]" >&2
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

if [ "$what" = all ] || [ "$what" = system ]; then
    # Sanitizer runtimes cannot be linked statically: the guest's binary is a plain build.
    cmake -S . -B build-system -DCMAKE_BUILD_TYPE=RelWithDebInfo
    cmake --build build-system -j"$jobs" --target skavreld_static
    ctest --test-dir build-system --output-on-failure -L system
fi

if [ "$what" = all ] || [ "$what" = fuzz ]; then
    sh tests/fuzz/run.sh 20
fi
