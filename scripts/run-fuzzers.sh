#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer in build-fuzz, then runs every target at once
# for a bounded time, starting from its corpus in fuzz/corpus/<target>/ (new
# inputs go to build-fuzz/corpus/, the tree's corpus is only read).
#   KESTRIX_FUZZ_SECONDS   time per target (default 20)
# A failing input is kept as build-fuzz/artifacts/<target>-crash-*; replay it
# with build-fuzz/fuzz/<target> <file>.
set -euo pipefail
source "$(dirname "$0")/common.sh"
use_sanitizer_runtime
seconds=${KESTRIX_FUZZ_SECONDS:-20}
build=build-fuzz

cmake -S . -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKESTRIX_BUILD_TESTS=OFF -DKESTRIX_BUILD_TOOLS=ON -DKESTRIX_BUILD_FUZZERS=ON -DKESTRIX_SANITIZE=ON >/dev/null
mapfile -t fuzzers < "$build/fuzz/fuzzers.txt"
cmake --build "$build" -j "$jobs" --target "${fuzzers[@]}"

export ASAN_OPTIONS=detect_leaks=1
mkdir -p "$build/artifacts"
pids=()
for fuzzer in "${fuzzers[@]}"; do
  mkdir -p "$build/corpus/$fuzzer"
  "$build/fuzz/$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$build/artifacts/$fuzzer-" "$build/corpus/$fuzzer" "fuzz/corpus/$fuzzer" \
    >"$build/$fuzzer.log" 2>&1 &
  pids+=($!)
done

failed=0
for i in "${!fuzzers[@]}"; do
  if wait "${pids[$i]}"; then
    echo "fuzz ${fuzzers[$i]}: ok ($(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$build/${fuzzers[$i]}.log" | grep -o '[0-9]*$') runs in ${seconds} s)"
  else
    failed=$((failed + 1))
    echo "fuzz ${fuzzers[$i]}: FAILED; the end of $build/${fuzzers[$i]}.log:"
    tail -n 60 "$build/${fuzzers[$i]}.log"
  fi
done
echo "$((${#fuzzers[@]} - failed)) passed, $failed failed"
[ "$failed" -eq 0 ]
