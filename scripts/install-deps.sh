#!/usr/bin/env bash
# Installs the Debian 12 packages that building and testing vrex needs.
# Run as root; does nothing for packages that are already installed.
set -euo pipefail

packages=(
  cmake g++ make pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libpcre3-dev libhyperscan-dev libxxhash-dev libssl-dev libyaml-cpp-dev nlohmann-json3-dev
  clang clang-format libclang-rt-14-dev valgrind jq
  php8.2-cli php8.2-dev dpkg-dev file
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi
