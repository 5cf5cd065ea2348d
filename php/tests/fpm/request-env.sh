#!/usr/bin/env bash
# Under php-fpm behind nginx the extension's request start reads the server
# variables from the SAPI without having PHP build $_SERVER. The environment
# it hands the engine must still be what $_SERVER holds, for requests of
# every shape: a query string, a POST, values the pool's environment gives
# (env[...]: the FastCGI parameters take their place where both have one),
# and header names PHP rewrites on the way into $_SERVER ("Host[]" makes
# $_SERVER['HTTP_HOST'] an array, which the engine is not given; "X.Y"
# becomes HTTP_X_Y). nginx passes such names on with
# ignore_invalid_headers off.
#
#   php/tests/fpm/request-env.sh [BUILD_DIR [PORT]]
#
# nginx listens on a Unix socket in the run directory, or on 127.0.0.1:PORT.
set -euo pipefail
cd "$(dirname "$0")/../../.."
build=$(cd "${1:-build}" && pwd -P)
work=$(mktemp -d)
if [ -n "${2:-}" ]; then export LISTEN=127.0.0.1:$2; else export LISTEN=unix:$work/http.sock; fi
# shellcheck source=../../../scripts/fpm/fpm.sh
source scripts/fpm/fpm.sh
export RUN_DIR=$work/run DOCROOT=$work/doc BUILD=$build WORKERS=1
cleanup() {
  vrex_fpm_stop || true
  rm -rf "$work"
}
trap cleanup EXIT

bash php/tests/make-data-root.sh "$build" "$work/root" "$work/tests" region >/dev/null
mkdir -p "$DOCROOT"
# The page compares the environment the request-start verdict printed to
# the debug log with $_SERVER (as php/tests/request_env.phpt does).
cat >"$DOCROOT/env.php" <<'PHP'
<?php
$got = null;
foreach (file(getenv('VREX_DBG') . '.' . getmypid(), FILE_IGNORE_NEW_LINES) as $line) {
    if (preg_match('/^\[[\d.]+\] REQUEST (.*?) ?VREX_CALL=request /', $line, $m)) $got = $m[1];
}
$want = [];
foreach (['HTTP_HOST', 'SERVER_NAME', 'SERVER_PORT', 'REMOTE_ADDR', 'REQUEST_SCHEME', 'SCRIPT_URI',
          'SCRIPT_NAME', 'SCRIPT_FILENAME', 'DOCUMENT_ROOT', 'REQUEST_URI', 'REQUEST_METHOD',
          'QUERY_STRING'] as $name) {
    if (isset($_SERVER[$name]) && is_string($_SERVER[$name]))
        $want[] = substr($name . '=' . explode("\0", $_SERVER[$name])[0], 0, 1024);
}
$want = implode(' ', $want);
echo $got === $want ? "same: $want\n" : "differs\nengine: $got\nserver: $want\n";
PHP
export POOL_EXTRA="env[VREX_DBG] = $work/run/vrex.dbg
env[SCRIPT_URI] = /from-the-environment
env[HTTP_HOST] = environment-host"
export NGINX_EXTRA="ignore_invalid_headers off;"
VREX_INI=$(printf 'vrex.data_root=%s/root/\nvrex.debug_log=%s/run/vrex.dbg\n' "$work" "$work") vrex_fpm_start

status=0
# NAME EXPECT CURL_ARGS...: the page's answer must say "same" and hold EXPECT.
# verdict NAME EXPECT OUT: OUT is the page's answer to the case NAME.
verdict() {
  if [[ "$3" == "same: "* && "$3" == *"$2"* ]]; then
    echo "request env: $1: same as \$_SERVER"
  else
    echo "request env: $1: wanted \"$2\" in the same values, got:"
    echo "$3"
    status=1
  fi
}
check() {
  local name=$1 want=$2
  shift 2
  verdict "$name" "$want" "$(vrex_fpm_get "$@")"
}
check "query string" "QUERY_STRING=a=1&b=%20x" "/env.php?a=1&b=%20x"
check "POST" "REQUEST_METHOD=POST" /env.php --data 'x=1'
check "environment" "SCRIPT_URI=/from-the-environment" /env.php
check "parameter over the environment" "HTTP_HOST=given.example" /env.php -H 'Host: given.example'
check "X.Y header" "REQUEST_URI=/env.php" /env.php -H 'X.Y: z'
check "Host.x header" "HTTP_HOST=given.example" /env.php -H 'Host: given.example' -H 'Host.x: z'

# Straight to the pool's socket: names PHP rewrites into one of the
# variables the engine takes, repeated names, NUL bytes.
fcgi() { # NAME EXPECT PAIRS...: each pair NAME=VALUE, after the script's own
  local name=$1 want=$2 pairs
  shift 2
  pairs=$(printf '%s\n' "SCRIPT_FILENAME=$DOCROOT/env.php" REQUEST_METHOD=GET "$@" |
    php -n -r 'echo json_encode(array_map(fn($l) => array_map("stripcslashes", explode("=", $l, 2)), file("php://stdin", FILE_IGNORE_NEW_LINES)));')
  verdict "$name" "$want" "$(php -n php/tests/fpm/fcgi-request.php "$RUN_DIR/fpm.sock" "$pairs")"
}
fcgi "a name PHP rewrites (SERVER.NAME)" "SERVER_NAME=plain" SERVER_NAME=plain SERVER.NAME=rewritten
fcgi "a leading space" "SERVER_NAME=plain" "SERVER_NAME=plain" " SERVER_NAME=spaced"
fcgi "an array (HTTP_HOST[])" "same: SCRIPT_URI=/from-the-environment" "HTTP_HOST[]=array"
fcgi "an array before the name" "same: SCRIPT_URI=/from-the-environment" "HTTP_HOST[x]=array" HTTP_HOST=later
fcgi "a repeated name" "REQUEST_URI=/second" REQUEST_URI=/first REQUEST_URI=/second
fcgi "a NUL in a value" "REQUEST_METHOD=GET QUERY_STRING=a" 'QUERY_STRING=a\000b'
fcgi "a NUL in a name" "REQUEST_URI=/cut" 'REQUEST_URI\000x=/cut'
fcgi "a long value" "QUERY_STRING=$(printf 'q%.0s' {1..1000})" "QUERY_STRING=$(printf 'q%.0s' {1..3000})"
exit "$status"
