#!/bin/sh
# Builds skavreld with AddressSanitizer and UndefinedBehaviorSanitizer and runs every test:
# the unit tests (label unit) and the system tests in a virtual machine (label system).
set -eu
cd "$(dirname "$0")/.."
sh scripts/install-deps.sh
build=${SKAVRELD_TEST_BUILD:-build-test}
cmake -S . -B "$build" -DSKAVRELD_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
cmake --build "$build" -j"$(nproc)"
ctest --test-dir "$build" --output-on-failure -j"$(nproc)" "$@"
