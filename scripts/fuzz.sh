#!/usr/bin/env bash
# Runs every fuzz target (or the ones named) with clang's libFuzzer under
# AddressSanitizer and UndefinedBehaviorSanitizer, each for SECONDS, and
# prints how many inputs each ran. Not part of CI: the tests replay every
# target over a fixed corpus in every build instead.
#
#   bash scripts/fuzz.sh [SECONDS] [TARGET...]     (default 60 s; FUZZ_JOBS=N at once)
#
# Each target keeps its corpus in build-fuzz/corpus/TARGET (seeded from the
# target's own seeds) and leaves what it finds in build-fuzz/findings/.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
[ $# -gt 0 ] && shift
jobs=${FUZZ_JOBS:-1}
build=build-fuzz

if [ $# -gt 0 ]; then
    targets=("$@")
else
    targets=()
    for src in tests/fuzz/fuzz_*.cpp; do
        name=$(basename "$src" .cpp)
        [ "$name" = fuzz_common ] || targets+=("${name#fuzz_}")
    done
fi

CC=clang CXX=clang++ cmake -S . -B "$build" -DMORVEX_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DMORVEX_BENCH=OFF >/dev/null
build_targets=()
for t in "${targets[@]}"; do
    build_targets+=("fuzz_$t" "fuzz_${t}_replay")
done
cmake --build "$build" -j "$(nproc)" --target "${build_targets[@]}"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
mkdir -p "$build/findings"

run_one() {
    local t=$1
    local corpus="$build/corpus/$t"
    mkdir -p "$corpus"
    "$build/tests/fuzz/fuzz_${t}_replay" --write-seeds "$corpus"
    local status=0
    "$build/tests/fuzz/fuzz_$t" -max_total_time="$seconds" -print_final_stats=1 -timeout=10 \
        -artifact_prefix="$build/findings/$t-" "$corpus" >"$build/fuzz_$t.log" 2>&1 || status=$?
    local runs
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/fuzz_$t.log")
    if [ "$status" -eq 0 ]; then
        printf '%-16s %12s executions in %ss, no finding\n' "$t" "${runs:-?}" "$seconds"
    else
        printf '%-16s FINDING after %s executions (status %s): see %s\n' "$t" "${runs:-?}" "$status" \
            "$build/fuzz_$t.log"
        return 1
    fi
}

failed=0
running=0
for t in "${targets[@]}"; do
    run_one "$t" &
    running=$((running + 1))
    if [ "$running" -ge "$jobs" ]; then
        wait -n || failed=1
        running=$((running - 1))
    fi
done
while [ "$running" -gt 0 ]; do
    wait -n || failed=1
    running=$((running - 1))
done
exit "$failed"
