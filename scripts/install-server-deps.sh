#!/usr/bin/env bash
# Installs the web server set-up the PHP tests run under: Debian's nginx and
# php8.2-fpm with opcache, and curl to talk to them. Run as root; does
# nothing for packages that are already installed.
#
# Package scripts must not start these services on their own (the tests
# start them on loopback with their own configuration, and a started
# default site would take port 80): a policy-rc.d that refuses every start
# is written first when none exists, and left in place (lib/packages.sh).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib/packages.sh"

packages=(nginx php8.2-fpm php8.2-opcache php8.2-cli curl procps)

install_packages install-server-deps.sh "the tests" "${packages[@]}"
