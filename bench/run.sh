#!/usr/bin/env bash
# Builds the library and the benchmarks in release mode, then runs every case
# and prints the table followed by the notes (statement checks, query plans,
# ratios against the limits).
#   bench/run.sh [BUILD_DIR] [benchmark options...]
# BUILD_DIR defaults to build-release at the top of the tree; the options go
# to the benchmark program, e.g. --benchmark_filter=BinPass.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build-release"
if [ $# -gt 0 ] && [ "${1#-}" = "$1" ]; then
  build="$1"
  shift
fi
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKESTRIX_BUILD_BENCHMARKS=ON >/dev/null
cmake --build "$build" --target kestrix_bench -j"$(nproc)" >/dev/null
exec "$build/bench/kestrix_bench" "$@"
