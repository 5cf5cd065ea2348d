#!/usr/bin/env bash
# Where a php-fpm worker's memory goes with the extension: the WordPress site
# of the page benchmarks (bench/php/wp-site.sh) served by three pools of one
# worker each (without the extension, block mode on the pattern database and
# on the region image of the default rule pack), each worker serving the
# same MEM_REQUESTS requests (front page and REST posts in turn). Then each
# worker's /proc/PID/smaps is read and its Private_Dirty (the memory only it
# holds, which it wrote) and Pss are summed per kind of mapping: the heap and
# other anonymous memory, the extension (vrex.so), the engine (libvrex.so),
# the libraries it brings (PCRE, Hyperscan, yaml-cpp, OpenSSL, C++ runtime),
# the database files, opcache's shared memory, PHP and the rest. Printed:
# KiB per kind and pool, and each pool's growth over the bare one. With
# opcache on, then off, unless OPCACHE says otherwise.
#
#   bench/php/worker-memory.sh [BUILD_DIR]
#
# Environment as bench/php/page-time.sh's (VREX_APPS_PORT, VREX_APPS_DB_PORT,
# VREX_APPS_RUN, OPCACHE, MEM_REQUESTS). A benchmark: not part of the tests.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd -P)
build=$(cd "${1:-$repo/build}" && pwd -P)
opcache_modes=${OPCACHE:-on off}
mem_requests=${MEM_REQUESTS:-25}
RUN_PREFIX=worker-memory
# shellcheck source=wp-site.sh
source "$repo/bench/php/wp-site.sh"
trap site_cleanup EXIT
site_prepare

# kinds PID: "KIND PRIVATE_DIRTY PSS" lines (KiB), one per kind of mapping.
kinds() {
  awk '
    /^[0-9a-f]+-[0-9a-f]+ / {
      name = $6
      for (i = 7; i <= NF; i++) name = name " " $i
      kind = "other"
      if (name == "") kind = "anonymous"
      else if (name == "[heap]") kind = "heap"
      else if (name == "[stack]") kind = "stack"
      else if (name ~ /\/php-ext\/modules\/vrex\.so$|\/vrex\.so$/) kind = "vrex.so"
      else if (name ~ /libvrex\.so/) kind = "libvrex.so"
      else if (name ~ /libpcre|libhs|libyaml-cpp|libssl|libcrypto|libstdc\+\+|libgcc_s/) kind = "engine libraries"
      else if (name ~ /\/rules\/|\/root-pd|\/root-region|\.rules|\.vrex/) kind = "database files"
      else if (name ~ /zend_accel|opcache|\/dev\/zero|SYSV/) kind = "opcache shared memory"
      else if (name ~ /php-fpm|\/php\/|libphp/) kind = "PHP"
      next
    }
    $1 == "Private_Dirty:" { dirty[kind] += $2 }
    $1 == "Pss:" { pss[kind] += $2 }
    END { for (k in dirty) printf "%s\t%d\t%d\n", k, dirty[k], pss[k] }
  ' "/proc/$1/smaps"
}

echo "worker-memory: commit $(git -C "$repo" rev-parse --short HEAD 2>/dev/null || echo unknown), $(date -u '+%Y-%m-%d %H:%M UTC'), $mem_requests requests per worker" >&2
for mode in $opcache_modes; do
  case "$mode" in on) op=1 ;; off) op=0 ;; *) echo "worker-memory: OPCACHE is on and/or off" >&2; exit 2 ;; esac
  start_pools "$op" 1
  site_install
  check_pools
  for ci in 0 1 2; do
    base="http://127.0.0.1:$((base_port + ci))"
    for ((k = 0; k < mem_requests; k++)); do
      curl -sS --max-time 120 -o /dev/null "$base${pages[$((k % 2))]}"
    done
    pid=$(RUN_DIR=$RUN/pool-${configs[$ci]} vrex_fpm_workers | head -n 1)
    kinds "$pid" >"$RUN/kinds-$mode.${configs[$ci]}"
    cp "/proc/$pid/smaps" "$RUN/smaps-$mode.${configs[$ci]}"
  done
  check_no_blocks
  stop_pools
  echo
  echo "== php-fpm worker memory by mapping, opcache $mode, after $mem_requests requests (KiB: Private_Dirty / Pss; growth over bare)"
  printf '%-22s %16s %16s %16s %14s %14s\n' kind bare pd region "pd growth" "region growth"
  cat "$RUN"/kinds-"$mode".* | cut -f1 | sort -u | while IFS= read -r k; do
    v() { awk -F'\t' -v k="$k" '$1 == k { print $2, $3; f = 1 } END { if (!f) print 0, 0 }' "$RUN/kinds-$mode.$1"; }
    read -r bd bp <<<"$(v bare)"
    read -r pd pp <<<"$(v pd)"
    read -r rd rp <<<"$(v region)"
    printf '%-22s %16s %16s %16s %14s %14s\n' "$k" "$bd / $bp" "$pd / $pp" "$rd / $rp" \
      "$((pd - bd)) / $((pp - bp))" "$((rd - bd)) / $((rp - bp))"
  done
  for c in "${configs[@]}"; do
    awk -F'\t' -v c="$c" '{ d += $2; p += $3 } END { printf "total %-16s %10d / %d\n", c, d, p }' "$RUN/kinds-$mode.$c"
  done
done
