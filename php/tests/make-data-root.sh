#!/usr/bin/env bash
# Builds the data root of the PHPT suite:
#   ROOT/            the database compiled from php/tests/rules/phpt.rules,
#                    the rules whitelist and the lock file;
#   ROOT/alt/        the database compiled from php/tests/rules/alt.rules
#                    (the reload test installs it over the first one).
#
#   make-data-root.sh BUILD_DIR ROOT TESTS_DIR
#
# TESTS_DIR is where run-tests.php runs the tests: the whitelist names the
# scripts it makes there.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd -P)
build=$(cd "${1:?usage: make-data-root.sh BUILD_DIR ROOT TESTS_DIR}" && pwd -P)
root=${2:?}
tests=${3:?}
mkdir -p "$tests"
tests=$(cd "$tests" && pwd -P)

rulec="$build/bin/vrex-rulec"
[ -x "$rulec" ] || { echo "make-data-root: $rulec is not built; cannot make the PHPT database"; exit 1; }

rm -rf "$root"
mkdir -p "$root/alt"
: >"$root/.vrex-lock"
: >"$root/alt/.vrex-lock"
"$rulec" -o "$root" "$here/rules/phpt.rules"
"$rulec" -o "$root/alt" "$here/rules/alt.rules"

# Rules whitelist, version 4: u32 version, then per script u16 name length
# (with its NUL), the name, u8 count and the u32 rule ids.
php -n -r '
  [$_, $out, $tests] = $argv;
  $entries = ["$tests/whitelisted.php" => [1003]];
  $data = pack("V", 4);
  foreach ($entries as $name => $ids) {
      $data .= pack("v", strlen($name) + 1) . $name . "\0" . pack("C", count($ids));
      foreach ($ids as $id) $data .= pack("V", $id);
  }
  file_put_contents("$out/rules_whitelist", $data);
' "$root" "$tests"
