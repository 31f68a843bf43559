#!/usr/bin/env bash
# Installs the built library into a scratch prefix, then builds and runs a consumer against it,
# once through find_package(brivane) and once through pkg-config.
set -euo pipefail
cmake="$1"; build="$2"; consumer="$3"; work="$4"
rm -rf "$work"
mkdir -p "$work"
"$cmake" --install "$build" --prefix "$work/prefix" > "$work/install.log"
"$cmake" -S "$consumer" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$work/prefix" > "$work/configure.log"
"$cmake" --build "$work/consumer" > "$work/build.log"
"$work/consumer/consumer"
pc_dir=$(dirname "$(find "$work/prefix" -name brivane.pc | head -n 1)")
flags=$(PKG_CONFIG_PATH="$pc_dir" pkg-config --cflags --libs brivane)
libdir=$(PKG_CONFIG_PATH="$pc_dir" pkg-config --variable=libdir brivane)
cc "$consumer/consumer.c" $flags -o "$work/consumer_pc"
LD_LIBRARY_PATH="$libdir" "$work/consumer_pc"
