#!/usr/bin/env bash
# Installs what is missing, builds vrex, and runs the whole test suite twice:
# in the normal build (build/) and with AddressSanitizer and
# UndefinedBehaviorSanitizer (build-asan/); then the thread tests under
# ThreadSanitizer (build-tsan/).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs=$(nproc)

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$jobs"
(cd build && ctest --output-on-failure -j"$jobs")

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DVREX_SANITIZE=ON -DVREX_BUILD_BENCH=OFF
cmake --build build-asan -j"$jobs"
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
   ctest --output-on-failure -j"$jobs")

# The per-thread state (the RCE logger flag) under ThreadSanitizer: only the
# context test program is built and only its thread tests are run.
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DVREX_TSAN=ON -DVREX_BUILD_BENCH=OFF
cmake --build build-tsan -j"$jobs" --target test_engine_context
TSAN_OPTIONS=halt_on_error=1 build-tsan/tests/test_engine_context --gtest_filter='RceLoggerFlag.*'

# Debian packages: built, installed with apt, run and removed again.
bash packaging/test-debs.sh

# The PHP extension: 10,000 database reloads under load for each database
# form, each tried in a child process first (a shorter run without the trial,
# and one under valgrind; Hyperscan does not take valgrind's CPU, so that one
# uses the region form), then the PHPT suite through PHP's
# run-tests.php, against the engine and the extension of build/.
FORM=region bash php/tests/stress/reload-stress.sh build 10000
FORM=pd bash php/tests/stress/reload-stress.sh build 10000
FORM=region TRIAL=0 bash php/tests/stress/reload-stress.sh build 2000
FORM=region VALGRIND=1 bash php/tests/stress/reload-stress.sh build 300
bash php/run-tests.sh build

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
