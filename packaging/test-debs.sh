#!/usr/bin/env bash
# Builds the Debian packages, installs them with apt, runs vrex-dict and the
# PHP extension from them, and purges them again. Needs root; skipped when
# one of the packages is installed already (it is not ours to remove).
set -euo pipefail
cd "$(dirname "$0")/.."
pkgs=(libvrex1 libvrex-dev vrex-tools php-vrex)
if [ "$(id -u)" != 0 ]; then
  echo "package test skipped: installing packages needs root"
  exit 0
fi
for p in "${pkgs[@]}"; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    echo "package test skipped: $p is installed already"
    exit 0
  fi
done

build=build-deb
bash packaging/build-debs.sh "$build"
debs=("$build"/debs/*.deb)
[ ${#debs[@]} -eq ${#pkgs[@]} ] || { echo "expected ${#pkgs[@]} packages, got: ${debs[*]}"; exit 1; }

data=/usr/share/vrex-php-opts
cleanup() {
  rm -rf "$data/.rules" "$data/.rulesdump" "$data/.rules.v2" "$data/rules_whitelist" "$data/sigs" \
         "$data/phpkestrel.compiled.rules" 2>/dev/null || true
  DEBIAN_FRONTEND=noninteractive apt-get purge -y "${pkgs[@]}" >/dev/null 2>&1 || true
}
trap cleanup EXIT

export DEBIAN_FRONTEND=noninteractive
apt-get install -y --no-install-recommends "${debs[@]/#/./}" >"$build/apt-install.log" 2>&1 ||
  { cat "$build/apt-install.log"; exit 1; }
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Package} ${Version} ${Status}\n' "$p"
done

fail() { echo "package test: $*"; exit 1; }
[ -e /usr/lib/x86_64-linux-gnu/libvrex.so.1 ] || fail "libvrex.so.1 missing"
[ -e "$data/.vrex-lock" ] || fail "the lock file is missing"
for tool in vrex-dict vrex-check vrex-rulec vrex-tune; do
  if [ -e "build-deb/bin/$tool" ]; then
    command -v "$tool" >/dev/null || fail "$tool is not installed"
    [ -e "/usr/share/man/man1/$tool.1.gz" ] || fail "the man page of $tool is missing"
  fi
done

# Without a database the tool reports it and exits 0.
out=$(vrex-dict 2>&1) || fail "vrex-dict failed without a database"
[ "$out" = "Error: reading of binary file" ] || fail "vrex-dict without a database said: $out"
grep -qx vrex <<<"$(php -m)" || fail "php does not load the extension"

# With the PHPT database installed into the data root.
root=$(mktemp -d)
bash php/tests/make-data-root.sh "$build" "$root/db" "$root/tests" >/dev/null
(cd "$root/db" && find . -maxdepth 3 \( -name alt -prune \) -o -type f ! -name .vrex-lock -print |
   while read -r f; do mkdir -p "$data/$(dirname "$f")"; cp "$f" "$data/$f"; done)
rm -rf "$root"
vrex-dict -f | sed -n 1,3p
grep -q 'system' <<<"$(vrex-dict -f)" || fail "vrex-dict -f does not list system"
out=$(php -r 'try { system("echo a; echo b"); } catch (Error $e) { echo $e->getMessage(); }' 2>/dev/null)
echo "php: $out"
[[ "$out" == "vrex: system() blocked by rule 1003"* ]] || fail "the installed extension did not block"
out=$(php -r 'system("echo benign");' 2>/dev/null)
[ "$out" = "benign" ] || fail "a benign call did not run: $out"

# The installed compiler and checker on the example rules.
if command -v vrex-rulec >/dev/null && command -v vrex-check >/dev/null && [ -f examples/rules.yaml ]; then
  ex=$(mktemp -d)
  vrex-rulec -q -o "$ex/root" examples/*.yaml || fail "vrex-rulec failed on the examples"
  set +e
  out=$(vrex-check --root "$ex/root" system 'ls; id')
  rc=$?
  set -e
  rm -rf "$ex"
  echo "vrex-check: $out"
  [ "$rc" -eq 1 ] || fail "vrex-check did not report a match (exit $rc)"
fi

cleanup
trap - EXIT
for f in /usr/lib/x86_64-linux-gnu/libvrex.so.1 /usr/lib/php/20220829/vrex.so /usr/bin/vrex-dict \
         /usr/bin/vrex-check /usr/bin/vrex-rulec /usr/share/man/man1/vrex-dict.1.gz \
         /etc/php/8.2/cli/conf.d/30-vrex.ini /etc/php/8.2/mods-available/vrex.ini /usr/include/vrex.h; do
  [ ! -e "$f" ] || fail "$f is left after purge"
done
! grep -qx vrex <<<"$(php -m)" || fail "php still loads the extension after purge"
echo "package test: install, vrex-dict, the PHP extension and purge all work"
