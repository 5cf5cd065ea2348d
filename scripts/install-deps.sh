#!/usr/bin/env bash
# Installs the Debian 12 packages that building and testing vrex needs.
# Run as root; does nothing for packages that are already installed.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib/packages.sh"

packages=(
  cmake g++ make pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libpcre3-dev libhyperscan-dev libxxhash-dev libssl-dev libyaml-cpp-dev nlohmann-json3-dev
  clang clang-format libclang-rt-14-dev valgrind jq
  php8.2-cli php8.2-dev dpkg-dev file
)

install_packages install-deps.sh "" "${packages[@]}"
