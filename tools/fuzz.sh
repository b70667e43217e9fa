#!/bin/sh
# Builds the libFuzzer targets with clang and runs each for a bounded time.
# A crash, leak or sanitizer report fails the run; the input that caused it is
# kept as <build>/fuzz-artifacts/<target>-crash-... (add it to
# tests/fuzz_regressions/<target>/ so the test suite replays it for good).
#
# Usage: tools/fuzz.sh [-t seconds] [target...]
#   -t seconds   time per target (default $QX_FUZZ_SECONDS, else 20)
#   target       fuzz target names (default: every fuzz/fuzz_*.cpp)
# The corpus grows in <build>/fuzz-corpus/<target> and is kept between runs;
# the seeds in fuzz/seeds-* and fuzz/corpus-* are read as well. Build directory:
# ${QX_BUILD_PREFIX:-build}-fuzz.
set -u
ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT" || exit 1
SECONDS_EACH=${QX_FUZZ_SECONDS:-20}
if [ "${1:-}" = "-t" ]; then
    SECONDS_EACH=$2
    shift 2
fi
DIR=${QX_BUILD_PREFIX:-build}-fuzz

TARGETS=$*
if [ -z "$TARGETS" ]; then
    for src in fuzz/fuzz_*.cpp; do
        TARGETS="$TARGETS $(basename "$src" .cpp)"
    done
fi

echo "=== fuzz: build in $DIR"
CC=clang CXX=clang++ cmake -S . -B "$DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQX_BUILD_FUZZ=ON \
    -DQX_BUILD_TESTS=OFF -DQX_BUILD_BENCH=OFF >"$DIR.configure.log" 2>&1 || { cat "$DIR.configure.log"; exit 1; }
# shellcheck disable=SC2086
cmake --build "$DIR" --target $TARGETS || exit 1

ARTIFACTS=$(cd "$DIR" && pwd)/fuzz-artifacts
mkdir -p "$ARTIFACTS"
status=0
passed=0
failed=0
summary=""
for target in $TARGETS; do
    short=${target#fuzz_}
    corpus=$DIR/fuzz-corpus/$target
    mkdir -p "$corpus"
    # Seeds: fuzz/seeds-<name> (and fuzz/corpus-<name>) where <name> starts
    # the target's name, and the regression inputs kept for it.
    seeds=""
    for d in fuzz/seeds-* fuzz/corpus-*; do
        [ -d "$d" ] || continue
        name=${d#fuzz/seeds-}
        name=${name#fuzz/corpus-}
        case $short in "$name"*) seeds="$seeds $d" ;; esac
    done
    [ -d "tests/fuzz_regressions/$target" ] && seeds="$seeds tests/fuzz_regressions/$target"
    dict=""
    for d in "fuzz/$short.dict" "fuzz/$target.dict"; do
        [ -f "$d" ] && dict="-dict=$d"
    done
    echo "=== fuzz: $target for ${SECONDS_EACH}s"
    log=$DIR/$target.log
    started=$(date +%s)
    # shellcheck disable=SC2086
    "$DIR/fuzz/$target" -max_total_time="$SECONDS_EACH" -print_final_stats=1 -timeout=20 -rss_limit_mb=4096 \
        -artifact_prefix="$ARTIFACTS/$target-" $dict "$corpus" $seeds >"$log" 2>&1
    result=$?
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    secs=$(($(date +%s) - started))
    if [ $result -ne 0 ]; then
        echo "--- $target FAILED (status $result); end of its log:"
        tail -n 60 "$log"
        status=1
        failed=$((failed + 1))
        summary="$summary
$target: FAILED after ${execs:-?} executions"
    else
        passed=$((passed + 1))
        summary="$summary
$target: ${execs:-?} executions in $secs s"
    fi
done
echo "=== fuzz summary:$summary"
echo "fuzz: $passed passed, $failed failed"
exit $status
