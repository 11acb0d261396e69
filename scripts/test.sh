#!/usr/bin/env bash
# Installs what is missing, builds the project and runs every test through
# ctest: once in a normal build, once under address+undefined sanitizers, and
# fuzzes each parser of outside input for a bounded time in a clang build.
#   scripts/test.sh            all three
#   scripts/test.sh --fast     the normal build only
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

fast=0
[ "${1:-}" = "--fast" ] && fast=1

bash scripts/install-deps.sh

jobs=${BRIVANTA_JOBS:-$(nproc)}
export QT_QPA_PLATFORM=offscreen
export CTEST_OUTPUT_ON_FAILURE=1

# run_build DIR "CTEST ARGS" CMAKE ARGS...
run_build() {
  local dir=$1
  local select=$2
  shift 2
  echo "== configure $dir"
  cmake -S . -B "$dir" -G Ninja "$@"
  echo "== build $dir"
  cmake --build "$dir" -j "$jobs"
  echo "== test $dir"
  # shellcheck disable=SC2086
  ctest --test-dir "$dir" -j "$jobs" --timeout 300 $select
}

run_build build "" -DCMAKE_BUILD_TYPE=RelWithDebInfo
if [ "$fast" -eq 0 ]; then
  # Benchmarks add nothing under the sanitizers, and the slowed build cannot
  # keep real time for the long real-time tests (label "realtime").
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    run_build build-asan "-LE realtime" -DCMAKE_BUILD_TYPE=Debug -DBRIVANTA_SANITIZE=ON -DBRIVANTA_BUILD_BENCH=OFF
  # libFuzzer: only the fuzz targets, each fuzzing for 20 s (label "fuzz").
  echo "== configure build-fuzz"
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DBRIVANTA_FUZZ=ON -DBRIVANTA_BUILD_GUI=OFF -DBRIVANTA_BUILD_BENCH=OFF
  echo "== build build-fuzz"
  cmake --build build-fuzz -j "$jobs" --target fuzz_targets
  echo "== fuzz build-fuzz"
  ctest --test-dir build-fuzz -L fuzz -j "$jobs" --timeout 120
fi
echo "== all tests passed"
