#!/usr/bin/env bash
# Configures and builds kivo (with its tests and the test agent) in ./build with two jobs.
set -euo pipefail
cd "$(dirname "$0")/.."
"./scripts/setup.sh"
jobs=${KIVO_JOBS:-2}
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$jobs" "$@"
