#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer in build-fuzz, then runs each target for a
# bounded time, as many at once as there are jobs, starting from its corpus
# in fuzz/corpus/<target>/ (new inputs go to build-fuzz/corpus/, the tree's
# corpus is only read). A target fails when it finds a fault, and also when
# it executed fewer inputs than the minimum: then it tested nothing.
#   KESTRIX_FUZZ_SECONDS   time per target (default 20)
#   KESTRIX_FUZZ_MIN_RUNS  inputs each target must execute (default 1000)
# A failing input is kept as build-fuzz/artifacts/<target>-crash-*; replay it
# with build-fuzz/fuzz/<target> <file>.
set -euo pipefail
source "$(dirname "$0")/common.sh"
use_sanitizer_runtime
seconds=${KESTRIX_FUZZ_SECONDS:-20}
min_runs=${KESTRIX_FUZZ_MIN_RUNS:-1000}
for setting in "KESTRIX_FUZZ_SECONDS=$seconds" "KESTRIX_FUZZ_MIN_RUNS=$min_runs"; do
  [[ ${setting#*=} =~ ^[0-9]+$ ]] || { echo "run-fuzzers.sh: ${setting%%=*} must be a whole number, not \"${setting#*=}\"" >&2; exit 2; }
done
build=build-fuzz

cmake -S . -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKESTRIX_BUILD_TESTS=OFF -DKESTRIX_BUILD_TOOLS=ON -DKESTRIX_BUILD_FUZZERS=ON -DKESTRIX_SANITIZE=ON >/dev/null
mapfile -t fuzzers < "$build/fuzz/fuzzers.txt"
cmake --build "$build" -j "$jobs" --target "${fuzzers[@]}"

export ASAN_OPTIONS=detect_leaks=1
mkdir -p "$build/artifacts"
run_fuzzer() {
  mkdir -p "$build/corpus/$1"
  "$build/fuzz/$1" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$build/artifacts/$1-" "$build/corpus/$1" "fuzz/corpus/$1" >"$build/$1.log" 2>&1
}

# The verdict on a target that has ended with status $2.
report() {
  local fuzzer=$1 status=$2 runs
  runs=$(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$build/$fuzzer.log" | grep -o '[0-9]*$' || true)
  if [ "$status" -ne 0 ]; then
    echo "fuzz $fuzzer: FAILED; the end of $build/$fuzzer.log:"
  elif [ -z "$runs" ] || [ "$runs" -lt "$min_runs" ]; then
    echo "fuzz $fuzzer: FAILED: it executed ${runs:-no} inputs in ${seconds} s, fewer than $min_runs" \
      "(KESTRIX_FUZZ_MIN_RUNS); the end of $build/$fuzzer.log:"
  else
    echo "fuzz $fuzzer: ok ($runs runs in ${seconds} s)"
    return 0
  fi
  tail -n 60 "$build/$fuzzer.log"
  return 1
}

failed=0
for ((first = 0; first < ${#fuzzers[@]}; first += jobs)); do
  batch=("${fuzzers[@]:first:jobs}")
  pids=()
  for fuzzer in "${batch[@]}"; do
    run_fuzzer "$fuzzer" &
    pids+=($!)
  done
  for i in "${!batch[@]}"; do
    status=0
    wait "${pids[$i]}" || status=$?
    report "${batch[$i]}" "$status" || failed=$((failed + 1))
  done
done
echo "$((${#fuzzers[@]} - failed)) passed, $failed failed"
[ "$failed" -eq 0 ]
