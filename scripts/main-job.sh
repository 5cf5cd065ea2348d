#!/usr/bin/env bash
# The main job. On a fresh Debian 12 machine, as root: installs the Debian
# packages that are missing, builds vrex, compiles the example rules
# (examples/) into data roots under build/ (the region image, and the compiled
# pattern database), prints the dictionary tool's three listings for the
# region image and the check tool's verdicts on the example calls for both.
#
#   bash scripts/main-job.sh [--build-dir DIR] [--no-build]
#
# --no-build uses an existing build in DIR (default build/) as it is.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build
do_build=1
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) build=$2; shift 2 ;;
    --no-build) do_build=0; shift ;;
    *) echo "usage: bash scripts/main-job.sh [--build-dir DIR] [--no-build]" >&2; exit 2 ;;
  esac
done

if [ "$do_build" = 1 ]; then
  bash scripts/install-deps.sh
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
  cmake --build "$build" -j"$(nproc)"
fi

bin="$build/bin"
region_root="$build/example-root"
pd_root="$build/example-root-pd"
sources=(examples/dictionary.yaml examples/rules.yaml)

"$bin/vrex-rulec" --markers -o "$region_root" "${sources[@]}"
"$bin/vrex-rulec" --form pd --markers -o "$pd_root" "${sources[@]}"

echo
echo "== Function mnemonics: vrex-dict ($region_root)"
VREX_DATA_ROOT="$region_root" "$bin/vrex-dict"
echo
echo "== Function names: vrex-dict -f"
VREX_DATA_ROOT="$region_root" "$bin/vrex-dict" -f
echo
echo "== Enabled rule groups: vrex-dict -g"
VREX_DATA_ROOT="$region_root" "$bin/vrex-dict" -g

# vrex-check exits 1 when some call matched a rule: that is the expected
# outcome here, not a failure.
check() {
  local status=0
  VREX_DATA_ROOT="$1" "$bin/vrex-check" --batch examples/calls.jsonl || status=$?
  [ "$status" -le 1 ]
}
echo
echo "== Verdicts on examples/calls.jsonl, region image ($region_root)"
check "$region_root"
echo
echo "== Verdicts on examples/calls.jsonl, compiled pattern database ($pd_root)"
check "$pd_root"
