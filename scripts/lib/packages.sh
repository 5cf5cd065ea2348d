# shellcheck shell=bash
# Sourced by the scripts that install Debian packages (install-deps.sh,
# install-server-deps.sh, install-app-deps.sh): the one place that finds
# what is missing and installs it.
#
#   install_packages WHO SERVICES PACKAGE...
#
# WHO names the calling script in messages. SERVICES is empty when the
# packages start no service, else who starts their services instead (say,
# "the tests"): then a policy-rc.d that refuses every start is written
# before anything is installed, when none exists, and left in place, so that
# no package script starts a service (the project's scripts start them on
# loopback with their own files; a started default site would take port
# 80). Packages already installed need nothing, not even root; the others
# are installed as root after an apt-get update, without recommended
# packages, retried while apt's lock may be held by someone else (five
# attempts, ten seconds apart). Returns 0 when everything is installed.
install_packages() {
  local who=$1 services=$2
  shift 2
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0

  if [ "$(id -u)" != 0 ]; then
    echo "$who: missing ${missing[*]}; installing them needs root" >&2
    return 1
  fi
  if [ -n "$services" ] && [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\n# Written by vrex scripts/%s: services are started by %s.\nexit 101\n' \
      "$who" "$services" >/usr/sbin/policy-rc.d
    chmod 0755 /usr/sbin/policy-rc.d
  fi
  export DEBIAN_FRONTEND=noninteractive
  local attempt
  for attempt in 1 2 3 4 5; do
    apt-get update && apt-get install -y --no-install-recommends "${missing[@]}" && return 0
    [ "$attempt" -lt 5 ] || break
    echo "$who: apt-get failed (attempt $attempt); the lock may be held, retrying" >&2
    sleep 10
  done
  echo "$who: cannot install ${missing[*]}" >&2
  return 1
}
