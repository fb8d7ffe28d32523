#!/usr/bin/env bash
# Takes the README's pictures of the two pages: runs the end-to-end test of
# velClient and velci on a display of its own, which saves the challenge page
# and the status page (with a running temporary access time) as PNG files.
#
#   bash scripts/ui-pictures.sh [folder]     default: docs/pictures
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(realpath -m "${1:-docs/pictures}")
build=${VEL_BUILD_DIR:-build}
bash scripts/install-deps.sh
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$build" velciDesktopTest
mkdir -p "$out"
VEL_SCREENSHOT_DIR=$out "$build/bin/velciDesktopTest" \
  --gtest_filter='VelciWithClientTest.ThreeTriesDecideTheWebsiteCheck:VelciWithClientTest.TemporaryAccess*'
ls -l "$out"/challenge.png "$out"/splash.png
