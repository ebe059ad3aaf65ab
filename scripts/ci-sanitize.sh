#!/usr/bin/env bash
# Builds the library and the whole test suite with AddressSanitizer and
# UndefinedBehaviorSanitizer in build-asan and runs every test there.
set -euo pipefail
source "$(dirname "$0")/common.sh"
use_sanitizer_runtime
build=build-asan

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRIX_BUILD_TESTS=ON -DKESTRIX_SANITIZE=ON >/dev/null
cmake --build "$build" -j "$jobs"

export ASAN_OPTIONS=detect_leaks=1:detect_stack_use_after_return=1:strict_string_checks=1:check_initialization_order=1
# The install checks build consumers without the sanitizer runtime; they run
# in the ordinary build.
run_ctest "$build" -E '^install\.'
