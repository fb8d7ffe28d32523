#!/usr/bin/env bash
# Sets up and runs the stack's main job with its built-in defaults.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build
echo "The client program is not built yet; the libraries and tests are in build/."
