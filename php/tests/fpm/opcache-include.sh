#!/usr/bin/env bash
# With opcache on, php-fpm behind nginx, one worker: a page that includes a
# file under its own name (allowed) and under a second name that a rule
# blocks is requested 100 times; every request must give the same verdicts
# while opcache holds the file. Then a database is installed (by rename)
# that blocks the file itself: the next request and the 99 after it must
# block it, although opcache still holds it.
#
#   php/tests/fpm/opcache-include.sh [BUILD_DIR [PORT]]
#
# nginx listens on a Unix socket in the run directory, or on 127.0.0.1:PORT.
set -euo pipefail
cd "$(dirname "$0")/../../.."
build=$(cd "${1:-build}" && pwd -P)
work=$(mktemp -d)
if [ -n "${2:-}" ]; then export LISTEN=127.0.0.1:$2; else export LISTEN=unix:$work/http.sock; fi
tmp=/tmp/vrex-phpt-tmp/opcache-include.$$
# shellcheck source=../../../scripts/fpm/fpm.sh
source scripts/fpm/fpm.sh
export RUN_DIR=$work/run DOCROOT=$work/doc BUILD=$build WORKERS=1
cleanup() {
  vrex_fpm_stop || true
  rm -rf "$work" "$tmp"
}
trap cleanup EXIT

bash php/tests/make-data-root.sh "$build" "$work/root" "$work/tests" region >/dev/null
mkdir -p "$DOCROOT/data" "$tmp"
cp php/tests/data/inc-ok.inc "$DOCROOT/data/"
# opcache leaves files alone for a moment after they change.
touch -d '-1 minute' "$DOCROOT/data/inc-ok.inc"
ln -s "$DOCROOT/data" "$tmp/data"
cat >"$DOCROOT/page.php" <<PHP
<?php
function verdict(string \$p): string {
    ob_start();
    try { include \$p; \$r = 'ran'; } catch (Error \$e) { \$r = preg_replace('/^vrex: \\S+ blocked by rule (\\d+).*/', 'rule \$1', \$e->getMessage()); }
    ob_end_clean();
    return \$r;
}
\$file = __DIR__ . '/data/inc-ok.inc';
echo getmypid(), ' ', verdict(\$file), ' ', verdict('$tmp/data/inc-ok.inc'), ' ',
     opcache_is_script_cached(\$file) ? 'cached' : 'not-cached', "\n";
PHP
VREX_INI=$(printf 'vrex.data_root=%s/root/\nvrex.reload_interval=0\n' "$work") vrex_fpm_start

# REQUESTS EXPECT: EXPECT is the answer without the pid; all from one worker.
check() {
  local n=$1 want=$2 i out pid="" bad=0
  for ((i = 1; i <= n; i++)); do
    out=$(vrex_fpm_get /page.php)
    [ -n "$pid" ] || pid=${out%% *}
    if [ "$out" != "$pid $want" ]; then
      bad=$((bad + 1))
      [ "$bad" -le 3 ] && echo "request $i: got '$out', want '$pid $want'"
    fi
  done
  echo "$n requests to worker $pid: $((n - bad)) answered '$want'"
  [ "$bad" -eq 0 ]
}
status=0
vrex_fpm_get /page.php >/dev/null # the first request compiles and caches the file
check 100 "ran rule 1007 cached" || status=1

# A database that also blocks the file under its own name (rule 1011).
sed -e 's/^sig .*/sig 20260303/' -e 's/^group 1 phpt /group 1 phpt 1011 /' \
  -e 's/^group /rule 1011 newly-blocked\n  functions include include_once require require_once\n  param \/inc-ok\\.inc$\/\n\ngroup /' \
  php/tests/rules/phpt.rules >"$work/new.rules"
"$build/php-tests/vrex-phpt-db" "$work/new.rules" "$work/new" >/dev/null
for f in .rules .rulesdump; do
  cp "$work/new/$f" "$work/root/$f.tmp"
  touch -d '+2 seconds' "$work/root/$f.tmp"
  mv "$work/root/$f.tmp" "$work/root/$f"
done
check 100 "rule 1011 rule 1011 cached" || status=1
[ "$status" -eq 0 ] && echo "opcache include: blocked on every request, cached or not"
exit "$status"
