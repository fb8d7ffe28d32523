#!/usr/bin/env bash
# Sets up, builds and runs every test. Usage: scripts/run-tests.sh [build-folder]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build=${1:-build}
# Warnings are errors in CI, where a warning is a change to look at before it lands.
werror=OFF
[ "${CI:-}" = true ] && werror=ON
source scripts/compiler-cache.sh
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEL_WERROR=$werror "${cache_flags[@]}"
ninja -C "$build"
# A test that fails once on this 2-core machine gets one more try; a real fault fails both.
ctest --test-dir "$build" --output-on-failure -j2 --timeout 300 --repeat until-pass:2
