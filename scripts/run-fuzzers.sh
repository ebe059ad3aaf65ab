#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer in build-fuzz, then, for each target, as many at
# once as there are jobs:
#
#   scripts/run-fuzzers.sh           the test command's run: the same tree
#                                    gives the same verdict
#     1. replays every kept input of fuzz/corpus/<target>/ (the seeds and
#        every input that ever found a fault, kept as regression inputs);
#     2. fuzzes from that corpus with a fixed seed for a fixed number of runs,
#        starting each time from an empty build-fuzz/corpus/<target>/.
#   scripts/run-fuzzers.sh --hunt    long fuzzing with random seeds, to find
#                                    new faults: KESTRIX_FUZZ_SECONDS per
#                                    target; what it learns stays in
#                                    build-fuzz/corpus/ for the next hunt.
#
#   KESTRIX_FUZZ_RUNS           inputs of the fixed-seed run (default 200000)
#   KESTRIX_FUZZ_SEED           its seed (default 1)
#   KESTRIX_FUZZ_SECONDS        time per target of a hunt (default 600)
#   KESTRIX_FUZZ_INPUT_TIMEOUT  seconds one input may take before libFuzzer
#                               stops on it (default 60; 10 in a hunt)
# A single input takes well under a second; on a heavily loaded machine it can
# take many times that. A timed-out input is therefore run again alone, with
# ten times the limit, before it counts: when it then passes, it was the
# machine, and the target's run is repeated once on its own.
# A failing input is kept as build-fuzz/artifacts/<target>-crash-* (or -leak-,
# -timeout-, -oom-); replay it with build-fuzz/fuzz/<target> FILE. Once the
# fault is mended, copy the input into fuzz/corpus/<target>/ under a name that
# says what it found: it is replayed by every run from then on.
set -euo pipefail
source "$(dirname "$0")/common.sh"
use_sanitizer_runtime

mode=fixed
case "${1:-}" in
"") ;;
--hunt) mode=hunt ;;
*)
  echo "run-fuzzers.sh: unknown argument \"$1\" (none, or --hunt)" >&2
  exit 2
  ;;
esac
runs=${KESTRIX_FUZZ_RUNS:-200000}
seed=${KESTRIX_FUZZ_SEED:-1}
seconds=${KESTRIX_FUZZ_SECONDS:-600}
if [ "$mode" = hunt ]; then input_timeout=${KESTRIX_FUZZ_INPUT_TIMEOUT:-10}; else input_timeout=${KESTRIX_FUZZ_INPUT_TIMEOUT:-60}; fi
for setting in "KESTRIX_FUZZ_RUNS=$runs" "KESTRIX_FUZZ_SEED=$seed" "KESTRIX_FUZZ_SECONDS=$seconds" \
  "KESTRIX_FUZZ_INPUT_TIMEOUT=$input_timeout"; do
  [[ ${setting#*=} =~ ^[1-9][0-9]*$ ]] ||
    { echo "run-fuzzers.sh: ${setting%%=*} must be a whole number from 1, not \"${setting#*=}\"" >&2; exit 2; }
done
build=build-fuzz

cmake -S . -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKESTRIX_BUILD_TESTS=OFF -DKESTRIX_BUILD_TOOLS=ON -DKESTRIX_BUILD_FUZZERS=ON -DKESTRIX_SANITIZE=ON >/dev/null
mapfile -t fuzzers < "$build/fuzz/fuzzers.txt"
cmake --build "$build" -j "$jobs" --target "${fuzzers[@]}"

export ASAN_OPTIONS=detect_leaks=1
# Qt seeds its hashes at random per process; a fixed seed keeps each input's
# path through Qt, and so the coverage the fuzzer steers by, the same.
export QT_HASH_SEED=0
# Addresses without randomisation, where the machine allows it: values the
# fuzzer may see (hashes of pointers) stay the same from run to run.
fixed_addresses=()
if [ "$mode" = fixed ] && setarch "$(uname -m)" -R true 2>/dev/null; then fixed_addresses=(setarch "$(uname -m)" -R); fi
mkdir -p "$build/artifacts"
common_flags=(-rss_limit_mb=2048 -print_final_stats=1)

# Runs every kept input of target $1 once.
replay() {
  local fuzzer=$1 inputs
  mapfile -t inputs < <(find "fuzz/corpus/$fuzzer" -type f | sort)
  "$build/fuzz/$fuzzer" -timeout="$input_timeout" "${common_flags[@]}" \
    -artifact_prefix="$build/artifacts/$fuzzer-" "${inputs[@]}" >"$build/$fuzzer.replay.log" 2>&1
}

# Fuzzes target $1 from its kept inputs: a fixed seed and number of runs, or a
# hunt's random seed and time.
campaign() {
  local fuzzer=$1 bounds
  if [ "$mode" = hunt ]; then
    bounds=(-max_total_time="$seconds")
    mkdir -p "$build/corpus/$fuzzer"
  else
    # libFuzzer's entropic schedule and its comparison traces steer by
    # values that differ from run to run (times, addresses); without them a
    # seed and a number of runs give the same inputs every time.
    bounds=(-seed="$seed" -runs="$runs" -reload=0 -entropic=0 -use_cmp=0)
    rm -rf "$build/corpus/$fuzzer"
    mkdir -p "$build/corpus/$fuzzer"
  fi
  "${fixed_addresses[@]}" "$build/fuzz/$fuzzer" "${bounds[@]}" -timeout="$input_timeout" "${common_flags[@]}" \
    -artifact_prefix="$build/artifacts/$fuzzer-" "$build/corpus/$fuzzer" "fuzz/corpus/$fuzzer" \
    >"$build/$fuzzer.log" 2>&1
}

# The input a timed-out run of log $1 left, when that was how it ended.
timed_out_input() {
  grep -q 'ERROR: libFuzzer: timeout after' "$1" || return 1
  grep -o "Test unit written to $build/artifacts/[^ ]*" "$1" | tail -n 1 | sed 's/^Test unit written to //'
}

# True when input $2 of target $1 passes alone with ten times the limit: the
# timeout came from the machine's load, not from the input.
passes_alone() {
  "$build/fuzz/$1" -timeout=$((input_timeout * 10)) "${common_flags[@]}" "$2" >"$build/$1.alone.log" 2>&1
}

# Runs step $2 (replay or campaign) of target $1 and gives its verdict; a
# timeout whose input passes alone leads to one more run of the step alone.
verdict() {
  local fuzzer=$1 step=$2 status=$3 log input executed
  if [ "$step" = replay ]; then log="$build/$fuzzer.replay.log"; else log="$build/$fuzzer.log"; fi
  if [ "$status" -ne 0 ] && input=$(timed_out_input "$log") && [ -n "$input" ] && passes_alone "$fuzzer" "$input"; then
    echo "fuzz $fuzzer: an input went past ${input_timeout} s under load and passes alone: not a finding;" \
      "the $step runs again on its own"
    rm -f "$input"
    status=0
    "$step" "$fuzzer" || status=$?
    if [ "$status" -ne 0 ] && input=$(timed_out_input "$log") && [ -n "$input" ] && passes_alone "$fuzzer" "$input"; then
      echo "fuzz $fuzzer: FAILED: inputs keep going past ${input_timeout} s although each passes alone:" \
        "the machine is too loaded (raise KESTRIX_FUZZ_INPUT_TIMEOUT); the end of $log:"
      tail -n 30 "$log"
      return 1
    fi
  fi
  if [ "$status" -ne 0 ]; then
    echo "fuzz $fuzzer: FAILED in the $step; the end of $log:"
    tail -n 60 "$log"
    return 1
  fi
  if [ "$step" = replay ]; then
    echo "fuzz $fuzzer: the $(find "fuzz/corpus/$fuzzer" -type f | wc -l) kept inputs replay cleanly"
    return 0
  fi
  executed=$(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || true)
  if [ "$mode" = fixed ] && ! grep -q "^Done $runs runs" "$log"; then
    echo "fuzz $fuzzer: FAILED: the run ended before its $runs inputs; the end of $log:"
    tail -n 60 "$log"
    return 1
  fi
  if [ "$mode" = hunt ]; then
    echo "fuzz $fuzzer: ok ($executed runs in ${seconds} s, $(grep -m1 -o 'Seed: [0-9]*' "$log"))"
  else
    echo "fuzz $fuzzer: ok ($runs runs from seed $seed, $(grep -m1 -o "new_units_added: *[0-9]*" "$log" | grep -o "[0-9]*$") new inputs, $(grep -o "cov: [0-9]*" "$log" | tail -n 1))"
  fi
}

failed=0
steps=(campaign)
[ "$mode" = fixed ] && steps=(replay campaign)
for step in "${steps[@]}"; do
  for ((first = 0; first < ${#fuzzers[@]}; first += jobs)); do
    batch=("${fuzzers[@]:first:jobs}")
    pids=()
    for fuzzer in "${batch[@]}"; do
      "$step" "$fuzzer" &
      pids+=($!)
    done
    for i in "${!batch[@]}"; do
      status=0
      wait "${pids[$i]}" || status=$?
      verdict "${batch[$i]}" "$step" "$status" || failed=$((failed + 1))
    done
  done
done
echo "$((${#fuzzers[@]} * ${#steps[@]} - failed)) passed, $failed failed"
[ "$failed" -eq 0 ]
