#!/usr/bin/env bash
# Builds and runs every test: installs missing packages, then a normal build
# with all tests, an ASan+UBSan build with all tests, a TSan build with the
# concurrency tests, and a short run of every fuzz target.
# Usage: scripts/test.sh   (build trees go to ./build-test-*)
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/setup-debian.sh

jobs=$(nproc)
gen=(-G Ninja)

stage() { echo; echo "==== $* ===="; }

stage "build and test"
cmake -S . -B build-test-plain "${gen[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DAW_WERROR=ON >/dev/null
cmake --build build-test-plain -j "$jobs"
ctest --test-dir build-test-plain --output-on-failure -j "$jobs" --timeout 600

stage "AddressSanitizer + UndefinedBehaviorSanitizer"
cmake -S . -B build-test-asan "${gen[@]}" -DCMAKE_BUILD_TYPE=Debug -DAW_SANITIZE=address \
    -DAW_BUILD_BENCH=OFF >/dev/null
cmake --build build-test-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-test-asan --output-on-failure -j "$jobs" --timeout 900

stage "ThreadSanitizer (concurrency tests)"
cmake -S . -B build-test-tsan "${gen[@]}" -DCMAKE_BUILD_TYPE=Debug -DAW_SANITIZE=thread \
    -DAW_BUILD_BENCH=OFF >/dev/null
cmake --build build-test-tsan -j "$jobs"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    ctest --test-dir build-test-tsan --output-on-failure -j "$jobs" --timeout 900 -L concurrency \
    --no-tests=ignore

stage "fuzz targets (short runs)"
CC=clang CXX=clang++ cmake -S . -B build-test-fuzz "${gen[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DAW_BUILD_FUZZ=ON -DAW_BUILD_TESTS=OFF -DAW_BUILD_BENCH=OFF >/dev/null
cmake --build build-test-fuzz -j "$jobs"
for f in $(find build-test-fuzz/fuzz -type f -name "fuzz_*" -perm -u+x | sort); do
    echo "-- $(basename "$f")"
    "$f" -max_total_time="${AW_FUZZ_SECONDS:-20}" -artifact_prefix="$f." >/dev/null 2>"$f.log" || {
        cat "$f.log"; exit 1; }
done

echo
echo "all tests passed"
