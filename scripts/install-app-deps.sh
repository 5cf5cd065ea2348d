#!/usr/bin/env bash
# Installs what the application harnesses (apps/) run: the applications from
# Debian's packages, MariaDB, php8.2-fpm and nginx, and the PHP extensions the
# applications use. Run as root; does nothing for packages that are already
# installed.
#
# Package scripts must not start services (the harnesses start MariaDB,
# php-fpm and nginx themselves, on loopback, with their own files): a
# policy-rc.d that refuses every start is written first when none exists,
# and left in place (lib/packages.sh).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib/packages.sh"

packages=(
  nginx php8.2-fpm php8.2-opcache php8.2-cli curl procps perl
  mariadb-server mariadb-client
  php8.2-mysql php8.2-sqlite3 php8.2-xml php8.2-mbstring php8.2-intl php8.2-gd php8.2-curl
  php8.2-zip
  wordpress wordpress-theme-twentytwentythree wordpress-theme-twentytwentytwo
  mediawiki dokuwiki
)

install_packages install-app-deps.sh "the harnesses" "${packages[@]}"
