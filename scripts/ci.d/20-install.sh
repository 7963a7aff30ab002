#!/usr/bin/env bash
# The support library installs as other phone programs use it: a CMake
# package and a pkg-config file, both relocatable.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cmake --install "$root/build/release" --prefix "$tmp/prefix" >/dev/null
cmake -S "$root/scripts/install-check" -B "$tmp/b" -G Ninja -DCMAKE_PREFIX_PATH="$tmp/prefix" >/dev/null
cmake --build "$tmp/b" >/dev/null
"$tmp/b/consumer"
PKG_CONFIG_PATH="$tmp/prefix/lib/pkgconfig" g++ -std=c++17 "$root/scripts/install-check/main.cpp" \
  $(PKG_CONFIG_PATH="$tmp/prefix/lib/pkgconfig" pkg-config --cflags --libs kest) -o "$tmp/pc-consumer"
"$tmp/pc-consumer"
echo "install-check: CMake package and pkg-config consumers build and run"
