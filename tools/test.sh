#!/bin/sh
# Builds everything and runs the whole test suite through CTest; then the
# suite again under AddressSanitizer+UBSan and under ThreadSanitizer (any
# sanitizer report fails), a clang build with its lock analysis as errors,
# and a short run of every fuzz target.
# QX_SKIP_SANITIZERS=1 and QX_SKIP_FUZZ=1 leave those passes out;
# QX_FUZZ_SECONDS sets the time per fuzz target (default 15).
set -e
cd "$(dirname "$0")/.."
sh tools/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build
ctest --test-dir build --output-on-failure -j2
if [ "${QX_SKIP_SANITIZERS:-0}" != 1 ]; then
    sh tools/ci_sanitizers.sh address thread threadsafety
fi
if [ "${QX_SKIP_FUZZ:-0}" != 1 ]; then
    QX_FUZZ_SECONDS=${QX_FUZZ_SECONDS:-15} sh tools/fuzz.sh
fi
