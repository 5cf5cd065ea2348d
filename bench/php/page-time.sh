#!/usr/bin/env bash
# WordPress page time with and without the extension, as a visitor feels it,
# and the private memory of each php-fpm worker. Serves one WordPress 6.1 site
# (bench/php/wp-site.sh: set up as the application harness sets it up) from
# three php-fpm pools behind nginx on loopback: without the extension
# ("bare"), with it in block mode on the default rule pack's pattern database
# (BUILD_DIR/rules/root-pd) and on its region image (BUILD_DIR/rules/root-region).
# After a warm-up, ROUNDS rounds each send N sequential requests to every
# pool (one request in flight at a time, the pools' order rotating each
# round) for the front page (/), the REST posts list (/?rest_route=/wp/v2/posts)
# and an empty PHP page. Prints per configuration the median request time
# (curl's time_total) and its ratio to the bare pool, both the ratio of the
# medians and the median of the per-round ratios (each round's
# configurations ran back to back, so that one tracks the machine's load
# best). Then each pool serves MEM_REQUESTS requests per worker (front page
# and REST posts, as many at a time as there are workers) and every worker's
# Pss and Private_Dirty (/proc/PID/smaps_rollup) are read: their means per
# worker and the growth over the bare pool's. Which worker serves which
# request differs between pools, and so does their memory, by a few hundred
# KiB; so the pools are started again with one worker each, which serves
# MEM_REQUESTS requests in the same order in every pool, and its memory is
# read too. All of it with opcache on,
# then off, unless OPCACHE says otherwise. For noise-free figures see
# bench/php/page-count.sh (instructions per request).
#
#   bench/php/page-time.sh [BUILD_DIR [ROUNDS [N]]]     (defaults: build 20 50)
#
# Environment: VREX_APPS_PORT (first of three nginx ports, default 19020),
# VREX_APPS_DB_PORT (MariaDB, default 19307), VREX_APPS_RUN (run folder,
# kept; default a new folder under /tmp, removed at the end), OPCACHE
# (on, off or "on off", the default), POOL_WORKERS (workers per pool,
# default 8), MEM_REQUESTS (default 25). Needs what apps/run.sh needs
# (scripts/install-app-deps.sh). A benchmark: not part of the tests.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd -P)
build=$(cd "${1:-$repo/build}" && pwd -P)
rounds=${2:-20}
n=${3:-50}
opcache_modes=${OPCACHE:-on off}
workers=${POOL_WORKERS:-8}
mem_requests=${MEM_REQUESTS:-25}
RUN_PREFIX=page-time
# shellcheck source=wp-site.sh
source "$repo/bench/php/wp-site.sh"
trap site_cleanup EXIT
site_prepare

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

# load_pool CONFIG_INDEX COUNT: COUNT requests, front page and REST posts in
# turn, as many in flight as the pool has workers.
load_pool() {
  local base="http://127.0.0.1:$((base_port + $1))" k
  {
    for ((k = 0; k < $2; k++)); do
      printf 'url = "%s"\noutput = "/dev/null"\n' "$base${pages[$((k % 2))]}"
    done
  } >"$RUN/load.cfg"
  curl -sS --no-progress-meter --max-time 600 --parallel --parallel-max "$workers" -K "$RUN/load.cfg" 2>>"$RUN/load.log"
}

# worker_memory CONFIG: "PSS PRIVATE_DIRTY WORKERS", the means per worker in KiB.
worker_memory() {
  local pid
  for pid in $(RUN_DIR=$RUN/pool-$1 vrex_fpm_workers); do
    awk '$1 == "Pss:" { p = $2 } $1 == "Private_Dirty:" { d = $2 } END { print p, d }' "/proc/$pid/smaps_rollup"
  done | awk '{ p += $1; d += $2; n++ } END { printf "%.0f %.0f %d\n", p / n, d / n, n }'
}

echo "page-time: load average $(cut -d' ' -f1-3 /proc/loadavg) at $(date -u '+%Y-%m-%d %H:%M UTC'), $rounds rounds x $n requests, commit $(git -C "$repo" rev-parse --short HEAD 2>/dev/null || echo unknown)" >&2
for mode in $opcache_modes; do
  case "$mode" in on) op=1 ;; off) op=0 ;; *) echo "page-time: OPCACHE is on and/or off" >&2; exit 2 ;; esac
  start_pools "$op" "$workers"
  site_install
  check_pools
  for ci in 0 1 2; do
    for pi in "${!pages[@]}"; do req_times "$ci" "${pages[$pi]}" 20 >/dev/null; done
  done
  for pi in "${!pages[@]}"; do
    out=$RUN/opcache-$mode-$pi
    rm -rf "$out" && mkdir -p "$out"
    for ((r = 0; r < rounds; r++)); do
      for ((k = 0; k < 3; k++)); do
        ci=$(((r + k) % 3))
        req_times "$ci" "${pages[$pi]}" "$n" >"$out/${configs[$ci]}.$r"
      done
    done
  done
  declare -A mem=() mem1=()
  for ci in 0 1 2; do
    load_pool "$ci" $((mem_requests * workers))
    mem[${configs[$ci]}]=$(worker_memory "${configs[$ci]}")
  done
  check_no_blocks
  stop_pools
  # The same with one worker per pool, which then serves the very same
  # requests in every pool: its memory differs by what the extension keeps.
  start_pools "$op" 1
  for ci in 0 1 2; do
    for ((k = 0; k < mem_requests; k++)); do
      req_times "$ci" "${pages[$((k % 2))]}" 1 >/dev/null
    done
    mem1[${configs[$ci]}]=$(worker_memory "${configs[$ci]}")
  done
  check_no_blocks
  stop_pools
  echo
  echo "== WordPress page time, opcache $mode ($rounds rounds x $n sequential requests, interleaved)"
  printf '%-8s %-11s %12s %16s %18s\n' config page "median ms" "ratio of medians" "median round ratio"
  for pi in "${!pages[@]}"; do
    out=$RUN/opcache-$mode-$pi
    bare=$(cat "$out"/bare.* | median)
    for c in "${configs[@]}"; do
      med=$(cat "$out/$c".* | median)
      rr=$(for ((r = 0; r < rounds; r++)); do
        awk -v a="$(median <"$out/$c.$r")" -v b="$(median <"$out/bare.$r")" 'BEGIN { print a / b }'
      done | median)
      awk -v c="$c" -v p="${page_names[$pi]}" -v m="$med" -v b="$bare" -v rr="$rr" \
        'BEGIN { printf "%-8s %-11s %12.3f %16.3f %18.3f   %+.1f µs\n", c, p, m * 1000, m / b, rr, (m - b) * 1e6 }'
    done
  done
  echo
  echo "== Memory per php-fpm worker, opcache $mode ($workers workers, $mem_requests requests each on average, after the timed rounds)"
  printf '%-8s %-9s %10s %18s %14s %20s  %s\n' config workers "Pss KiB" "Private_Dirty KiB" "Pss growth" "private dirty growth" "target +64 KiB"
  for set in mem mem1; do
    declare -n m=$set
    read -r bp bd _ <<<"${m[bare]}"
    for c in "${configs[@]}"; do
      read -r p d w <<<"${m[$c]}"
      awk -v c="$c" -v p="$p" -v d="$d" -v bp="$bp" -v bd="$bd" -v w="$w" -v one="$([ $set = mem1 ] && echo 1 || echo 0)" -v r="$mem_requests" 'BEGIN {
        v = (c == "bare") ? "" : ((d - bd <= 64) ? "met" : "MISSED")
        printf "%-8s %-9s %10d %18d %+13d %+20d  %s\n", c, one ? "1 (" r " req.)" : w, p, d, p - bp, d - bd, v }'
    done
    unset -n m
  done
done
echo
echo "page-time: load average $(cut -d' ' -f1-3 /proc/loadavg) at $(date -u '+%Y-%m-%d %H:%M UTC')"
