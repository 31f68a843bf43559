#!/usr/bin/env bash
# Sets up a fresh machine with what the library and the example need, builds them and runs the
# main example. Tests, benchmarks and fuzz targets are left out, so their dependencies are not
# needed.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh example
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DBRIVANE_BUILD_EXAMPLES=ON -DBRIVANE_BUILD_TESTS=OFF -DBRIVANE_BUILD_BENCH=OFF -DBRIVANE_BUILD_FUZZ=OFF > /dev/null
cmake --build build -j "$(nproc)" --target brivane_example
./build/examples/brivane_example "$@"
