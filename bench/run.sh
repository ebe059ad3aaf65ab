#!/usr/bin/env bash
# Builds the library and the benchmarks in release mode, then runs every case
# and prints the table followed by the notes (statement checks, query plans,
# ratios against the limits). Arguments go to the benchmark program, for
# example --benchmark_filter=BinPass or --benchmark_format=json.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${KESTRIX_BENCH_BUILD_DIR:-$root/build-release}"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKESTRIX_BUILD_BENCHMARKS=ON >/dev/null
cmake --build "$build" --target kestrix_bench -j"$(nproc)" >/dev/null
exec "$build/bench/kestrix_bench" "$@"
