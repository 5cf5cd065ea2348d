#!/usr/bin/env bash
# Builds the Debian packages libvrex1, libvrex-dev, vrex-tools and php-vrex
# into BUILD_DIR/debs (default build-deb/debs). VREX_DEB_RELEASE sets the
# Debian revision (default 1): the version is PROJECT_VERSION-REVISION.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-deb}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
      -DVREX_BUILD_TESTS=OFF -DVREX_BUILD_BENCH=OFF -DVREX_DEB_RELEASE="${VREX_DEB_RELEASE:-1}" >/dev/null
cmake --build "$build" -j"$(nproc)"
rm -rf "$build/debs"
(cd "$build" && cpack -G DEB >/dev/null)
ls "$build"/debs/*.deb
