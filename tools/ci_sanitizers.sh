#!/bin/sh
# Builds the library, the emulator and the tests with a sanitizer and runs the
# test suite on that build. Any sanitizer report fails the run, also one from
# a child process (the emulator, forked peers): every report is written to a
# file of its own and the files are listed at the end.
#
# Usage: tools/ci_sanitizers.sh [address|thread|threadsafety]...   (default: all)
#   address: AddressSanitizer + UndefinedBehaviorSanitizer + LeakSanitizer,
#            every test program;
#   thread:  ThreadSanitizer, every test program (QX_TSAN_TESTS, a CTest
#            regular expression, may limit it to those that run threads);
#   threadsafety: clang's static lock analysis (-Wthread-safety as an error)
#            over the library, the emulator and the tests; compiled only, the
#            other passes run the programs.
# Build directories: ${QX_BUILD_PREFIX:-build}-asan, -tsan and -tsa.
set -u
ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT" || exit 1
PREFIX=${QX_BUILD_PREFIX:-build}
KINDS=${*:-address thread threadsafety}

TSAN_TESTS=${QX_TSAN_TESTS:-}
# Packaging checks (exports, installation) are about the normal build; the
# components (tools, bindings) are built and tested in the normal build only.
NOT_SANITIZED='^(exported_symbols|install_consumer|readme_examples)$'

# Every field marked with the mutex that guards it is touched only under that
# mutex; clang proves it at compile time.
run_threadsafety() {
    dir=$PREFIX-tsa
    if ! command -v clang++ >/dev/null 2>&1; then
        echo "=== threadsafety: clang++ missing"
        return 1
    fi
    echo "=== threadsafety: clang build in $dir"
    CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
        -DCMAKE_CXX_FLAGS="-Wthread-safety -Werror=thread-safety" \
        -DQX_BUILD_BENCH=OFF -DQX_BUILD_COMPONENTS=OFF >"$dir.configure.log" 2>&1 || { cat "$dir.configure.log"; return 1; }
    if cmake --build "$dir"; then
        echo "=== threadsafety: clean"
        return 0
    fi
    echo "=== threadsafety: FAILED"
    return 1
}

run_kind() {
    kind=$1
    if [ "$kind" = threadsafety ]; then
        run_threadsafety
        return
    fi
    case $kind in
    address) dir=$PREFIX-asan; only='' ;;
    thread) dir=$PREFIX-tsan; only=$TSAN_TESTS ;;
    *) echo "ci_sanitizers.sh: unknown sanitizer '$kind'" >&2; return 2 ;;
    esac
    echo "=== $kind sanitizer: build in $dir"
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQX_SANITIZE="$kind" \
        -DQX_BUILD_BENCH=OFF -DQX_BUILD_COMPONENTS=OFF >"$dir.configure.log" 2>&1 || { cat "$dir.configure.log"; return 1; }
    cmake --build "$dir" || return 1

    reports=$(cd "$dir" && pwd)/sanitizer-reports
    rm -rf "$reports"
    mkdir -p "$reports"
    # halt_on_error: the first report ends the program with an error status;
    # log_path: reports of children that nobody waits for are kept as well.
    ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:log_path=$reports/asan:detect_stack_use_after_return=1"
    UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/ubsan"
    LSAN_OPTIONS="log_path=$reports/lsan"
    TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:log_path=$reports/tsan"
    export ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS TSAN_OPTIONS

    echo "=== $kind sanitizer: tests"
    status=0
    if [ -n "$only" ]; then
        ctest --test-dir "$dir" --output-on-failure -j2 -R "$only" -E "$NOT_SANITIZED" || status=1
    else
        ctest --test-dir "$dir" --output-on-failure -j2 -E "$NOT_SANITIZED" || status=1
    fi
    unset ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS TSAN_OPTIONS

    if [ -n "$(ls -A "$reports")" ]; then
        echo "=== $kind sanitizer: reports"
        for f in "$reports"/*; do
            echo "--- $f"
            cat "$f"
        done
        status=1
    fi
    if [ $status -ne 0 ]; then
        echo "=== $kind sanitizer: FAILED"
    else
        echo "=== $kind sanitizer: clean"
    fi
    return $status
}

overall=0
for kind in $KINDS; do
    run_kind "$kind" || overall=1
done
exit $overall
