#!/usr/bin/env bash
# Installs the built library into a scratch prefix, then builds and runs a consumer against it,
# once through find_package(brivane) and once through pkg-config, the way the README says: the
# pkg-config build once with an rpath to the installed libdir and once run with LD_LIBRARY_PATH.
# Each run must print the version it was built with.
#   run_install_test.sh <cmake> <build dir> <consumer source dir> <scratch dir> <expected version>
set -euo pipefail
cmake="$1"; build="$2"; consumer="$3"; work="$4"; version="$5"
rm -rf "$work"
mkdir -p "$work"

run() {
  local what="$1"; shift
  local output
  if ! output=$("$@"); then
    echo "install test: the $what consumer failed" >&2
    exit 1
  fi
  if [ "$output" != "$version" ]; then
    echo "install test: the $what consumer printed '$output', expected '$version'" >&2
    exit 1
  fi
  echo "install test: $what consumer: $output"
}

# No library path from the caller: each consumer finds the installed library on its own.
unset LD_LIBRARY_PATH

"$cmake" --install "$build" --prefix "$work/prefix" > "$work/install.log"
"$cmake" -S "$consumer" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$work/prefix" > "$work/configure.log"
"$cmake" --build "$work/consumer" > "$work/build.log"
run "find_package" "$work/consumer/consumer"

pc_dir=$(dirname "$(find "$work/prefix" -name brivane.pc | head -n 1)")
export PKG_CONFIG_PATH="$pc_dir"
flags=$(pkg-config --cflags --libs brivane)
libdir=$(pkg-config --variable=libdir brivane)
cc "$consumer/consumer.c" $flags -Wl,-rpath,"$libdir" -o "$work/consumer_pc_rpath"
run "pkg-config (rpath)" "$work/consumer_pc_rpath"
cc "$consumer/consumer.c" $flags -o "$work/consumer_pc"
run "pkg-config (LD_LIBRARY_PATH)" env LD_LIBRARY_PATH="$libdir" "$work/consumer_pc"
