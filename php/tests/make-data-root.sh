#!/usr/bin/env bash
# Builds the data root of the PHPT suite:
#   ROOT/            the database built from php/tests/rules/phpt.rules,
#                    the rules whitelist and the lock file;
#   ROOT/alt/        the database built from php/tests/rules/alt.rules
#                    (the reload test installs it over the first one);
#   ROOT/judge/      the database built from php/tests/rules/judge.rules, on
#                    which the parameter check changes verdicts.
#
#   make-data-root.sh BUILD_DIR ROOT TESTS_DIR [region|pd]
#
# The last argument chooses the form of the databases (default region).
# TESTS_DIR is where run-tests.php runs the tests: the whitelist names the
# scripts it makes there.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd -P)
build=$(cd "${1:?usage: make-data-root.sh BUILD_DIR ROOT TESTS_DIR}" && pwd -P)
root=${2:?}
tests=${3:?}
form=${4:-region}
case "$form" in
  region) pd_flag=() ;;
  pd) pd_flag=(--pd) ;;
  *) echo "make-data-root: the form is region or pd, not $form"; exit 1 ;;
esac
mkdir -p "$tests"
tests=$(cd "$tests" && pwd -P)

builder="$build/php-tests/vrex-phpt-db"
[ -x "$builder" ] || { echo "make-data-root: $builder is not built"; exit 1; }

rm -rf "$root"
mkdir -p "$root"
"$builder" "${pd_flag[@]}" "$here/rules/phpt.rules" "$root" "$tests/whitelisted.php=1003" \
  "$tests/whitelist_request.php=1003" "$tests/data/whitelisted-lib.inc=1003" \
  "caller:$tests/data/caller-lib.inc=1003"
"$builder" "${pd_flag[@]}" "$here/rules/alt.rules" "$root/alt"
"$builder" "${pd_flag[@]}" "$here/rules/judge.rules" "$root/judge"
