#!/usr/bin/env bash
# Installs the build into a scratch prefix, then builds and runs a separate
# project that finds it with find_package(Kestrix CONFIG) and pkg-config.
set -euo pipefail
build_dir=$(cd "$1" && pwd)
source_dir=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build_dir" --prefix "$work/prefix" >/dev/null
cmake -S "$source_dir/examples/consumer" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/consumer" >/dev/null
LD_LIBRARY_PATH="$work/prefix/lib:${LD_LIBRARY_PATH:-}" "$work/consumer/consumer" "$work/project.db" | grep -qx "schema version 3"
PKG_CONFIG_PATH="$work/prefix/lib/pkgconfig" pkg-config --cflags --libs kestrix | grep -q -- "-lkestrix"
test -L "$work/prefix/lib/libkestrix.so.1"
echo "installed package links and opens a database"
