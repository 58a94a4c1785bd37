#!/usr/bin/env bash
# Configures and builds kivo (with its tests and the test agent) in ./build with two jobs (KIVO_JOBS),
# optimised without debug info (KIVO_BUILD_TYPE=RelWithDebInfo keeps light debug info).
set -euo pipefail
cd "$(dirname "$0")/.."
"./scripts/setup.sh"
jobs=${KIVO_JOBS:-2}
cmake -S . -B build -DCMAKE_BUILD_TYPE=${KIVO_BUILD_TYPE:-Release} >/dev/null
cmake --build build -j"$jobs" "$@"
