#!/usr/bin/env bash
# Installs what is missing, checks the formatting of the C and C++ sources,
# builds the project and runs every test through ctest: once in a normal
# build, once under address+undefined sanitizers, once under the thread
# sanitizer, and fuzzes each parser of outside input for a bounded time in a
# clang build. Each stage prints its wall time.
#   scripts/test.sh            all stages
#   scripts/test.sh --fast     the format check and the normal build only
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

fast=0
[ "${1:-}" = "--fast" ] && fast=1

bash scripts/install-deps.sh

jobs=${BRIVANTA_JOBS:-$(nproc)}
export QT_QPA_PLATFORM=offscreen
export CTEST_OUTPUT_ON_FAILURE=1

stage_start=0
begin_stage() {
  stage_start=$SECONDS
  echo "== $1"
}
end_stage() {
  echo "== $1 took $((SECONDS - stage_start)) s"
}

# Fails fast, before any build, on a source file that clang-format would change.
check_format() {
  begin_stage "format check"
  find src apps tests bench tools -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.c' \) -print0 |
    sort -z | xargs -0 clang-format --dry-run -Werror
  end_stage "format check"
}

configure_and_build() {
  local dir=$1
  shift
  echo "== configure $dir"
  cmake -S . -B "$dir" -G Ninja "$@"
  echo "== build $dir"
  cmake --build "$dir" -j "$jobs"
}

run_tests() {
  local dir=$1
  shift
  echo "== test $dir"
  ctest --test-dir "$dir" -j "$jobs" --timeout 300 "$@"
}

check_format

begin_stage build
configure_and_build build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr
run_tests build
end_stage build

# The Debian packages of that build, inspected (files, Depends, units, man
# pages, lintian).
begin_stage packages
rm -rf build/dist
(cd build && cpack -G DEB -B dist >/dev/null)
bash scripts/check-packages.sh build/dist
end_stage packages

if [ "$fast" -eq 0 ]; then
  # Benchmarks add nothing under the sanitizers; the cases labelled
  # "realtime" cannot keep real time at the sanitizers' slowdown and are left
  # out there; the normal build runs them.
  begin_stage build-asan
  configure_and_build build-asan -DCMAKE_BUILD_TYPE=Debug -DBRIVANTA_SANITIZE=ON \
    -DBRIVANTA_BUILD_BENCH=OFF
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 run_tests build-asan -LE realtime
  end_stage build-asan

  # Thread sanitizer: any report fails its test (exit code 66). Without the
  # windows: Qt is not built with the sanitizer, so the synchronisation of
  # its event queue is invisible to it and every queued call from the
  # engine's thread would be reported. The engines' side of that hand-over
  # (snapshots, posted commands) is tested here without Qt.
  begin_stage build-tsan
  configure_and_build build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRIVANTA_TSAN=ON \
    -DBRIVANTA_BUILD_BENCH=OFF -DBRIVANTA_BUILD_GUI=OFF
  TSAN_OPTIONS=second_deadlock_stack=1 run_tests build-tsan -LE realtime
  end_stage build-tsan

  # libFuzzer: only the fuzz targets, each fuzzing for 20 s (label "fuzz").
  begin_stage build-fuzz
  echo "== configure build-fuzz"
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DBRIVANTA_FUZZ=ON -DBRIVANTA_BUILD_GUI=OFF -DBRIVANTA_BUILD_BENCH=OFF
  echo "== build build-fuzz"
  cmake --build build-fuzz -j "$jobs" --target fuzz_targets
  echo "== fuzz build-fuzz"
  ctest --test-dir build-fuzz -L fuzz -j "$jobs" --timeout 120
  end_stage build-fuzz
fi
echo "== all tests passed"
