#!/usr/bin/env bash
# Builds the system and runs it: prints the client daemon's versions.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/setup-debian.sh
cmake -S . -B build-demo -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DAW_BUILD_TESTS=OFF \
    -DAW_BUILD_BENCH=OFF >/dev/null
cmake --build build-demo -j "$(nproc)"
./build-demo/daemon/kst_client_daemon -v
