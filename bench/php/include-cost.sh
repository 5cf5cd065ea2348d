#!/usr/bin/env bash
# Cost of judging every include: the command line PHP with opcache on
# includes a small cached file N times (default 200000), with the extension
# (the PHPT database) and without, interleaved, ROUNDS times each (default
# 5). Prints the median time per include of each and their ratio.
#
#   [FORM=region|pd] bench/php/include-cost.sh [BUILD_DIR [N [ROUNDS]]]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=$(cd "${1:-build}" && pwd -P)
n=${2:-200000}
rounds=${3:-5}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
bash php/tests/make-data-root.sh "$build" "$work/root" "$work/tests" "${FORM:-region}" >/dev/null
echo '<?php $x = 1;' >"$work/inc.php"
touch -d '-1 minute' "$work/inc.php"
cat >"$work/bench.php" <<PHP
<?php
\$n = $n;
include '$work/inc.php';
\$t = hrtime(true);
for (\$i = 0; \$i < \$n; \$i++) include '$work/inc.php';
printf("%.1f\n", (hrtime(true) - \$t) / \$n);
PHP
export LD_LIBRARY_PATH="$build/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
common=(-n -d zend_extension=opcache.so -d opcache.enable_cli=1 -d opcache.file_update_protection=0)
with=(-d "extension=$build/php-ext/modules/vrex.so" -d "vrex.data_root=$work/root/")
a=() b=()
for ((r = 0; r < rounds; r++)); do
  a+=("$(php "${common[@]}" "$work/bench.php")")
  b+=("$(php "${common[@]}" "${with[@]}" "$work/bench.php")")
done
median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
ma=$(median "${a[@]}")
mb=$(median "${b[@]}")
echo "include of a cached file, opcache on, ${FORM:-region} database, $n includes x $rounds rounds interleaved:"
echo "  without vrex: $ma ns per include (${a[*]})"
echo "  with vrex:    $mb ns per include (${b[*]})"
awk -v a="$ma" -v b="$mb" 'BEGIN { printf "  ratio with/without: %.2f, %.0f ns more per include\n", b / a, b - a }'
