#!/usr/bin/env bash
# Sets up a fresh machine, builds everything and runs every test.
#   scripts/test.sh             normal build in build/
#   scripts/test.sh --sanitize  AddressSanitizer + UndefinedBehaviorSanitizer build (clang) in build-asan/
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh test

jobs=$(nproc)
# Everything is asked for by name: build/ may hold the example's configuration, and a test
# dependency that has gone missing must stop the run rather than drop tests.
options=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRIVANE_BUILD_TESTS=ON -DBRIVANE_BUILD_EXAMPLES=ON
  -DCMAKE_REQUIRE_FIND_PACKAGE_GTest=ON)
if [ "${1:-}" = "--sanitize" ]; then
  build=build-asan
  # The fuzz targets are built and run by scripts/fuzz.sh.
  cmake -S . -B "$build" "${options[@]}" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DBRIVANE_SANITIZE=ON -DBRIVANE_BUILD_BENCH=OFF -DBRIVANE_BUILD_FUZZ=OFF > /dev/null
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
else
  build=build
  cmake -S . -B "$build" "${options[@]}" -DBRIVANE_BUILD_BENCH=ON -DCMAKE_REQUIRE_FIND_PACKAGE_benchmark=ON > /dev/null
fi
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 600
