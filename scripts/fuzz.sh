#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time over its seed corpus.
#   scripts/fuzz.sh [seconds per target]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh test
seconds="${1:-30}"
build=build-fuzz
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DBRIVANE_BUILD_FUZZ=ON -DBRIVANE_BUILD_TESTS=OFF -DBRIVANE_BUILD_BENCH=OFF -DBRIVANE_BUILD_EXAMPLES=OFF \
  | { grep -- '-- Brivane:' || true; }  # says why, if the fuzz targets cannot be built
cmake --build "$build" -j "$(nproc)" --target brivane_fuzz_targets
shopt -s nullglob
targets=(fuzz/fuzz_*.cpp)
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz: no targets"
  exit 0
fi
export ASAN_OPTIONS=detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
pids=()
for source in "${targets[@]}"; do
  name=$(basename "$source" .cpp)
  corpus="fuzz/corpus/${name#fuzz_}"
  work="$build/corpus/${name#fuzz_}"
  mkdir -p "$work" "$corpus"
  # New inputs go to the scratch corpus; the committed seeds are only read.
  "$build/fuzz/$name" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$build/$name-" \
    "$work" "$corpus" > "$build/$name.log" 2>&1 &
  pids+=("$!:$name")
done
status=0
for entry in "${pids[@]}"; do
  pid=${entry%%:*}; name=${entry#*:}
  if wait "$pid"; then
    echo "fuzz: $name clean ($(grep -E 'stat::number_of_executed_units' "$build/$name.log" | awk '{print $2}') runs)"
  else
    echo "fuzz: $name FAILED"; tail -n 60 "$build/$name.log"; status=1
  fi
done
exit $status
