# The WordPress site of the page benchmarks (sourced by bench/php/page-time.sh
# and bench/php/page-count.sh): Debian's WordPress 6.1 with MariaDB, set up
# as the application harness sets it up (apps/lib.sh, apps/wordpress/app.sh),
# served by one php-fpm pool and nginx per configuration on loopback:
# "bare" (no extension), "pd" and "region" (block mode on the default rule
# pack's pattern database and region image).
#
# The sourcing script sets repo, build and RUN_PREFIX (the run folder's name
# under /tmp), then calls site_prepare, start_pools and site_install; its
# EXIT trap calls site_cleanup. Environment: VREX_APPS_PORT (first of three
# nginx ports), VREX_APPS_DB_PORT (MariaDB), VREX_APPS_RUN (run folder, kept).

VREX_APPS_DIR=$repo/apps
# shellcheck source=../../scripts/fpm/fpm.sh
source "$repo/scripts/fpm/fpm.sh"
# shellcheck source=../../apps/lib.sh
source "$VREX_APPS_DIR/lib.sh"
# shellcheck source=../../apps/wordpress/app.sh
source "$VREX_APPS_DIR/wordpress/app.sh"

configs=(bare pd region)
# The pages measured: the front page, the REST posts list, and an empty PHP
# page (what every request pays before the application runs). What each
# page's body must show (empty: any body).
pages=("/" "/?rest_route=/wp/v2/posts" "/vrex-empty.php")
page_names=("front page" "REST posts" "empty page")
page_keys=(front rest empty)
expect=("Hello world" '"id":' "")
# Per configuration, the data root; site_prepare fills in the defaults, a
# script may point a form at another one (ROOTS[pd]=...).
declare -A ROOTS
POOL_WRAPPER=${POOL_WRAPPER:-}

stop_pools() {
  local c
  for c in "${configs[@]}"; do RUN_DIR=$RUN/pool-$c vrex_fpm_stop 2>/dev/null || true; done
}
site_cleanup() {
  [ -n "${RUN:-}" ] || return 0
  stop_pools
  vrex_mariadb_stop "$VREX_DB_DIR"
  vrex_apps_run_dir_remove
}

# site_prepare: the run folder, MariaDB, a fresh copy of WordPress and its
# database (not installed yet: site_install does that once a pool serves it).
site_prepare() {
  vrex_apps_need_build "$RUN_PREFIX" "$build"
  vrex_apps_run_dir "$RUN_PREFIX"
  base_port=${VREX_APPS_PORT:-19020}
  local c
  for c in pd region; do [ -n "${ROOTS[$c]:-}" ] || ROOTS[$c]=$build/rules/root-$c/; done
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
  # middle of a measured one.
  sed -i "s|^require_once ABSPATH|define('DISABLE_WP_CRON', true);\nrequire_once ABSPATH|" "$DOCROOT/wp-config.php"
  export FRONT_CONTROLLER
  # Tells whether the pool runs the extension, and on which rules.
  printf '<?php echo extension_loaded("vrex") ? "vrex " . ini_get("vrex.data_root") : "no vrex";\n' >"$DOCROOT/vrex-probe.php"
  printf '<?php\n' >"$DOCROOT/vrex-empty.php"
}

# start_pools OPCACHE(1/0) [WORKERS]: one pool and nginx per configuration,
# ports base_port + 0, 1, 2; the same document root and database.
# POOL_WRAPPER: words run before php-fpm (scripts/fpm/fpm.sh's FPM_WRAPPER),
# @POOL@ in them standing for the pool's run folder. START_TIMEOUT passes
# through to scripts/fpm/fpm.sh.
start_pools() {
  local i=0 c
  for c in "${configs[@]}"; do
    vrex_apps_form "$c" wordpress "$build" "${ROOTS[$c]:-}"
    export FPM_WRAPPER=${POOL_WRAPPER//@POOL@/$RUN/pool-$c}
    export RUN_DIR=$RUN/pool-$c DOCROOT PORT=$((base_port + i)) FRONT_CONTROLLER WORKERS=${2:-2} OPCACHE=$1
    export PHP_INI="memory_limit=256M"
    vrex_fpm_start
    i=$((i + 1))
  done
  unset BUILD FPM_WRAPPER
}

# site_install: runs WordPress's installer through the first pool, once.
site_install() {
  [ -z "${site_installed:-}" ] || return 0
  wp_install "http://127.0.0.1:$base_port" 'vrex page time' admin 'page-Time-1'
  [ "$STATUS" = 200 ] || { echo "$RUN_PREFIX: install answered $STATUS" >&2; exit 1; }
  site_installed=1
}

# check_pools: every pool runs what it should and serves every page as
# expected (status 200, the body's marker).
check_pools() {
  local ci pi probe body status
  for ci in 0 1 2; do
    probe=$(curl -sS --max-time 120 "http://127.0.0.1:$((base_port + ci))/vrex-probe.php")
    case "${configs[$ci]}:$probe" in
      bare:"no vrex" | pd:"vrex ${ROOTS[pd]}" | region:"vrex ${ROOTS[region]}") ;;
      *) echo "$RUN_PREFIX: the ${configs[$ci]} pool answers \"$probe\"" >&2; exit 1 ;;
    esac
    for pi in "${!pages[@]}"; do
      status=$(curl -sS --max-time 120 -o "$RUN/check-body" -w '%{http_code}' "http://127.0.0.1:$((base_port + ci))${pages[$pi]}")
      body=$(cat "$RUN/check-body")
      [ "$status" = 200 ] && { [ -z "${expect[$pi]}" ] || grep -aq -- "${expect[$pi]}" <<<"$body"; } ||
        { echo "$RUN_PREFIX: ${configs[$ci]} does not serve ${pages[$pi]} as expected ($status)" >&2; exit 1; }
    done
  done
}

# check_no_blocks: the extension blocked nothing in either pool.
check_no_blocks() {
  local c
  for c in pd region; do
    if grep -aq 'vrex: .* blocked by rule' "$RUN/pool-$c/php-error.log"; then
      echo "$RUN_PREFIX: the $c pool blocked something:" >&2
      grep -a 'blocked by rule' "$RUN/pool-$c/php-error.log" | head -n 5 >&2
      exit 1
    fi
  done
}

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
