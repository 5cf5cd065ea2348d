#!/usr/bin/env bash
# Rules at scale, both forms: for N = 100, 1,000 and 10,000 rules (and
# 100,000 with VREX_BENCH_LARGE=1, or the sizes given), the rules source of
# bench/scale_bench (N rules that all judge a file_get_contents call, rule i
# requiring its own word) compiled by vrex-rulec into a region image and into
# a pattern database: compile time and peak memory (/usr/bin/time -v), the
# data root's size, load time from the mmap dump and from the plain dump
# (region) or from the pattern-database file, per-call p50/p99 of benign and
# attack calls, and the growth of a worker's memory (8 processes, each having
# loaded the root and made a few calls). Prints a Markdown table; the data
# roots stay in BUILD_DIR/bench/scale/ (the 100,000-rule ones take minutes
# to compile and about a gigabyte of disk).
#
#   bench/scale.sh [BUILD_DIR [N...]]       (default build-release; bench/run --scale)
#
# Targets at 100,000 rules: compile ≤ 60 s and ≤ 2 GiB, load (mmap) ≤ 50 ms;
# pattern database per benign call ≤ 2 µs at 10,000 rules and ≤ 5 µs at 100,000.
# A benchmark: not part of the tests.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd -P)
build=$(cd "${1:-$repo/build-release}" && pwd -P)
shift || true
sizes=("$@")
if [ ${#sizes[@]} -eq 0 ]; then
  sizes=(100 1000 10000)
  [ "${VREX_BENCH_LARGE:-}" = 1 ] && sizes+=(100000)
fi
bench=$build/bench/scale_bench
rulec=$build/bin/vrex-rulec
for f in "$bench" "$rulec" /usr/bin/time; do
  [ -x "$f" ] || { echo "scale: $f is missing (build scale_bench and vrex-rulec)" >&2; exit 2; }
done
work=$build/bench/scale
mkdir -p "$work"

echo "scale: commit $(git -C "$repo" rev-parse --short HEAD 2>/dev/null || echo unknown), $(date -u '+%Y-%m-%d %H:%M UTC'), load average $(cut -d' ' -f1-3 /proc/loadavg)" >&2
kib() { awk -v v="$1" 'BEGIN { if (v >= 1048576) printf "%.2f GiB", v / 1048576; else if (v >= 10240) printf "%.1f MiB", v / 1024; else printf "%d KiB", v }'; }
ns() { awk -v v="$1" 'BEGIN { if (v >= 1e6) printf "%.2f ms", v / 1e6; else if (v >= 1e3) printf "%.2f µs", v / 1e3; else printf "%d ns", v }'; }
echo "| rules | form | compile | compile peak memory | data root size | load (mmap) | load (plain dump) | benign p50 / p99 | attack p50 / p99 | worker private dirty / Pss growth |"
echo "|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|"
status=0
for n in "${sizes[@]}"; do
  for form in pd region; do
    name=$n-$form
    "$bench" --source "$n" "$form" >"$work/$name.yaml"
    rm -rf "$work/$name" "$work/$name-plain"
    /usr/bin/time -v "$rulec" -q --no-lint --location b --form "$form" -o "$work/$name" "$work/$name.yaml" \
      2>"$work/$name.time" >/dev/null || { tail -n 30 "$work/$name.time" >&2; exit 1; }
    secs=$(awk -F': ' '/Elapsed \(wall clock\)/ { n = split($2, p, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + p[i]; print s }' "$work/$name.time")
    peak=$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$work/$name.time")
    size=$(find "$work/$name" -type f -printf '%s\n' | awk '{ s += $1 } END { print int(s / 1024) }')
    plain=-
    if [ "$form" = region ]; then
      # The same root without its mmap dump: the loader reads the plain dump.
      cp -a "$work/$name" "$work/$name-plain"
      find "$work/$name-plain" -name '.rulesdump' -delete
      plain=$work/$name-plain/
    fi
    line=$("$bench" --measure "$n" "$work/$name/" "$plain") || status=1
    declare -A v=()
    read -r -a kv <<<"$line"
    for ((i = 0; i + 1 < ${#kv[@]}; i += 2)); do v[${kv[$i]}]=${kv[$((i + 1))]}; done
    pl="-"
    [ "$form" = region ] && pl="${v[load_plain_ms]} ms"
    printf '| %s | %s | %.1f s | %s | %s | %s ms | %s | %s / %s | %s / %s | %s / %s |\n' "$n" "$form" "$secs" \
      "$(kib "$peak")" "$(kib "$size")" "${v[load_ms]}" "$pl" "$(ns "${v[benign_p50_ns]}")" \
      "$(ns "${v[benign_p99_ns]}")" "$(ns "${v[attack_p50_ns]}")" "$(ns "${v[attack_p99_ns]}")" \
      "$(kib "${v[worker_private_dirty_KiB]}")" "$(kib "${v[worker_pss_KiB]}")"
    [ "${v[wrong_verdicts]:-1}" = 0 ] || { echo "scale: $name gave ${v[wrong_verdicts]:-?} unexpected verdicts" >&2; status=1; }
    rm -rf "$work/$name-plain"
  done
done
exit $status
