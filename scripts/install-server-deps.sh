#!/usr/bin/env bash
# Installs the web server set-up the PHP tests run under: Debian's nginx and
# php8.2-fpm with opcache, and curl to talk to them. Run as root; does
# nothing for packages that are already installed.
#
# Package scripts must not start these services on their own (the tests
# start them on loopback with their own configuration, and a started
# default site would take port 80): a policy-rc.d that refuses every start
# is written first when none exists, and left in place.
set -euo pipefail

packages=(nginx php8.2-fpm php8.2-opcache php8.2-cli curl procps)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" != 0 ]; then
  echo "install-server-deps: missing ${missing[*]}; installing them needs root" >&2
  exit 1
fi
if [ ! -e /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\n# Written by vrex scripts/install-server-deps.sh: services are started by the tests.\nexit 101\n' \
    >/usr/sbin/policy-rc.d
  chmod 0755 /usr/sbin/policy-rc.d
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update
apt-get install -y --no-install-recommends "${missing[@]}"
