#!/usr/bin/env bash
# Sets up, builds and runs every test. Usage: scripts/run-tests.sh [build-folder]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build=${1:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
ninja -C "$build"
ctest --test-dir "$build" --output-on-failure -j2 --timeout 300
