#!/usr/bin/env bash
# Builds the PHP extension out of tree: copies the sources into BUILD_DIR and
# runs phpize, configure and make there, so that the source directory stays
# free of generated files. The result is BUILD_DIR/modules/vrex.so.
#
#   php/build-ext.sh BUILD_DIR [VREX_DIR [VREX_LIBDIR]]
#
# VREX_DIR: engine prefix or source tree (see config.m4); none: pkg-config.
set -euo pipefail
src=$(cd "$(dirname "$0")" && pwd)
build=${1:?usage: build-ext.sh BUILD_DIR [VREX_DIR [VREX_LIBDIR]]}
vrex_dir=${2:-}
vrex_libdir=${3:-}
[ -n "$vrex_dir" ] && vrex_dir=$(cd "$vrex_dir" && pwd)
[ -n "$vrex_libdir" ] && vrex_libdir=$(cd "$vrex_libdir" && pwd)
phpize=${PHPIZE:-phpize}

mkdir -p "$build"
build=$(cd "$build" && pwd)
stamp="$build/.configured"
# Copy only when something changed, so make can skip up-to-date objects.
for f in config.m4 vrex.c php_vrex.h; do
  cmp -s "$src/$f" "$build/$f" || cp "$src/$f" "$build/$f"
done
args=(--with-vrex${vrex_dir:+="$vrex_dir"})
[ -n "$vrex_libdir" ] && args+=(--with-vrex-libdir="$vrex_libdir")
want="${args[*]} $(cat "$src/config.m4" | md5sum)"
cd "$build"
if [ ! -f Makefile ] || [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
  "$phpize" >phpize.out 2>&1 || { cat phpize.out; exit 1; }
  ./configure "${args[@]}" >configure.out 2>&1 || { cat configure.out; exit 1; }
  printf '%s' "$want" >"$stamp"
fi
env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL make -s -j"$(nproc)" >make.out 2>&1 || { cat make.out; exit 1; }
grep -E 'warning|error' make.out || true
