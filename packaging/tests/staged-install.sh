#!/usr/bin/env bash
# Installs the build tree BUILD_DIR into a scratch prefix and builds a tiny
# consumer against it with find_package(vrex) and with pkg-config.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: staged-install.sh BUILD_DIR}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
stage=$work/stage

cmake --install "$build" --prefix "$stage" >"$work/install.log"

# Library with its SONAME and links, the header, the package files.
lib=$(dirname "$(find "$stage" -name libvrex.so.1 -print -quit)")
[ -n "$lib" ] || { echo "libvrex.so.1 not installed"; exit 1; }
[ -L "$lib/libvrex.so" ] && [ -L "$lib/libvrex.so.1" ] && [ -f "$lib/libvrex.so.1.0.0" ]
grep -q 'SONAME.*libvrex.so.1' <<<"$(readelf -d "$lib/libvrex.so.1.0.0")"
[ -f "$stage/include/vrex.h" ]
[ -f "$lib/pkgconfig/vrex.pc" ] && [ -f "$lib/cmake/vrex/vrexConfig.cmake" ]

# find_package(vrex) and the imported target vrex::vrex.
cmake -S "$here/consumer" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$stage" >"$work/cmake.log"
cmake --build "$work/cmake-build" >"$work/cmake-build.log"
LD_LIBRARY_PATH="$lib" "$work/cmake-build/consumer"

# pkg-config.
export PKG_CONFIG_PATH="$lib/pkgconfig"
[ "$(pkg-config --modversion vrex)" = "$(sed -n 's/^Version: //p' "$lib/pkgconfig/vrex.pc")" ]
cc -o "$work/pc-consumer" "$here/consumer/consumer.c" $(pkg-config --cflags --libs vrex)
LD_LIBRARY_PATH="$lib" "$work/pc-consumer"
echo "staged install: find_package(vrex) and pkg-config work"
