#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the local portal need.
# Quick when everything is there already: apt runs only for missing packages.
set -euo pipefail
packages=(
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev ccache
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libcrypto++-dev openssl
  libcurl4-openssl-dev libpugixml-dev libcpp-httplib-dev nlohmann-json3-dev
  libsystemd-dev procps tzdata
  # velBHO and the browser watch: the browser itself; tests make accounts and run as them.
  chromium passwd util-linux
  # velci: the window, its web view and the status icon; its tests run on a
  # display of their own and type with real key events; the README's pictures.
  libgtk-3-dev libwebkit2gtk-4.1-dev libgl1-mesa-dri libglib2.0-bin
  xvfb xauth xdotool dbus-daemon imagemagick
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi
