#!/usr/bin/env bash
# Sets up a fresh machine, builds the library and runs the main example.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
cmake --build build -j "$(nproc)" --target brivane_example
./build/examples/brivane_example "$@"
