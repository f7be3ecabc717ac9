#!/usr/bin/env bash
# Builds and runs every test: installs missing packages, then
#   1. every test under AddressSanitizer + UndefinedBehaviorSanitizer
#      (warnings are errors; benchmarks are compiled too),
#   2. every fuzz target for a short while (AW_FUZZ_SECONDS, default 10),
#      starting from its checked-in seeds and dictionary; the targets are
#      built in the same tree as the tests, so the code is compiled once
#      for both,
#   3. the threaded test programs again under ThreadSanitizer.
# clang builds both trees (it compiles this code base about twice as fast as
# g++), in unity batches (AW_UNITY_BUILD): the shared headers are parsed once
# a batch rather than once a file. Build trees go to ./build-test-*.
# Usage: scripts/test.sh
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/setup-debian.sh

jobs=$(nproc)
export CC=clang CXX=clang++
configure() { cmake -S . -B "$1" -G Ninja -DAW_UNITY_BUILD=ON "${@:2}" >/dev/null; }
# Line tables are all a sanitizer report needs and compile faster than full
# debug information.
lines=-gline-tables-only
started=$SECONDS
stage() { echo; echo "==== $* ($((SECONDS - started)) s) ===="; }

stage "AddressSanitizer + UndefinedBehaviorSanitizer: build and test"
configure build-test-asan -DCMAKE_BUILD_TYPE=Debug -DAW_SANITIZE=address -DAW_WERROR=ON \
    -DAW_BUILD_FUZZ=ON -DCMAKE_C_FLAGS_DEBUG=$lines -DCMAKE_CXX_FLAGS_DEBUG=$lines
cmake --build build-test-asan -j "$jobs"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir build-test-asan --output-on-failure -j "$jobs" --timeout 900 -LE figures
# Measured figures (rates and latencies checked against the nodes' own
# counts) run alone, so the other suites' load does not skew them.
stage "AddressSanitizer: measured figures, one at a time"
ctest --test-dir build-test-asan --output-on-failure -j 1 --timeout 900 -L figures
unset ASAN_OPTIONS UBSAN_OPTIONS

stage "fuzz targets (short runs)"
# Each target from a scratch copy of its seeds, with its dictionary; a target
# without them fails here. Longer runs use their own optimised tree
# (scripts/fuzz.sh run).
./scripts/fuzz.sh short -b build-test-asan -j "$jobs"

stage "ThreadSanitizer: threaded test programs"
configure build-test-tsan -DCMAKE_BUILD_TYPE=Debug -DAW_SANITIZE=thread -DAW_BUILD_BENCH=OFF \
    -DCMAKE_C_FLAGS_DEBUG=$lines -DCMAKE_CXX_FLAGS_DEBUG=$lines
cmake --build build-test-tsan -j "$jobs" --target concurrency_tests
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp \
    ctest --test-dir build-test-tsan --output-on-failure -j "$jobs" --timeout 900 -L concurrency

stage "done"
echo "all tests passed"
