#!/usr/bin/env bash
# WordPress page cost without the noise: the instructions one php-fpm worker
# executes per request (valgrind's callgrind), without the extension and with
# it in block mode on both forms of the default rule pack, for the front page,
# the REST posts list and an empty PHP page, opcache on and off. The site and
# its three pools are those of bench/php/page-time.sh (bench/php/wp-site.sh),
# each pool with one worker, its master and worker under callgrind, which
# writes a dump before every request starts (--dump-before=php_request_startup):
# each dump holds one whole request (start-up, the script, shutdown, the
# FastCGI exchange). After WARM requests of a page, COUNT more are counted;
# the figure is their median, and the ratio is to the bare pool's.
#
# valgrind does not run AVX-512 code, so the pattern database is compiled
# here for any x86-64 (vrex-rulec --hs-target generic) from the same sources
# as BUILD_DIR/rules/root-pd; the region image is BUILD_DIR/rules/root-region.
# Counts are of user space only: system calls and page faults are not in them.
#
#   bench/php/page-count.sh [BUILD_DIR [COUNT [WARM]]]     (defaults: build 5 3)
#
# Environment as bench/php/page-time.sh's (VREX_APPS_PORT, VREX_APPS_DB_PORT,
# VREX_APPS_RUN, OPCACHE) and PAGES: the pages to count, of "front rest
# empty" (default: all three). Takes about 5 minutes. A benchmark: not part of
# the tests.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd -P)
build=$(cd "${1:-$repo/build}" && pwd -P)
count=${2:-5}
warm=${3:-3}
opcache_modes=${OPCACHE:-on off}
page_set=" ${PAGES:-front rest empty} "
command -v valgrind >/dev/null || { echo "page-count: valgrind is missing" >&2; exit 2; }
RUN_PREFIX=page-count
# shellcheck source=wp-site.sh
source "$repo/bench/php/wp-site.sh"
trap site_cleanup EXIT
site_prepare

sources=("$repo/rules/dictionary.yaml" "$repo/rules/default.yaml")
while IFS= read -r f; do sources+=("$f"); done < <(find "$repo/rules/apps" -name '*.yaml' | LC_ALL=C sort)
"$build/bin/vrex-rulec" -q --form pd --hs-target generic -o "$RUN/root-pd-generic" "${sources[@]}"
ROOTS[pd]=$RUN/root-pd-generic/

# The installer's requests run without valgrind.
start_pools 1 1
site_install
stop_pools

# last_dump CONFIG: the highest dump number of the pool's worker so far.
last_dump() {
  find "$RUN/pool-$1" -maxdepth 1 -name 'cg.*.*' | sed 's/.*\.//' | sort -n | tail -n 1 | grep . || echo 0
}
# count_page CONFIG_INDEX PAGE OUT: WARM requests, then COUNT counted ones,
# then one more (its dump closes the last counted request); writes the
# instructions of each counted request to OUT, one a line.
count_page() {
  local c=${configs[$1]} url="http://127.0.0.1:$((base_port + $1))$2" k first d f
  for ((k = 0; k < warm; k++)); do curl -sS --max-time 300 -o /dev/null "$url"; done
  first=$(($(last_dump "$c") + 2))
  for ((k = 0; k < count; k++)); do curl -sS --max-time 300 -o /dev/null "$url"; done
  curl -sS --max-time 300 -o /dev/null "http://127.0.0.1:$((base_port + $1))/vrex-probe.php"
  for ((d = first; d < first + count; d++)); do
    f=$(find "$RUN/pool-$c" -maxdepth 1 -name "cg.*.$d")
    sed -n 's/^summary: //p; s/^totals: //p' "$f" | head -n 1 | awk '{ print $1 }'
  done >"$3"
}

echo "page-count: commit $(git -C "$repo" rev-parse --short HEAD 2>/dev/null || echo unknown), $(date -u '+%Y-%m-%d %H:%M UTC'), $count counted requests after $warm" >&2
for mode in $opcache_modes; do
  case "$mode" in on) op=1 ;; off) op=0 ;; *) echo "page-count: OPCACHE is on and/or off" >&2; exit 2 ;; esac
  for c in "${configs[@]}"; do rm -f "$RUN/pool-$c"/cg.*; done
  POOL_WRAPPER="valgrind --tool=callgrind --callgrind-out-file=@POOL@/cg.%p --dump-before=php_request_startup --dump-instr=no" \
    START_TIMEOUT=300 START_PROBE=/vrex-probe.php start_pools "$op" 1
  check_pools
  out=$RUN/counts-$mode
  mkdir -p "$out"
  # The pools are counted at the same time: instruction counts do not
  # depend on the machine's load.
  pids=()
  for ci in 0 1 2; do
    (for pi in "${!pages[@]}"; do
      [[ "$page_set" == *" ${page_keys[$pi]} "* ]] || continue
      count_page "$ci" "${pages[$pi]}" "$out/${configs[$ci]}.$pi"
    done) &
    pids+=($!)
  done
  for p in "${pids[@]}"; do wait "$p"; done
  check_no_blocks
  stop_pools
  echo
  echo "== WordPress instructions per request (callgrind, one php-fpm worker), opcache $mode, median of $count"
  printf '%-8s %-11s %14s %9s %14s\n' config page instructions ratio "more"
  for pi in "${!pages[@]}"; do
    [[ "$page_set" == *" ${page_keys[$pi]} "* ]] || continue
    bare=$(median <"$out/bare.$pi")
    for c in "${configs[@]}"; do
      med=$(median <"$out/$c.$pi")
      spread=$(sort -g "$out/$c.$pi" | awk 'NR == 1 { lo = $1 } { hi = $1 } END { printf "%.0f-%.0f", lo, hi }')
      awk -v c="$c" -v p="${page_names[$pi]}" -v m="$med" -v b="$bare" -v s="$spread" \
        'BEGIN { printf "%-8s %-11s %14.0f %9.4f %+14.0f   (range %s)\n", c, p, m, m / b, m - b, s }'
    done
  done
done
