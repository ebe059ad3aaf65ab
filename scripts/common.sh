# Sourced by the scripts of this folder: the top of the tree as the working
# directory, the number of parallel jobs, and the ordinary build.
cd "$(dirname "${BASH_SOURCE[0]}")/.."
# KESTRIX_JOBS bounds every build and ctest run (default: the number of cores).
# nproc counts the cores this process may run on (taskset and the like).
jobs=${KESTRIX_JOBS:-$(nproc)}
[[ $jobs =~ ^[1-9][0-9]*$ ]] || { echo "KESTRIX_JOBS must be a whole number from 1, not \"$jobs\"" >&2; exit 2; }
build=${KESTRIX_BUILD_DIR:-build}

# Configures and builds the ordinary build (RelWithDebInfo) with the given
# extra cmake options.
build_tree() {
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$build" -j "$jobs"
}

# Sanitizer reports name functions only through llvm-symbolizer, and the leak
# suppressions (scripts/sanitizer-suppressions.txt) match by function name:
# without it they hide nothing. Exports the symbolizer for the runtimes and
# the options every sanitized run uses; fails with a message when there is none.
use_sanitizer_runtime() {
  local candidate symbolizer=
  for candidate in "${ASAN_SYMBOLIZER_PATH:-}" "$(command -v llvm-symbolizer || true)" \
    "$(command -v llvm-symbolizer-14 || true)" /usr/lib/llvm-14/bin/llvm-symbolizer; do
    if [ -n "$candidate" ] && [ -x "$candidate" ]; then symbolizer=$candidate; break; fi
  done
  if [ -z "$symbolizer" ]; then
    echo "$(basename "$0"): no llvm-symbolizer found (install llvm-14, or set ASAN_SYMBOLIZER_PATH):" \
      "without it sanitizer reports cannot name functions and the leak suppressions do not apply." >&2
    return 1
  fi
  export ASAN_SYMBOLIZER_PATH=$symbolizer
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  export LSAN_OPTIONS=suppressions=$PWD/scripts/sanitizer-suppressions.txt:print_suppressions=0
}

# Runs ctest in build tree $1 with the remaining options, then names the
# slowest tests, so that a run that took long says where the time went.
# (The list is cut by awk, which reads to the end: a reader that stops
# early would end sort with SIGPIPE, and pipefail would fail the step.)
run_ctest() {
  local tree=$1 status=0
  shift
  (cd "$tree" && ctest -j "$jobs" --output-on-failure "$@") 2>&1 | tee "$tree/ctest-output.log" || status=$?
  echo "slowest tests in $tree:"
  grep -E '^ *[0-9]+/[0-9]+ Test +#' "$tree/ctest-output.log" |
    sed -E 's/^.*Test +#[0-9]+: ([^ ]+) .* ([0-9.]+) sec$/\2 s  \1/' | sort -rn | awk 'NR <= 8 { print "  " $0 }'
  return "$status"
}
