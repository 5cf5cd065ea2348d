#!/usr/bin/env bash
# Starts and stops Debian's php8.2-fpm behind nginx on loopback, as the
# current user, with every generated file in one run directory. Used by the
# PHP tests and by the application harnesses.
#
#   scripts/fpm/fpm.sh install            nginx, php8.2-fpm, opcache, curl (root)
#   scripts/fpm/fpm.sh start              generate configs into RUN_DIR, start both
#   scripts/fpm/fpm.sh stop               stop what start started (pid files)
#   scripts/fpm/fpm.sh reload             SIGUSR2 to the pool master; waits for workers
#   scripts/fpm/fpm.sh workers            worker pids, one a line
#   scripts/fpm/fpm.sh status             "running" or "stopped" (exit 0 / 1)
#
# Or source it and call vrex_fpm_install / vrex_fpm_start / vrex_fpm_stop /
# vrex_fpm_reload / vrex_fpm_workers / vrex_fpm_get URL_PATH. start stops
# whatever it started when it fails; callers put `vrex_fpm_stop` (or
# `scripts/fpm/fpm.sh stop`) in their own EXIT trap.
#
# Environment (start; stop/reload/workers need RUN_DIR only):
#   RUN_DIR        required. Configs, pid files, the FastCGI socket and logs:
#                    php.ini conf.d/ php-fpm.conf nginx.conf  generated
#                    fpm.pid nginx.pid fpm.sock               run time
#                    php-error.log  PHP's error_log (vrex lines land here)
#                    fpm.log        the pool master's log (worker stderr too)
#                    nginx-error.log access.log
#   PORT           nginx listens on 127.0.0.1:PORT (default 18080).
#   LISTEN         instead of PORT: "unix:PATH", a Unix socket (no port to
#                  share with anyone); vrex_fpm_get uses it.
#   DOCROOT        required. The document root.
#   WORKERS        static pool size (default 8).
#   BUILD          a vrex build tree: EXT defaults to BUILD/php-ext/modules/vrex.so
#                  and BUILD/lib goes on LD_LIBRARY_PATH.
#   EXT            path of vrex.so; "none": no vrex; "system": the extension as
#                  the installed php-vrex package configures it (conf.d).
#   EXT_LOAD       php.ini (default): the master loads EXT from php.ini, and the
#                  VREX_INI settings go there; pool: the pool loads it with
#                  php_admin_value[extension] and VREX_INI become per-pool
#                  php_admin_value lines.
#   VREX_INI       vrex.* settings, one name=value a line (e.g.
#                  "vrex.data_root=/srv/root/"), placed as EXT_LOAD says.
#   PHP_INI        more php.ini lines, one name=value a line.
#   PHP_ADMIN      pool php_admin_value settings, one name=value a line.
#   PHP_VALUE      pool php_value settings, one name=value a line.
#   POOL_EXTRA     raw lines added to the pool section.
#   OPCACHE        1 (default): opcache on (validate_timestamps on); 0: off.
#   FRONT_CONTROLLER  e.g. "/index.php?\$args": unknown paths go there.
#   NGINX_EXTRA    raw lines added inside the server block.
#   START_TIMEOUT  seconds to wait for each server to answer (default 20).
#   START_PROBE    the URL path requested to see that both answer (default /).
#   FPM_WRAPPER    words run before php-fpm (e.g. "valgrind --tool=callgrind");
#                  the workers are forks of the master, so they run under it too.
#
# Everything listens on 127.0.0.1 or on the socket in RUN_DIR only.

vrex_fpm_bin() { command -v php-fpm8.2 || echo /usr/sbin/php-fpm8.2; }
vrex_fpm_nginx() { command -v nginx || echo /usr/sbin/nginx; }

vrex_fpm_install() {
  bash "$(dirname "${BASH_SOURCE[0]}")/../install-server-deps.sh"
}

# Lines of "name=value" text (ignores blank lines) as "name = value" lines,
# each wrapped as FMT says (%s is the name, then the value).
vrex_fpm_lines() {
  local fmt=$1 text=$2 line name value
  while IFS= read -r line; do
    line=${line#"${line%%[![:space:]]*}"}
    [ -z "$line" ] && continue
    name=${line%%=*}
    value=${line#*=}
    [ "$name" = "$line" ] && { echo "fpm.sh: not name=value: $line" >&2; return 1; }
    # shellcheck disable=SC2059
    printf "$fmt\n" "${name%"${name##*[![:space:]]}"}" "$value"
  done <<<"$text"
}

# A process that has ended but is not reaped yet (its parent is whatever
# adopted it) counts as gone.
vrex_fpm_alive() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  [ "${stat:0:1}" != Z ]
}

vrex_fpm_pid() { # FILE -> pid of a live process named in FILE, or nothing
  local pid
  [ -f "$1" ] || return 1
  pid=$(tr -dc 0-9 <"$1")
  [ -n "$pid" ] && vrex_fpm_alive "$pid" && echo "$pid"
}

vrex_fpm_workers() {
  local run=${RUN_DIR:?RUN_DIR is not set} master
  master=$(vrex_fpm_pid "$run/fpm.pid") || return 1
  pgrep -P "$master" || true
}

# GET PATH [curl args...]: body on stdout; fails on a transport error.
vrex_fpm_get() {
  local path=$1
  shift
  case "${LISTEN:-}" in
    unix:*) curl -sS --max-time 30 --unix-socket "${LISTEN#unix:}" "$@" "http://localhost$path" ;;
    *) curl -sS --max-time 30 "$@" "http://127.0.0.1:${PORT:-18080}$path" ;;
  esac
}

vrex_fpm_stop() {
  local run=${RUN_DIR:?RUN_DIR is not set} f pid i
  for f in nginx.pid fpm.pid; do
    pid=$(vrex_fpm_pid "$run/$f") || continue
    kill -TERM "$pid" 2>/dev/null || true
    for ((i = 0; i < 200; i++)); do
      vrex_fpm_alive "$pid" || break
      sleep 0.05
    done
    if vrex_fpm_alive "$pid"; then
      echo "fpm.sh: $f ($pid) did not stop in 10 s; killing it" >&2
      # The master's children first (they are ours: we started the master).
      pkill -KILL -P "$pid" 2>/dev/null || true
      kill -KILL "$pid" 2>/dev/null || true
    fi
    rm -f "$run/$f"
  done
  rm -f "$run/fpm.sock"
}

vrex_fpm_wait_workers() { # MASTER_PID WANT OLD_PIDS...: all WANT workers new
  local master=$1 want=$2 i pids n p old
  shift 2
  old=" $* "
  for ((i = 0; i < ${START_TIMEOUT:-20} * 10; i++)); do
    pids=$(pgrep -P "$master" || true)
    n=0
    for p in $pids; do
      [[ "$old" == *" $p "* ]] || n=$((n + 1))
    done
    [ "$n" -ge "$want" ] && [ "$(wc -w <<<"$pids")" -eq "$want" ] && return 0
    sleep 0.1
  done
  echo "fpm.sh: the pool did not come up with $want workers in ${START_TIMEOUT:-20} s" >&2
  return 1
}

vrex_fpm_reload() {
  local run=${RUN_DIR:?RUN_DIR is not set} master old
  master=$(vrex_fpm_pid "$run/fpm.pid") || { echo "fpm.sh: php-fpm is not running" >&2; return 1; }
  old=$(pgrep -P "$master" | tr '\n' ' ')
  kill -USR2 "$master"
  # The master execs itself again under the same pid and starts new workers.
  vrex_fpm_wait_workers "$master" "$(cat "$run/workers")" $old
}

vrex_fpm_start() {
  local run=${RUN_DIR:?RUN_DIR is not set} docroot=${DOCROOT:?DOCROOT is not set}
  local listen=${LISTEN:-127.0.0.1:${PORT:-18080}} workers=${WORKERS:-8} load=${EXT_LOAD:-php.ini}
  local ext=${EXT:-} opcache=${OPCACHE:-1} timeout=${START_TIMEOUT:-20}
  local fpm nginx i f name
  fpm=$(vrex_fpm_bin)
  nginx=$(vrex_fpm_nginx)
  [ -x "$fpm" ] && [ -x "$nginx" ] || { echo "fpm.sh: php-fpm or nginx missing (run: fpm.sh install)" >&2; return 1; }
  mkdir -p "$run"
  run=$(cd "$run" && pwd -P)
  docroot=$(cd "$docroot" && pwd -P)
  if [ -n "${BUILD:-}" ]; then
    local build
    build=$(cd "$BUILD" && pwd -P)
    [ -n "$ext" ] || ext="$build/php-ext/modules/vrex.so"
    export LD_LIBRARY_PATH="$build/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
  fi
  [ -n "$ext" ] || ext=none
  case "$ext" in
    none | system) ;;
    *) [ -f "$ext" ] || { echo "fpm.sh: the extension $ext does not exist" >&2; return 1; } ;;
  esac
  case "$load" in php.ini | pool) ;; *) echo "fpm.sh: EXT_LOAD is php.ini or pool, not $load" >&2; return 1 ;; esac
  [[ "$workers" =~ ^[1-9][0-9]*$ ]] || { echo "fpm.sh: WORKERS must be a positive number" >&2; return 1; }
  if [ -n "$(vrex_fpm_pid "$run/fpm.pid")" ] || [ -n "$(vrex_fpm_pid "$run/nginx.pid")" ]; then
    echo "fpm.sh: already running in $run (stop it first)" >&2
    return 1
  fi
  rm -f "$run/fpm.sock"
  case "$listen" in unix:*) rm -f "${listen#unix:}" ;; esac
  echo "$workers" >"$run/workers"

  # The distribution's extension settings, without any vrex of its own
  # (unless asked for) and with opcache as asked.
  rm -rf "$run/conf.d"
  mkdir -p "$run/conf.d" "$run/nginx"
  for f in /etc/php/8.2/fpm/conf.d/*.ini; do
    [ -e "$f" ] || continue
    name=$(basename "$f")
    case "$name" in
      *vrex*) [ "$ext" = system ] || continue ;;
      *opcache*) [ "$opcache" = 1 ] || continue ;;
    esac
    ln -s "$f" "$run/conf.d/$name"
  done
  if [ "$opcache" = 1 ] && [ ! -e "$run/conf.d/10-opcache.ini" ]; then
    echo "zend_extension=opcache.so" >"$run/conf.d/10-opcache.ini"
  fi

  {
    echo "; generated by scripts/fpm/fpm.sh"
    echo "error_log = $run/php-error.log"
    echo "log_errors = On"
    echo "display_errors = Off"
    echo "error_reporting = E_ALL"
    echo "opcache.enable = $opcache"
    if [ "$ext" != none ] && [ "$ext" != system ] && [ "$load" = php.ini ]; then
      echo "extension = $ext"
      vrex_fpm_lines '%s = "%s"' "${VREX_INI:-}" || return 1
    fi
    vrex_fpm_lines '%s = %s' "${PHP_INI:-}" || return 1
  } >"$run/php.ini"

  {
    echo "; generated by scripts/fpm/fpm.sh"
    echo "[global]"
    echo "pid = $run/fpm.pid"
    echo "error_log = $run/fpm.log"
    # In the foreground the master keeps its pid across SIGUSR2 (it execs
    # itself again); a daemon forks anew each time.
    echo "daemonize = no"
    echo "process_control_timeout = 10s"
    echo "[vrex]"
    echo "listen = $run/fpm.sock"
    echo "listen.mode = 0666"
    echo "pm = static"
    echo "pm.max_children = $workers"
    echo "catch_workers_output = yes"
    echo "decorate_workers_output = no"
    echo "request_terminate_timeout = 60s"
    if [ "$ext" != none ] && [ "$ext" != system ] && [ "$load" = pool ]; then
      # php-fpm applies a pool's php_admin_value lines last line first: the
      # extension line goes after its settings so that it is loaded before
      # they are set.
      vrex_fpm_lines 'php_admin_value[%s] = "%s"' "${VREX_INI:-}" || return 1
      echo "php_admin_value[extension] = $ext"
    fi
    vrex_fpm_lines 'php_admin_value[%s] = "%s"' "${PHP_ADMIN:-}" || return 1
    vrex_fpm_lines 'php_value[%s] = "%s"' "${PHP_VALUE:-}" || return 1
    printf '%s\n' "${POOL_EXTRA:-}"
    # Applied first (see above), so PHP_ADMIN may set another error_log.
    echo "php_admin_value[error_log] = $run/php-error.log"
  } >"$run/php-fpm.conf"

  local fallback="=404"
  [ -n "${FRONT_CONTROLLER:-}" ] && fallback=$FRONT_CONTROLLER
  {
    echo "# generated by scripts/fpm/fpm.sh"
    [ "$(id -u)" = 0 ] && echo "user root root;"
    echo "worker_processes 2;"
    echo "pid $run/nginx.pid;"
    echo "error_log $run/nginx-error.log;"
    echo "events { worker_connections 1024; }"
    echo "http {"
    [ -f /etc/nginx/mime.types ] && echo "  include /etc/nginx/mime.types;"
    echo "  default_type application/octet-stream;"
    echo "  access_log $run/access.log;"
    for t in client_body proxy fastcgi uwsgi scgi; do
      echo "  ${t}_temp_path $run/nginx/$t;"
    done
    echo "  client_max_body_size 64m;"
    echo "  server {"
    echo "    listen $listen;"
    echo "    server_name localhost;"
    echo "    root $docroot;"
    echo "    index index.php index.html;"
    echo "    location / { try_files \$uri \$uri/ $fallback; }"
    echo "    location ~ [^/]\\.php(/|\$) {"
    echo "      fastcgi_split_path_info ^(.+?\\.php)(/.*)\$;"
    echo "      if (!-f \$document_root\$fastcgi_script_name) { return 404; }"
    echo "      include /etc/nginx/fastcgi_params;"
    echo "      fastcgi_param SCRIPT_FILENAME \$document_root\$fastcgi_script_name;"
    echo "      fastcgi_param PATH_INFO \$fastcgi_path_info;"
    echo "      fastcgi_read_timeout 120s;"
    echo "      fastcgi_pass unix:$run/fpm.sock;"
    echo "    }"
    printf '    %s\n' "${NGINX_EXTRA:-}"
    echo "  }"
    echo "}"
  } >"$run/nginx.conf"

  : >"$run/php-error.log"
  local -a wrapper=()
  read -r -a wrapper <<<"${FPM_WRAPPER:-}"
  PHP_INI_SCAN_DIR="$run/conf.d" setsid "${wrapper[@]}" "$fpm" -R -c "$run/php.ini" -y "$run/php-fpm.conf" \
    </dev/null >>"$run/fpm.log" 2>&1 &
  local started=$! master=""
  for ((i = 0; i < timeout * 10; i++)); do
    master=$(vrex_fpm_pid "$run/fpm.pid") && [ -S "$run/fpm.sock" ] && break
    master=""
    vrex_fpm_alive "$started" || break
    sleep 0.1
  done
  if [ -z "$master" ] || ! vrex_fpm_wait_workers "$master" "$workers"; then
    echo "fpm.sh: php-fpm did not come up in $timeout s:" >&2
    tail -n 20 "$run/fpm.log" >&2
    [ -n "$master" ] || kill -TERM "$started" 2>/dev/null || true
    vrex_fpm_stop
    return 1
  fi

  "$nginx" -p "$run/nginx" -c "$run/nginx.conf" -e "$run/nginx-error.log" ||
    { echo "fpm.sh: nginx did not start:" >&2; tail -n 20 "$run/nginx-error.log" >&2; vrex_fpm_stop; return 1; }
  # One request at a time, each given the time left: a slow worker (under
  # valgrind, say) answers the first one instead of being sent more.
  local deadline=$((SECONDS + timeout))
  while [ "$SECONDS" -lt "$deadline" ]; do
    vrex_fpm_get "${START_PROBE:-/}" -o /dev/null --max-time $((deadline - SECONDS + 1)) 2>/dev/null && return 0
    sleep 0.1
  done
  echo "fpm.sh: nginx does not answer on $listen after $timeout s:" >&2
  tail -n 20 "$run/nginx-error.log" >&2
  vrex_fpm_stop
  return 1
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -euo pipefail
  case "${1:-}" in
    install) vrex_fpm_install ;;
    start) vrex_fpm_start ;;
    stop) vrex_fpm_stop ;;
    reload) vrex_fpm_reload ;;
    workers) vrex_fpm_workers ;;
    status)
      if vrex_fpm_pid "${RUN_DIR:?RUN_DIR is not set}/fpm.pid" >/dev/null &&
         vrex_fpm_pid "$RUN_DIR/nginx.pid" >/dev/null; then
        echo running
      else
        echo stopped
        exit 1
      fi
      ;;
    *) sed -n '2,/^$/s/^# \{0,1\}//p' "$0" >&2; exit 2 ;;
  esac
fi
