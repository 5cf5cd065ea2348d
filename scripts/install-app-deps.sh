#!/usr/bin/env bash
# Installs what the application harnesses (apps/) run: the applications from
# Debian's packages, MariaDB, php8.2-fpm and nginx, and the PHP extensions the
# applications use. Run as root; does nothing for packages that are already
# installed.
#
# Package scripts must not start services (the harnesses start MariaDB,
# php-fpm and nginx themselves, on loopback, with their own files): a
# policy-rc.d that refuses every start is written first when none exists,
# and left in place.
set -euo pipefail

packages=(
  nginx php8.2-fpm php8.2-opcache php8.2-cli curl procps perl
  mariadb-server mariadb-client
  php8.2-mysql php8.2-sqlite3 php8.2-xml php8.2-mbstring php8.2-intl php8.2-gd php8.2-curl
  php8.2-zip
  wordpress wordpress-theme-twentytwentythree wordpress-theme-twentytwentytwo
  mediawiki dokuwiki
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" != 0 ]; then
  echo "install-app-deps: missing ${missing[*]}; installing them needs root" >&2
  exit 1
fi
if [ ! -e /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\n# Written by vrex scripts/install-app-deps.sh: services are started by the harnesses.\nexit 101\n' \
    >/usr/sbin/policy-rc.d
  chmod 0755 /usr/sbin/policy-rc.d
fi
export DEBIAN_FRONTEND=noninteractive
for attempt in 1 2 3 4 5; do
  apt-get update && apt-get install -y --no-install-recommends "${missing[@]}" && exit 0
  echo "install-app-deps: apt-get failed (attempt $attempt); the lock may be held, retrying" >&2
  sleep 10
done
exit 1
