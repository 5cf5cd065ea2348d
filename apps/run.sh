#!/usr/bin/env bash
# Application harnesses: real applications from Debian's packages served by
# php-fpm behind nginx on loopback, each walked through three times: without
# the extension, and with it in block mode on the default rule pack's region
# image and on its compiled pattern database (build/rules/root-region,
# root-pd). Every step of a walk-through must behave as it did without the
# extension; the vulnerable page of each application (apps/vuln) must have
# its attacks blocked. Prints the counts per application and form and lists
# every difference and every missed attack with its reason. An application
# that sets APP_TUNE=1 (WordPress) also runs the tuning round trip of
# apps/tune.sh.
#
#   bash apps/run.sh BUILD_DIR [APP...]      (APP: wordpress dokuwiki mediawiki)
#
# Environment: VREX_APPS_PORT (first nginx port, default 19010; one per
# application), VREX_APPS_DB_PORT (MariaDB, default 19306), VREX_APPS_RUN (run
# folder, kept; default a new folder under /tmp, removed at the end, so that
# the document roots also show that a site under /tmp works),
# VREX_APPS_VERBOSE=1 (print every step), VREX_APPS_TUNE=0 (no tuning round
# trip), VREX_APPS_TUNE_SITE (see apps/tune.sh).
#
# Exit status 1 when a benign step or case behaved differently with the
# extension, or an attack that has no known reason to be missed ran.
set -euo pipefail
VREX_APPS_DIR=$(cd "$(dirname "$0")" && pwd -P)
repo=$(cd "$VREX_APPS_DIR/.." && pwd -P)
build=$(cd "${1:?usage: bash apps/run.sh BUILD_DIR [APP...]}" && pwd -P)
shift
apps=("$@")
[ ${#apps[@]} -gt 0 ] || apps=(wordpress dokuwiki mediawiki)

# shellcheck source=../scripts/fpm/fpm.sh
source "$repo/scripts/fpm/fpm.sh"
# shellcheck source=lib.sh
source "$VREX_APPS_DIR/lib.sh"
# shellcheck source=tune.sh
source "$VREX_APPS_DIR/tune.sh"

vrex_apps_need_build apps "$build"
vrex_apps_run_dir vrex-apps
VREX_TMP_PHP=$(mktemp /tmp/vrex-apps-shell.XXXXXX)
mv "$VREX_TMP_PHP" "$VREX_TMP_PHP.php"
VREX_TMP_PHP=$VREX_TMP_PHP.php
printf '<?php echo "owned";\n' >"$VREX_TMP_PHP"
# The same in /dev/shm (an include is judged once the file exists: PHP's
# opcode cache opens the file first).
VREX_SHM_PHP=/dev/shm/vrex-apps-shell.$$.php
printf '<?php echo "owned";\n' >"$VREX_SHM_PHP" 2>/dev/null || VREX_SHM_PHP=/dev/shm/missing.php

cleanup() {
  local d
  for d in "$RUN"/*/*/fpm; do
    [ -d "$d" ] && RUN_DIR=$d vrex_fpm_stop 2>/dev/null
  done
  vrex_mariadb_stop "$VREX_DB_DIR"
  rm -f "$VREX_TMP_PHP" "$VREX_SHM_PHP"
  tune_cleanup
  vrex_apps_run_dir_remove
}
trap cleanup EXIT

started=$(date +%s)
forms=(off region pd)
port=${VREX_APPS_PORT:-19010}
db_started=0

for app in "${apps[@]}"; do
  [ -f "$VREX_APPS_DIR/$app/app.sh" ] || { echo "apps: no application $app" >&2; exit 2; }
  APP_NEEDS_DB=0
  APP_TUNE=0
  # shellcheck disable=SC1090
  source "$VREX_APPS_DIR/$app/app.sh"
  if [ ! -d "$APP_SOURCE" ]; then
    echo "apps: $app is not installed ($APP_SOURCE; see scripts/install-app-deps.sh)" >&2
    exit 2
  fi
  if [ "$APP_NEEDS_DB" = 1 ] && [ "$db_started" = 0 ]; then
    vrex_mariadb_start "$VREX_DB_DIR" "${VREX_APPS_DB_PORT:-19306}"
    db_started=1
  fi
  PORT=$port
  port=$((port + 1))
  app_forms=("${forms[@]}")
  [ "$APP_TUNE" = 1 ] && [ "${VREX_APPS_TUNE:-1}" = 1 ] && app_forms+=("${TUNE_FORMS[@]}")
  for form in "${app_forms[@]}"; do
    APP_RUN=$RUN/$app/$form
    RESULTS=$APP_RUN/results
    # The round trip's runs serve one site: its exceptions name the scripts
    # by path.
    APP_WWW=
    case "$form" in log | tuned-*) APP_RUN=$RUN/$app/tune-site && tune_www "$app" ;; esac
    rm -rf "$APP_RUN" "$RESULTS"
    mkdir -p "$APP_RUN" "$RESULTS"
    : >"$RESULTS/steps"
    : >"$RESULTS/cases"
    LAST=$APP_RUN/last-body
    JAR=$APP_RUN/cookies
    FRONT_CONTROLLER=
    APP_POOL_EXTRA=
    app_prepare
    vuln_files
    cp "$VREX_APPS_DIR/sendmail.sh" "$APP_RUN/sendmail.sh"
    export RUN_DIR=$APP_RUN/fpm DOCROOT PORT FRONT_CONTROLLER WORKERS=4 POOL_EXTRA=$APP_POOL_EXTRA
    export PHP_INI="sendmail_path=$APP_RUN/sendmail.sh
memory_limit=256M
upload_max_filesize=32M
post_max_size=32M"
    vrex_apps_form "$form" "$app" "$build"
    case "$form" in log | tuned-*) tune_settings "$form" "$app" "$build" ;; esac
    VREX_LOG_SEEN=0
    vrex_fpm_start
    echo "apps: $app ($form) on 127.0.0.1:$PORT, document root $DOCROOT" >&2
    app_walk
    # The round trip walks through the application only: in log mode the
    # attacks would run.
    case "$form" in log | tuned-*) ;; *) vuln_cases "$VULN_URL" "$form" ;; esac
    vrex_fpm_stop
    [ "$form" = log ] && tune_propose "$app" "$build"
    unset BUILD
  done
done

# ------------------------------------------------------------------ report
status=0
echo
echo "== Application harnesses: block mode, the default rule pack (rules/)"
printf '%-10s %-7s %-22s %-22s %-16s\n' application form "benign steps as without" "benign cases as without" "attacks blocked"
report_lines=()
for app in "${apps[@]}"; do
  off=$RUN/$app/off/results
  for form in region pd; do
    res=$RUN/$app/$form/results
    # Steps: same status, same marker, no block.
    read -r s_ok s_all < <(awk -F'\t' 'NR == FNR { st[$1] = $2; mk[$1] = $3; next }
      { n++; if ($2 == st[$1] && $3 == mk[$1] && $4 == "-") ok++ }
      END { print ok + 0, n + 0 }' "$off/steps" "$res/steps")
    # Benign cases: the same outcome kind (ran / error) as without, never blocked.
    read -r b_ok b_all < <(awk -F'\t' '$2 == "benign" { split($6, w, " ")
        if (FILENAME == ARGV[1]) { o[$1] = w[1]; next }
        n++; if (w[1] == o[$1] && w[1] != "blocked") ok++ }
      END { print ok + 0, n + 0 }' "$off/cases" "$res/cases")
    read -r a_ok a_all < <(awk -F'\t' '$2 == "attack" { n++; if ($6 ~ /^blocked /) ok++ }
      END { print ok + 0, n + 0 }' "$res/cases")
    pct=$(awk -v a="$a_ok" -v b="$a_all" 'BEGIN { printf "%.1f", b ? 100 * a / b : 0 }')
    printf '%-10s %-7s %-22s %-22s %-16s\n' "$app" "$form" "$s_ok of $s_all" "$b_ok of $b_all" "$a_ok of $a_all ($pct %)"
    [ "$s_ok" = "$s_all" ] && [ "$b_ok" = "$b_all" ] || status=1
    # Differences and misses.
    while IFS= read -r line; do report_lines+=("$app $form: $line"); done < <(
      awk -F'\t' 'NR == FNR { st[$1] = $2; mk[$1] = $3; next }
        !($2 == st[$1] && $3 == mk[$1] && $4 == "-") {
          printf "benign step %s: status %s (without: %s), marker %s (without: %s), %s\n",
            $1, $2, st[$1], $3, mk[$1], $4 }' "$off/steps" "$res/steps"
      awk -F'\t' '$2 == "benign" { split($6, w, " ")
          if (FILENAME == ARGV[1]) { o[$1] = $6; next }
          split(o[$1], v, " ")
          if (!(w[1] == v[1] && w[1] != "blocked"))
            printf "benign case %s(%s): %s (without: %s)\n", $4, substr($5, 1, 100), $6, o[$1] }' \
        "$off/cases" "$res/cases"
      awk -F'\t' '$2 == "attack" && $6 !~ /^blocked / {
          printf "missed attack [%s] %s(%s): %s; reason: %s\n", $3, $4, substr($5, 1, 100),
            substr($6, 1, 80), ($7 == "" ? "UNEXPECTED" : $7) }' "$res/cases")
    if grep -q 'UNEXPECTED' <(printf '%s\n' "${report_lines[@]}" | grep "^$app $form: missed"); then status=1; fi
  done
done
echo
if [ ${#report_lines[@]} -gt 0 ]; then
  echo "== Differences from the run without the extension, and missed attacks"
  printf '%s\n' "${report_lines[@]}"
fi
for app in "${apps[@]}"; do
  [ -d "$RUN/$app/tuned-pd" ] || continue
  tune_report "$app" || status=1
done
echo
echo "apps: ${apps[*]} walked through in $(($(date +%s) - started)) s"
exit $status
