#!/bin/sh
# Builds the fuzz targets with clang (build-fuzz/) and runs each for a bounded time:
#   sh tests/fuzz/run.sh [seconds per target, default 20] [target names...]
# Each target starts from a scratch copy of its seed corpus in build-fuzz/corpus/, so
# the tree is never written. Exits non-zero when any target reports a crash, a leak,
# undefined behaviour or a broken property; its log and input stay in build-fuzz/.
set -eu
cd "$(dirname "$0")/../.."
seconds=${1:-20}
[ $# -gt 0 ] && shift
jobs=$(nproc)
build=build-fuzz
sh scripts/install-deps.sh

cmake -S . -B "$build" -DSKAVRELD_FUZZ=ON -DSKAVRELD_TESTS=OFF -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$jobs" --target fuzzers

if [ $# -eq 0 ]; then
    set -- $(cd "$build/tests/fuzz" && ls fuzz_* | grep -v '\.' | sed 's/^fuzz_//')
fi

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
failed=""
for name in "$@"; do
    work="$build/fuzz-run/$name"
    rm -rf "$work"
    mkdir -p "$work/artifacts"
    cp -r "tests/fuzz/corpus/$name" "$work/corpus"
    log="$work/log"
    if "$build/tests/fuzz/fuzz_$name" -max_total_time="$seconds" -print_final_stats=1 \
        -artifact_prefix="$work/artifacts/" "$work/corpus" >"$log" 2>&1; then
        verdict=ok
    else
        verdict=FAILED
        failed="$failed $name"
    fi
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    cov=$(grep -E '^#[0-9]+' "$log" | tail -1 | grep -oE 'cov: [0-9]+ ft: [0-9]+' || true)
    printf '%-18s %-6s %ss  runs %s  %s\n' "$name" "$verdict" "$seconds" "${execs:-?}" "$cov"
done

if [ -n "$failed" ]; then
    for name in $failed; do
        echo "--- fuzz_$name: $build/fuzz-run/$name/log" >&2
        grep -E 'ERROR|SUMMARY|runtime error|property broken|Test unit written' "$build/fuzz-run/$name/log" >&2 || true
    done
    exit 1
fi
