#!/usr/bin/env bash
# Kestrix in a consumer's build on a machine without GoogleTest and Google
# Benchmark: as a subproject (add_subdirectory) its library and tool build and
# no test comes along; configured on its own, it builds without tests unless
# they are asked for, and then says what is missing.
#   check_subproject.sh SOURCE_DIR
set -euo pipefail
source_dir=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }
without_test_frameworks=(-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON)

cmake -S "$source_dir/tests/install/subproject" -B "$work/subproject" -DKESTRIX_SOURCE_DIR="$source_dir" \
  "${without_test_frameworks[@]}" >"$work/subproject.log" 2>&1 || fail "the subproject consumer does not configure: $(cat "$work/subproject.log")"
cmake --build "$work/subproject" -j 2 >"$work/build.log" 2>&1 || fail "the subproject consumer does not build: $(tail -40 "$work/build.log")"
"$work/subproject/consumer" "$work/project.db" | grep -qx "schema version 3" || fail "the subproject consumer does not open a database"
"$work/subproject/kestrix/tools/kestrix/kestrix" status "$work/project.db" | grep -q "schema version 3" ||
  fail "the tool built in the subproject does not run"
[ ! -e "$work/subproject/CTestTestfile.cmake" ] || ! grep -q "add_test\|subdirs" "$work/subproject/CTestTestfile.cmake" ||
  fail "the subproject registered tests in the consumer's build"

cmake -S "$source_dir" -B "$work/alone" "${without_test_frameworks[@]}" >"$work/alone.log" 2>&1 ||
  fail "Kestrix does not configure without GoogleTest: $(cat "$work/alone.log")"
grep -q "GoogleTest not found: the tests are not built" "$work/alone.log" || fail "configuring without GoogleTest says nothing of the tests"
grep -qx "KESTRIX_BUILD_TESTS:BOOL=OFF" "$work/alone/CMakeCache.txt" || fail "the tests stay on without GoogleTest"
cmake -S "$source_dir" -B "$work/alone" "${without_test_frameworks[@]}" >/dev/null 2>&1 || fail "Kestrix does not configure again"

if cmake -S "$source_dir" -B "$work/asked" -DKESTRIX_BUILD_TESTS=ON "${without_test_frameworks[@]}" >"$work/asked.log" 2>&1; then
  fail "asking for the tests without GoogleTest configured anyway"
fi
grep -q "GTest" "$work/asked.log" || fail "asking for the tests without GoogleTest fails without naming it: $(cat "$work/asked.log")"
echo "Kestrix builds as a subproject and on its own without GoogleTest and Google Benchmark"
