#!/usr/bin/env bash
# Installs what is missing, builds vrex, and runs the whole test suite three times:
# in the normal build (build/) and with AddressSanitizer and
# UndefinedBehaviorSanitizer (build-asan/), and under ThreadSanitizer
# (build-tsan/).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
# php-fpm and nginx: the PHP tests also run through them (on loopback).
bash scripts/install-server-deps.sh

# Everything below runs on a copy of the repository's files placed alone in a
# new folder, the way a user gets a clone: a test, benchmark or fuzz seed that
# reads a file outside the repository fails here, not on a user's machine.
# VREX_ALONE_DIR names the folder to use (kept afterwards); by default a new
# one under /tmp, removed at the end.
if [ -z "${VREX_TEST_IN_COPY:-}" ]; then
  if [ -n "${VREX_ALONE_DIR:-}" ]; then
    alone=$VREX_ALONE_DIR
    rm -rf "$alone" && mkdir -p "$alone"
  else
    alone=$(mktemp -d /tmp/vrex-alone.XXXXXX)
    trap 'rm -rf "$alone"' EXIT
  fi
  mkdir "$alone/vrex"
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    # Tracked and new (not ignored) files as they are in the working tree.
    git ls-files -z --cached --others --exclude-standard |
      while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
      tar --null -T - -cf - | tar -xf - -C "$alone/vrex"
  else
    tar --exclude='./build*' -cf - . | tar -xf - -C "$alone/vrex"
  fi
  [ "$(ls -A "$alone")" = vrex ] || { echo "test.sh: $alone is not empty" >&2; exit 1; }
  echo "test.sh: testing the copy in $alone/vrex"
  VREX_TEST_IN_COPY=1 bash "$alone/vrex/scripts/test.sh"
  exit 0
fi

jobs=$(nproc)

# The C and C++ sources stay as .clang-format writes them.
find . -path './build*' -prune -o -type f \( -name '*.c' -o -name '*.cpp' -o -name '*.h' \) -print0 |
  xargs -0 -r clang-format --dry-run --Werror ||
  { echo "test.sh: run clang-format -i on the files above" >&2; exit 1; }

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$jobs"
(cd build && ctest --output-on-failure -j"$jobs")

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DVREX_SANITIZE=ON -DVREX_BUILD_BENCH=OFF
cmake --build build-asan -j"$jobs"
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
   ctest --output-on-failure -j"$jobs")

# The whole suite again under ThreadSanitizer: the per-thread state (the RCE
# logger flag), the loads and reloads racing their readers, and every
# program the tests run.
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DVREX_TSAN=ON -DVREX_BUILD_BENCH=OFF
cmake --build build-tsan -j"$jobs"
(cd build-tsan && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j"$jobs")

# Debian packages: built, installed with apt, run and removed again.
bash packaging/test-debs.sh

# The PHP extension: 10,000 database reloads under load for each database
# form, each tried in a child process first (a shorter run without the trial,
# and one under valgrind; Hyperscan does not take valgrind's CPU, so that one
# uses the region form), then the PHPT suite through PHP's
# run-tests.php, against the engine and the extension of build/, on the
# command line and served by php-fpm behind nginx (on Unix sockets).
FORM=region bash php/tests/stress/reload-stress.sh build 10000
FORM=pd bash php/tests/stress/reload-stress.sh build 10000
FORM=region TRIAL=0 bash php/tests/stress/reload-stress.sh build 2000
FORM=region VALGRIND=1 bash php/tests/stress/reload-stress.sh build 300
bash php/run-tests.sh build

# The default rule pack on real applications (apps/): WordPress with MariaDB,
# DokuWiki on files and MediaWiki with SQLite from Debian's packages under
# php-fpm and nginx on loopback, each walked through without the extension
# and in block mode on both database forms, and attacked through a
# vulnerable page; the counts per application and form are printed. WordPress
# also runs the tuning round trip: log mode on the example rules, vrex-tune,
# the proposal applied, block mode on both forms of the tuned rules.
bash scripts/install-app-deps.sh
bash apps/run.sh build wordpress dokuwiki mediawiki
# php-fpm behind nginx, 8 workers: reload under load, the pool's memory and
# graceful reloads (SIGUSR2), in reduced counts (the full run: the defaults).
REQUESTS=4000 SWAPS=40 CYCLES=50 bash php/tests/stress/fpm-stress.sh build
# opcache on: an include blocked on every one of 100 requests to one worker,
# also after a new database blocks the cached file.
bash php/tests/fpm/opcache-include.sh build
# The request environment read without $_SERVER under php-fpm is what
# $_SERVER holds, for requests of every shape.
bash php/tests/fpm/request-env.sh build

# Fuzzing: every reader of outside bytes under libFuzzer with AddressSanitizer
# and UndefinedBehaviorSanitizer (clang), each target for a bounded time
# (VREX_FUZZ_SECONDS, default 30) from its committed seeds. The random seed is
# fixed (VREX_FUZZ_SEED, default 1): this stage gates a submission, so it
# replays a search that was run to the end before, rather than a new one that
# may fail the next run on an input nobody has seen; open-ended searches are
# run with fuzz/run.sh alone. See fuzz/README.md.
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVREX_FUZZ=ON \
  -DVREX_BUILD_TESTS=OFF -DVREX_BUILD_BENCH=OFF
cmake --build build-fuzz -j"$jobs" --target fuzzers
VREX_FUZZ_SEED="${VREX_FUZZ_SEED:-1}" bash fuzz/run.sh build-fuzz "${VREX_FUZZ_SECONDS:-30}"
