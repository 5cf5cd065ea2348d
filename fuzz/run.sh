#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for a bounded time.
#
#   fuzz/run.sh BUILD_DIR [SECONDS] [TARGET...]
#
# BUILD_DIR is a build made with -DVREX_FUZZ=ON (CC=clang CXX=clang++);
# SECONDS (default 30) is the time given to each target; TARGET names
# (config, call_path, ...) restrict the run. Each target starts from its
# committed seeds (fuzz/corpus/NAME) and the inputs of fixed crashes
# (fuzz/regressions/NAME) and grows a working corpus in
# BUILD_DIR/fuzz-work/NAME, which later runs reuse. Crash inputs land in
# BUILD_DIR/fuzz-artifacts/NAME/. Targets run side by side, at most half as
# many at once as there are processors. The result is non-zero when any
# target found a crash, a leak or a timeout. VREX_FUZZ_SEED, when set,
# fixes libFuzzer's random seed, so that a run retraces the mutations of an
# earlier run with that seed (as far as its time allows).
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:?usage: fuzz/run.sh BUILD_DIR [SECONDS] [TARGET...]}" && pwd)"
seconds="${2:-30}"
shift $(( $# >= 2 ? 2 : $# ))

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for exe in "$build"/fuzz/fuzz_*; do
    [ -x "$exe" ] && targets+=("$(basename "$exe" | sed 's/^fuzz_//')")
  done
fi
if [ ${#targets[@]} -eq 0 ]; then
  echo "no fuzz targets in $build/fuzz" >&2
  exit 1
fi

run_one() {
  local name="$1" build="$2" seconds="$3" here="$4"
  local exe="$build/fuzz/fuzz_$name"
  local work="$build/fuzz-work/$name" art="$build/fuzz-artifacts/$name"
  local log="$build/fuzz-logs/$name.log"
  mkdir -p "$work" "$art" "$(dirname "$log")"
  local seeds=()
  [ -d "$here/corpus/$name" ] && seeds+=("$here/corpus/$name")
  [ -d "$here/regressions/$name" ] && seeds+=("$here/regressions/$name")
  local dict=()
  [ -f "$here/dict/$name.dict" ] && dict=(-dict="$here/dict/$name.dict")
  [ -n "${VREX_FUZZ_SEED:-}" ] && dict+=(-seed="$VREX_FUZZ_SEED")
  local TIMEFORMAT='%3U %3S' t rc
  t=$( { time "$exe" "$work" "${seeds[@]}" "${dict[@]}" \
            -max_total_time="$seconds" -timeout=25 -rss_limit_mb=4096 \
            -print_final_stats=1 -artifact_prefix="$art/" >"$log" 2>&1; \
            echo "rc=$?" >>"$log"; } 2>&1 )
  rc=$(sed -n 's/^rc=//p' "$log" | tail -1)
  local execs cov
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1)
  read -r user sys <<<"$t"
  local status=ok
  [ "$rc" = 0 ] || status="FAILED (exit $rc, see $log)"
  printf '%-14s %10s runs  %-10s cpu %8.1f s  %s\n' "$name" "${execs:-?}" "${cov:-}" \
    "$(awk -v u="$user" -v s="$sys" 'BEGIN { print u + s }')" "$status"
  # A failure shows its report here as well: a CI run keeps only its output.
  if [ "$rc" != 0 ]; then
    grep -E -A40 '^==[0-9]+==ERROR|^SUMMARY|Test unit written|ALARM|out-of-memory' "$log" | head -60 | sed 's/^/    /'
  fi
  [ "$rc" = 0 ]
}
export -f run_one

jobs=$(( $(nproc) / 2 ))
[ "$jobs" -ge 1 ] || jobs=1
printf '%s\n' "${targets[@]}" |
  xargs -P "$jobs" -I{} bash -c 'run_one "$@"' _ {} "$build" "$seconds" "$here"
