#!/usr/bin/env bash
# What a hooked call costs from PHP: the command line PHP (no opcache) makes
# N calls (default 100000) of each kind below, without the extension, with
# the compiled pattern database and with the region database of the example
# rules (examples/), ROUNDS times each (default 5), the three interleaved.
# Prints the median time per call of each, and the overhead as ns and as a
# ratio to the bare call.
#
#   [RULES="SOURCE..."] bench/php/call-cost.sh [--callgrind] [BUILD_DIR [N [ROUNDS]]]
#
# --callgrind counts instructions instead (valgrind): each call kind runs
# 500 and 1500 times under callgrind, and the difference over 1000 is the
# instructions of one call, start-up and loop excluded. Use it on a busy
# machine, where times are noise.
#
# Calls: fopen(small file, 'r') + fclose, file_get_contents of it, include
# of a small PHP file, base64_decode of a short text (a function the
# dictionary hooks and no rule names), unserialize of a WordPress
# rewrite_rules option (bench/php/rewrite-rules.php).
set -euo pipefail
cd "$(dirname "$0")/../.."
callgrind=0
if [ "${1:-}" = --callgrind ]; then callgrind=1; shift; fi
build=$(cd "${1:-build}" && pwd -P)
n=${2:-100000}
rounds=${3:-5}
ext="$build/php-ext/modules/vrex.so"
rulec="$build/bin/vrex-rulec"
for f in "$ext" "$rulec"; do
  [ -e "$f" ] || { echo "call-cost: $f is not built" >&2; exit 2; }
done
# Not under /tmp: the example rules block includes from temporary folders.
work=$(mktemp -d "$build/call-cost.XXXXXX")
trap 'rm -rf "$work"' EXIT
# Under valgrind the pattern database's Hyperscan code must not need CPU
# features valgrind lacks (AVX-512): it is made for any x86-64 then.
target=host
[ "$callgrind" = 1 ] && target=generic
# RULES: other rules sources (default the example rules); a compiler from
# before rule tests takes them without --no-tests.
read -r -a rules <<<"${RULES:-examples/dictionary.yaml examples/rules.yaml}"
no_tests=()
"$rulec" --help 2>&1 | grep -q -- --no-tests && no_tests=(--no-tests)
for form in region pd; do
  "$rulec" -q "${no_tests[@]}" --form "$form" --hs-target "$target" --markers -o "$work/$form" \
    "${rules[@]}"
done
echo 'hello' >"$work/small.txt"
echo '<?php $x = 1;' >"$work/inc.php"
cat >"$work/bench.php" <<PHP
<?php
require '$PWD/bench/php/rewrite-rules.php';
\$kind = \$argv[1];
\$n = (int)(\$argv[2] ?? $n);
\$small = '$work/small.txt';
\$inc = '$work/inc.php';
\$b64 = base64_encode('a short text to decode');
\$rules = vrex_bench_rewrite_rules();
\$calls = [
    'fopen' => function () use (\$small) { fclose(fopen(\$small, 'r')); },
    'file_get_contents' => function () use (\$small) { file_get_contents(\$small); },
    'include' => function () use (\$inc) { include \$inc; },
    'base64_decode' => function () use (\$b64) { base64_decode(\$b64); },
    'unserialize' => function () use (\$rules) { unserialize(\$rules); },
    'noop' => function () {},
];
\$f = \$calls[\$kind];
if (\$n < 0) exit; // start-up only
for (\$i = 0; \$i < 1000; \$i++) \$f();
\$t = hrtime(true);
for (\$i = 0; \$i < \$n; \$i++) \$f();
\$per = (hrtime(true) - \$t) / \$n;
// The loop and the closure call alone, to subtract.
\$g = function () {};
\$t = hrtime(true);
for (\$i = 0; \$i < \$n; \$i++) \$g();
printf("%.1f\n", \$per - (hrtime(true) - \$t) / \$n);
PHP
export LD_LIBRARY_PATH="$build/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
kinds=(fopen file_get_contents include base64_decode unserialize)
configs=(bare pd region)
run() {  # config kind
  case "$1" in
    bare) php -n "$work/bench.php" "$2" ;;
    *) php -n -d "extension=$ext" -d "vrex.data_root=$work/$1/" "$work/bench.php" "$2" ;;
  esac
}
if [ "$callgrind" = 1 ]; then
  command -v valgrind >/dev/null || { echo "call-cost: valgrind is missing" >&2; exit 2; }
  irs() {  # config kind n: instructions of the whole run
    local out="$work/cg.out"
    case "$1" in
      bare) valgrind --tool=callgrind --callgrind-out-file="$out" php -n "$work/bench.php" "$2" "$3" ;;
      *) valgrind --tool=callgrind --callgrind-out-file="$out" php -n -d "extension=$ext" \
           -d "vrex.data_root=$work/$1/" "$work/bench.php" "$2" "$3" ;;
    esac >/dev/null 2>"$work/cg.log"
    sed -n 's/^==[0-9]*== Collected : //p; s/^==[0-9]*== I *refs: *//p' "$work/cg.log" | tr -d , | head -1
  }
  echo "hooked calls from PHP (CLI, no opcache), example rules, instructions per call (callgrind):"
  printf '| call | bare | + pattern database | + region database |\n|---|---|---|---|\n'
  per_call() {  # config kind: instructions of 1000 runs of the loop body
    local a b; a=$(irs "$1" "$2" 500); b=$(irs "$1" "$2" 1500); echo $((b - a))
  }
  declare -A noop
  for c in "${configs[@]}"; do noop[$c]=$(per_call "$c" noop); done
  for k in "${kinds[@]}"; do
    row=()
    # The loop body minus an empty one: the call alone.
    for c in "${configs[@]}"; do row+=($(( ($(per_call "$c" "$k") - ${noop[$c]}) / 1000 ))); done
    awk -v k="$k" -v b="${row[0]}" -v p="${row[1]}" -v g="${row[2]}" 'BEGIN {
      printf "| %s | %d | %+d (x%.2f) | %+d (x%.2f) |\n", k, b, p - b, p / b, g - b, g / b }'
  done
  exit 0
fi
declare -A times
for ((r = 0; r < rounds; r++)); do
  for k in "${kinds[@]}"; do
    for c in "${configs[@]}"; do times[$k.$c]+="$(run "$c" "$k") "; done
  done
done
median() { printf '%s\n' $1 | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
echo "hooked calls from PHP (CLI, no opcache), example rules, $n calls x $rounds rounds interleaved, medians:"
printf '| call | bare | + pattern database | + region database |\n|---|---|---|---|\n'
for k in "${kinds[@]}"; do
  b=$(median "${times[$k.bare]}")
  p=$(median "${times[$k.pd]}")
  g=$(median "${times[$k.region]}")
  awk -v k="$k" -v b="$b" -v p="$p" -v g="$g" 'BEGIN {
    printf "| %s | %.0f ns | %+.0f ns (x%.2f) | %+.0f ns (x%.2f) |\n", k, b, p - b, p / b, g - b, g / b }'
done
