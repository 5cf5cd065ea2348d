#!/usr/bin/env bash
# Runs the PHPT suite of the extension (php/tests) through PHP's own
# run-tests.php against the engine and the extension of BUILD_DIR.
#
#   php/run-tests.sh [BUILD_DIR]      (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${1:-build}" && pwd -P)

php=$(command -v php8.2 || command -v php || true)
runtests=""
for d in "$(php-config8.2 --extension-dir 2>/dev/null || true)" "$(php-config --extension-dir 2>/dev/null || true)"; do
  [ -n "$d" ] && [ -f "$d/build/run-tests.php" ] && { runtests="$d/build/run-tests.php"; break; }
done
if [ -z "$php" ] || [ -z "$runtests" ]; then
  echo "PHP tests skipped: php or run-tests.php (php8.2-dev) is not installed"
  exit 0
fi

ext="$build/php-ext/modules/vrex.so"
[ -f "$ext" ] || { echo "the extension was not built: $ext is missing"; exit 1; }

work="$build/php-tests/run"
rm -rf "$work"
mkdir -p "$work"
cp -r php/tests "$work/tests"
: >"$work/no-php.ini"

# -n: no php.ini, so an installed php-vrex package does not load a second copy.
export LD_LIBRARY_PATH="$build/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
export TEST_PHP_EXECUTABLE="$php"
export VREX_PHPT_EXT="$ext"
export NO_INTERACTION=1
export REPORT_EXIT_STATUS=1
# The project's example rules compiled by vrex-rulec, in both forms: the
# extension must give the verdicts that vrex-check gives on them.
if [ -x "$build/bin/vrex-rulec" ] && [ -x "$build/bin/vrex-check" ] && [ -f examples/rules.yaml ]; then
  examples="$build/php-tests/examples"
  rm -rf "$examples"
  mkdir -p "$examples"
  for form in region pd; do
    "$build/bin/vrex-rulec" -q --form "$form" -o "$examples/$form" examples/*.yaml
  done
  export VREX_PHPT_EXAMPLES="$examples" VREX_PHPT_CHECK="$build/bin/vrex-check"
fi
total_passed=0
total_failed=0
total_skipped=0
status=0
# The suite runs once on a region image database and once on a compiled
# pattern database built from the same rules.
for form in region pd; do
  root="$build/php-tests/root-$form"
  bash php/tests/make-data-root.sh "$build" "$root" "$work/tests" "$form"
  echo "PHP tests on the $form database ($root)"
  set +e
  # run-tests.php starts its parallel workers without -n: with no php.ini
  # and no scan directory they do not load an installed php-vrex either
  # (whose rules would judge the workers' own unserialize of their orders).
  PHPRC="$work/no-php.ini" PHP_INI_SCAN_DIR= "$php" -n "$runtests" -n -q --show-diff -j"$(nproc)" \
    -d extension="$ext" -d vrex.data_root="$root" -d error_log="$work/php-errors.log" \
    "$work/tests" | tee "$work/output-$form.txt"
  rc=${PIPESTATUS[0]}
  set -e
  [ "$rc" -eq 0 ] || status=$rc
  n=$(sed -n 's/^Tests passed *: *\([0-9]*\).*/\1/p' "$work/output-$form.txt")
  total_passed=$((total_passed + ${n:-0}))
  n=$(sed -n 's/^Tests failed *: *\([0-9]*\).*/\1/p' "$work/output-$form.txt")
  total_failed=$((total_failed + ${n:-0}))
  n=$(sed -n 's/^Tests skipped *: *\([0-9]*\).*/\1/p' "$work/output-$form.txt")
  total_skipped=$((total_skipped + ${n:-0}))
done
# Something went wrong that run-tests.php did not count as a failed test.
[ "$status" -eq 0 ] || [ "$total_failed" -gt 0 ] || total_failed=1
echo "phpt (CLI): $total_passed passed, $total_failed failed, $total_skipped skipped"

# The same cases served by php-fpm behind nginx (scripts/fpm/fpm.sh), with
# opcache on, on both database forms. VREX_PHPT_FPM=0 leaves this out.
# nginx listens on Unix sockets in the run directories, or on 127.0.0.1 at
# VREX_FPM_PORT and the port after it when that is set.
fpm_status=0
if [ "${VREX_PHPT_FPM:-1}" = 0 ]; then
  echo "phpt (php-fpm): left out (VREX_PHPT_FPM=0)"
elif ! command -v php-fpm8.2 >/dev/null && [ ! -x /usr/sbin/php-fpm8.2 ] || ! command -v nginx >/dev/null && [ ! -x /usr/sbin/nginx ]; then
  echo "phpt (php-fpm): skipped: php8.2-fpm or nginx is not installed (scripts/install-server-deps.sh)"
else
  for form in region pd; do
    fw="$build/php-tests/fpm-$form"
    rm -rf "$fw"
    mkdir -p "$fw/run"
    cp -r php/tests "$fw/tests"
    bash php/tests/make-data-root.sh "$build" "$fw/root" "$fw/tests" "$form"
    echo "PHP tests through php-fpm + nginx on the $form database ($fw/root)"
    "$php" -n php/tests/fpm/phpt-fpm.php scripts/fpm/fpm.sh "$fw/tests" "$fw/root" "$fw/run" \
      "${VREX_FPM_PORT:-unix}" "$ext" || fpm_status=1
  done
fi
[ "$status" -eq 0 ] || exit "$status"
exit "$fpm_status"
