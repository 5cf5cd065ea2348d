#!/usr/bin/env bash
# WordPress page time with and without the extension, as a visitor feels it.
# Sets up WordPress 6.1 (Debian's package) with MariaDB once, as the
# application harness does (apps/: the same preparation and install), then
# serves the one site from three php-fpm pools behind nginx on loopback:
# without the extension ("bare"), with it in block mode on the default rule
# pack's pattern database (BUILD_DIR/rules/root-pd) and on its region image
# (BUILD_DIR/rules/root-region). After a warm-up, ROUNDS rounds each send N
# sequential requests to every pool (one request in flight at a time, the
# pools' order rotating each round) for the front page (/) and for the REST
# posts list (/?rest_route=/wp/v2/posts). Prints per configuration the
# median request time (curl's time_total) and its ratio to the bare pool,
# both the ratio of the medians and the median of the per-round ratios
# (each round's configurations ran back to back, so that one tracks the
# machine's load best). Then the same with opcache off, unless OPCACHE=on.
#
#   bench/php/page-time.sh [BUILD_DIR [ROUNDS [N]]]     (defaults: build 20 50)
#
# Environment: VREX_APPS_PORT (first of three nginx ports, default 19020),
# VREX_APPS_DB_PORT (MariaDB, default 19307), VREX_APPS_RUN (run folder,
# kept; default a new folder under /tmp, removed at the end), OPCACHE
# (on, off or "on off", the default). Needs what apps/run.sh needs
# (scripts/install-app-deps.sh). A benchmark: not part of the tests.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd -P)
build=$(cd "${1:-$repo/build}" && pwd -P)
rounds=${2:-20}
n=${3:-50}
opcache_modes=${OPCACHE:-on off}
VREX_APPS_DIR=$repo/apps

# shellcheck source=../../scripts/fpm/fpm.sh
source "$repo/scripts/fpm/fpm.sh"
# shellcheck source=../../apps/lib.sh
source "$VREX_APPS_DIR/lib.sh"
# shellcheck source=../../apps/wordpress/app.sh
source "$VREX_APPS_DIR/wordpress/app.sh"

for f in "$build/php-ext/modules/vrex.so" "$build/rules/root-region/.vrex-lock" "$build/rules/root-pd/.vrex-lock"; do
  [ -e "$f" ] || { echo "page-time: $f is missing (build the tree first)" >&2; exit 2; }
done

if [ -n "${VREX_APPS_RUN:-}" ]; then
  RUN=$VREX_APPS_RUN
  mkdir -p "$RUN"
  RUN=$(cd "$RUN" && pwd -P)
else
  RUN=$(mktemp -d /tmp/vrex-page-time.XXXXXX)
fi
VREX_DB_DIR=$RUN/mariadb
configs=(bare pd region)
base_port=${VREX_APPS_PORT:-19020}

stop_pools() {
  local c
  for c in "${configs[@]}"; do RUN_DIR=$RUN/pool-$c vrex_fpm_stop 2>/dev/null || true; done
}
cleanup() {
  stop_pools
  vrex_mariadb_stop "$VREX_DB_DIR"
  [ -n "${VREX_APPS_RUN:-}" ] || rm -rf "$RUN"
}
trap cleanup EXIT

# start_pools OPCACHE(1/0): one pool and nginx per configuration, ports
# base_port + 0, 1, 2; the same document root and database.
start_pools() {
  local i=0 c
  for c in "${configs[@]}"; do
    export RUN_DIR=$RUN/pool-$c DOCROOT PORT=$((base_port + i)) FRONT_CONTROLLER WORKERS=2 OPCACHE=$1
    export PHP_INI="memory_limit=256M"
    if [ "$c" = bare ]; then
      export EXT=none VREX_INI=
      unset BUILD
    else
      export BUILD=$build EXT="$build/php-ext/modules/vrex.so" VREX_INI="vrex.data_root=$build/rules/root-$c/
vrex.mode=block
vrex.app_name=wordpress
vrex.reload_interval=-1"
    fi
    vrex_fpm_start
    i=$((i + 1))
  done
  unset BUILD
}

# ------------------------------------------------------------ the site, once
vrex_mariadb_start "$VREX_DB_DIR" "${VREX_APPS_DB_PORT:-19307}"
APP_RUN=$RUN/wordpress
RESULTS=$APP_RUN/results
LAST=$APP_RUN/last-body
JAR=$APP_RUN/cookies
mkdir -p "$RESULTS"
: >"$RESULTS/steps"
PORT=$base_port
FRONT_CONTROLLER=
app_prepare
# No cron spawned from page views: its loopback request would land in the
# middle of a timed one.
sed -i "s|^require_once ABSPATH|define('DISABLE_WP_CRON', true);\nrequire_once ABSPATH|" "$DOCROOT/wp-config.php"
export FRONT_CONTROLLER
# Tells whether the pool runs the extension, and on which rules.
printf '<?php echo extension_loaded("vrex") ? "vrex " . ini_get("vrex.data_root") : "no vrex";\n' >"$DOCROOT/vrex-probe.php"

pages=("/" "/?rest_route=/wp/v2/posts")
page_names=("front page" "REST posts")
expect=("Hello world" '"id":')

# ---------------------------------------------------------------- measuring
# req_times CONFIG_INDEX PAGE COUNT: COUNT sequential requests on one keep-alive
# connection; one time_total (seconds) a line.
req_times() {
  local url="http://127.0.0.1:$((base_port + $1))$2" k
  {
    for ((k = 0; k < $3; k++)); do
      printf 'url = "%s"\noutput = "/dev/null"\n' "$url"
    done
  } >"$RUN/curl.cfg"
  curl -sS --max-time 120 -w '%{time_total}\n' -K "$RUN/curl.cfg"
}

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo "page-time: load average $(cut -d' ' -f1-3 /proc/loadavg) at $(date -u '+%Y-%m-%d %H:%M UTC'), $rounds rounds x $n requests" >&2
installed=0
for mode in $opcache_modes; do
  case "$mode" in on) op=1 ;; off) op=0 ;; *) echo "page-time: OPCACHE is on and/or off" >&2; exit 2 ;; esac
  start_pools "$op"
  if [ "$installed" = 0 ]; then
    step install 'Success!|installed' "http://127.0.0.1:$base_port/wp-admin/install.php?step=2" \
      --data-urlencode 'weblog_title=vrex page time' --data-urlencode 'user_name=admin' \
      --data-urlencode 'admin_password=page-Time-1' --data-urlencode 'admin_password2=page-Time-1' \
      --data-urlencode 'pw_weak=1' --data-urlencode 'admin_email=admin@example.com' \
      --data-urlencode 'blog_public=0' --data-urlencode 'language='
    [ "$STATUS" = 200 ] || { echo "page-time: install answered $STATUS" >&2; exit 1; }
    installed=1
  fi
  # Every pool serves every page as the bare one does, and nothing is blocked.
  for ci in 0 1 2; do
    probe=$(curl -sS --max-time 60 "http://127.0.0.1:$((base_port + ci))/vrex-probe.php")
    case "${configs[$ci]}:$probe" in
      bare:"no vrex" | pd:"vrex $build/rules/root-pd/" | region:"vrex $build/rules/root-region/") ;;
      *) echo "page-time: the ${configs[$ci]} pool answers \"$probe\"" >&2; exit 1 ;;
    esac
    for pi in 0 1; do
      body=$(curl -sS --max-time 60 "http://127.0.0.1:$((base_port + ci))${pages[$pi]}")
      grep -aq -- "${expect[$pi]}" <<<"$body" ||
        { echo "page-time: ${configs[$ci]} does not serve ${pages[$pi]} as expected" >&2; exit 1; }
    done
    req_times "$ci" / 20 >/dev/null
    req_times "$ci" "${pages[1]}" 20 >/dev/null
  done
  for pi in 0 1; do
    out=$RUN/opcache-$mode-$pi
    rm -rf "$out" && mkdir -p "$out"
    for ((r = 0; r < rounds; r++)); do
      for ((k = 0; k < 3; k++)); do
        ci=$(((r + k) % 3))
        req_times "$ci" "${pages[$pi]}" "$n" >"$out/${configs[$ci]}.$r"
      done
    done
  done
  for c in pd region; do
    if grep -aq 'vrex: .* blocked by rule' "$RUN/pool-$c/php-error.log"; then
      echo "page-time: the $c pool blocked something:" >&2
      grep -a 'blocked by rule' "$RUN/pool-$c/php-error.log" | head -n 5 >&2
      exit 1
    fi
  done
  stop_pools
  echo
  echo "== WordPress page time, opcache $mode ($rounds rounds x $n sequential requests, interleaved)"
  printf '%-8s %-11s %12s %16s %18s\n' config page "median ms" "ratio of medians" "median round ratio"
  for pi in 0 1; do
    out=$RUN/opcache-$mode-$pi
    bare=$(cat "$out"/bare.* | median)
    for c in "${configs[@]}"; do
      med=$(cat "$out/$c".* | median)
      rr=$(for ((r = 0; r < rounds; r++)); do
        awk -v a="$(median <"$out/$c.$r")" -v b="$(median <"$out/bare.$r")" 'BEGIN { print a / b }'
      done | median)
      awk -v c="$c" -v p="${page_names[$pi]}" -v m="$med" -v b="$bare" -v rr="$rr" \
        'BEGIN { printf "%-8s %-11s %12.2f %16.3f %18.3f\n", c, p, m * 1000, m / b, rr }'
    done
  done
done
echo
echo "page-time: load average $(cut -d' ' -f1-3 /proc/loadavg) at $(date -u '+%Y-%m-%d %H:%M UTC')"
