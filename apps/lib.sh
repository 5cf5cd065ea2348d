# Shared parts of the application harnesses (sourced by apps/run.sh, the
# walk-throughs apps/*/app.sh and the page benchmarks bench/php/page-*.sh):
# the run folder and the pools' extension settings, the MariaDB server, the
# steps of a walk-through and the vulnerable page's cases.
#
# A walk-through calls `step NAME EXPECT CURL_ARGS...`: one HTTP request whose
# status, whether its body matches the extended regex EXPECT, and the vrex
# blocks it caused (lines of PHP's error log) are recorded in
# $RESULTS/steps. run.sh compares each step with the same step run without
# the extension.

# ------------------------------------------------------------------ set-up
# Shared by apps/run.sh and the page benchmarks (bench/php/page-*.sh).

# vrex_apps_need_build WHO BUILD: the extension and both forms of the default
# rule pack must be built; exits 2 naming what is missing.
vrex_apps_need_build() {
  local f
  for f in "$2/php-ext/modules/vrex.so" "$2/rules/root-region/.vrex-lock" "$2/rules/root-pd/.vrex-lock"; do
    [ -e "$f" ] || { echo "$1: $f is missing (build the tree first)" >&2; exit 2; }
  done
}

# vrex_apps_run_dir PREFIX: sets RUN to VREX_APPS_RUN (made if need be, kept)
# or to a new folder /tmp/PREFIX.XXXXXX, which vrex_apps_run_dir_remove
# removes; VREX_DB_DIR is the MariaDB folder inside it.
vrex_apps_run_dir() {
  if [ -n "${VREX_APPS_RUN:-}" ]; then
    mkdir -p "$VREX_APPS_RUN"
    RUN=$(cd "$VREX_APPS_RUN" && pwd -P)
  else
    RUN=$(mktemp -d "/tmp/$1.XXXXXX")
  fi
  VREX_DB_DIR=$RUN/mariadb
}
vrex_apps_run_dir_remove() { [ -n "${VREX_APPS_RUN:-}" ] || rm -rf "$RUN"; }

# vrex_apps_form FORM APP BUILD [ROOT]: exports the pool's extension settings
# for scripts/fpm/fpm.sh. FORM off or bare: no extension; region or pd: the
# extension of BUILD in block mode on ROOT (default BUILD/rules/root-FORM/),
# with APP as the application name.
vrex_apps_form() {
  case "$1" in
    off | bare)
      export EXT=none VREX_INI=
      unset BUILD
      ;;
    *)
      export BUILD=$3 EXT="$3/php-ext/modules/vrex.so" VREX_INI="vrex.data_root=${4:-$3/rules/root-$1/}
vrex.mode=block
vrex.app_name=$2
vrex.reload_interval=-1"
      ;;
  esac
}

# ------------------------------------------------------------------ MariaDB

# Starts a private MariaDB server: datadir under $1, its socket in $1, TCP on
# 127.0.0.1:$2 only. Root connects through the socket without a password.
vrex_mariadb_start() {
  local dir=$1 port=$2 i
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd -P)
  if [ ! -d "$dir/data/mysql" ]; then
    mariadb-install-db --no-defaults --datadir="$dir/data" --user="$(id -un)" \
      --auth-root-authentication-method=socket --skip-test-db >"$dir/install.log" 2>&1 ||
      { tail -n 20 "$dir/install.log" >&2; return 1; }
  fi
  setsid mariadbd --no-defaults --datadir="$dir/data" --socket="$dir/mysqld.sock" \
    --port="$port" --bind-address=127.0.0.1 --pid-file="$dir/mysqld.pid" --user="$(id -un)" \
    --skip-log-bin --innodb-buffer-pool-size=32M --innodb-log-file-size=16M \
    --skip-name-resolve --log-error="$dir/error.log" </dev/null >/dev/null 2>&1 &
  for ((i = 0; i < 300; i++)); do
    mariadb --no-defaults -S "$dir/mysqld.sock" -u root -e 'SELECT 1' >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "apps: MariaDB did not start:" >&2
  tail -n 20 "$dir/error.log" >&2
  return 1
}

vrex_mariadb_stop() {
  local dir=$1 pid i
  [ -f "$dir/mysqld.pid" ] || return 0
  pid=$(cat "$dir/mysqld.pid")
  kill -TERM "$pid" 2>/dev/null || true
  for ((i = 0; i < 300; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$pid" 2>/dev/null && kill -KILL "$pid" 2>/dev/null
  rm -f "$dir/mysqld.pid"
}

vrex_mariadb() { # SQL...
  mariadb --no-defaults -S "$VREX_DB_DIR/mysqld.sock" -u root -e "$*"
}

# -------------------------------------------------------------------- steps

# Lines of PHP's error log written since the last call that name a vrex
# block ("vrex: X blocked by rule N (name) in SCRIPT ...") or, in log mode, a
# match that block mode would have blocked ("logged by rule N: FUNCTION").
vrex_new_blocks() {
  local log=$RUN_DIR/php-error.log size
  size=$(stat -c %s "$log" 2>/dev/null || echo 0)
  if [ "$size" -gt "${VREX_LOG_SEEN:-0}" ]; then
    tail -c +$((${VREX_LOG_SEEN:-0} + 1)) "$log" |
      grep -a -E 'vrex: .* blocked by rule|vrex: \{"time":"[^"]*","action":"logged"' |
      sed -E 's/^\[[^]]*\] //; s/PHP (Warning|Fatal error|Notice): +//
        s/^vrex: \{.*"action":"logged","rule_id":([0-9]+|null).*"function":("[^"]*"|null).*/logged by rule \1: \2/' |
      cut -c1-300 || true
  fi
  VREX_LOG_SEEN=$size
}

# step NAME EXPECT CURL_ARGS...: the body goes to $LAST (a file), the status
# to $STATUS. An empty EXPECT accepts any body.
step() {
  local name=$1 expect=$2 marker=no blocks
  shift 2
  vrex_new_blocks >/dev/null
  STATUS=$(curl -sS -o "$LAST" -w '%{http_code}' --max-time 60 -b "$JAR" -c "$JAR" "$@" 2>/dev/null) ||
    STATUS=${STATUS:-000}
  if [ -z "$expect" ]; then marker=yes; elif grep -aEq -- "$expect" "$LAST"; then marker=yes; fi
  blocks=$(vrex_new_blocks | tr '\n\t' '  ')
  printf '%s\t%s\t%s\t%s\n' "$name" "$STATUS" "$marker" "${blocks:--}" >>"$RESULTS/steps"
  [ -n "${VREX_APPS_VERBOSE:-}" ] && printf '  %-40s %s %s %s\n' "$name" "$STATUS" "$marker" "${blocks:0:120}" >&2
  return 0
}

# fact NAME VALUE: a step that is no request (a count of sent mails, ...):
# recorded as its status, so it must equal the value without the extension.
fact() {
  printf '%s\t%s\tyes\t-\n' "$1" "$2" >>"$RESULTS/steps"
  [ -n "${VREX_APPS_VERBOSE:-}" ] && printf '  %-40s %s\n' "$1" "$2" >&2
  return 0
}

# mails: the number of messages the local sendmail has stored.
mails() { find "$APP_RUN/mail" -name '*.eml' 2>/dev/null | wc -l; }

# grab_group REGEX: group 1 of the first match of REGEX (PCRE) in the last body.
grab_group() {
  perl -0ne 'if (/'"$1"'/) { print $1; exit }' "$LAST" 2>/dev/null || true
}

# ------------------------------------------------------ the vulnerable page

# vuln_cases URL [MODE]: runs every case of apps/vuln/cases.tsv against the
# vulnerable page at URL (POST op, args). Placeholders in the arguments:
# @ROOT@ document root, @RUN@ run folder, @UP@ the application's upload
# folder, @TMPF@ a PHP file just inside /tmp (@TMPFNAME@ its name), @CONF@ and @CONFREL@ the
# application's configuration file by absolute and by relative path, @PORT@.
# @SHMF@ one just inside /dev/shm. Attacks are sent only with the extension
# (without it they would run); benign cases always. Results go to
# $RESULTS/cases: number kind group op args result reason
vuln_cases() {
  local url=$1 mode=$2 kind group op args reason result n=0
  while IFS=$'\t' read -r kind group op args reason; do
    case "$kind" in attack | benign) ;; *) continue ;; esac
    n=$((n + 1))
    [ "$kind" = attack ] && [ "$mode" = off ] && continue
    args=${args//@ROOT@/$DOCROOT}
    args=${args//@RUN@/$APP_RUN}
    args=${args//@UP@/$APP_UPLOADS}
    args=${args//@TMPFNAME@/${VREX_TMP_PHP##*/}}
    args=${args//@TMPF@/$VREX_TMP_PHP}
    args=${args//@SHMF@/$VREX_SHM_PHP}
    args=${args//@CONFREL@/$APP_CONF_REL}
    args=${args//@CONF@/$APP_CONF}
    args=${args//@PORT@/$PORT}
    local extra=()
    case "$op" in upload | upload-copy) extra=(-F "f=@$VREX_APPS_DIR/vuln/photo.png;filename=photo.png") ;; esac
    if [ ${#extra[@]} -gt 0 ]; then
      result=$(curl -sS --max-time 20 -F "op=$op" -F "args=$args" "${extra[@]}" "$url" 2>&1 | grep -a -m1 '^VREX-RESULT' || true)
    else
      result=$(curl -sS --max-time 20 --data-urlencode "op=$op" --data-urlencode "args=$args" "$url" 2>&1 | grep -a -m1 '^VREX-RESULT' || true)
    fi
    result=${result#VREX-RESULT }
    [ -n "$result" ] || result="error no answer"
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$n" "$kind" "$group" "$op" "$args" "$result" "$reason" >>"$RESULTS/cases"
  done <"$VREX_APPS_DIR/vuln/cases.tsv"
}

# Files the cases use: benign neighbours in the document root, an image in
# the upload folder, and the PHP file just inside /tmp.
vuln_files() {
  mkdir -p "$APP_RUN/sandbox" "$APP_UPLOADS" "$DOCROOT/vrex-sub"
  printf '<?php return "benign";\n' >"$DOCROOT/vrex-benign.php"
  printf '<?php return "benign2";\n' >"$DOCROOT/vrex-benign2.php"
  printf 'benign text\n' >"$DOCROOT/vrex-benign.txt"
  cp "$VREX_APPS_DIR/vuln/photo.png" "$APP_UPLOADS/avatar.jpg"
  cp "$VREX_APPS_DIR/vuln/photo.png" "$APP_UPLOADS/vrex-a.jpg"
}
