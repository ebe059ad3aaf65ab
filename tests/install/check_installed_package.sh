#!/usr/bin/env bash
# Installs the build into a fresh prefix, then builds and runs what a user of
# the package builds there: examples/consumer and examples/first_project with
# find_package(Kestrix), and examples/consumer again with nothing but the
# flags of the installed kestrix.pc, also after the prefix has moved.
#   check_installed_package.sh BUILD_DIR VERSION
set -euo pipefail
build_dir=$(cd "$1" && pwd)
version=$2
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
source "$source_dir/tests/support/install_into.sh"
work=$(mktemp -d)
trap 'restore_install_list "$build_dir"; rm -rf "$work"' EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }

# Runs a consumer program and fails unless it loads the library of prefix
# (RUN_LIBRARY_PATH, when set, is the program's LD_LIBRARY_PATH).
run_against() {
  local prefix=$1 program=$2
  shift 2
  local loaded
  loaded=$(LD_LIBRARY_PATH=${RUN_LIBRARY_PATH:-} ldd "$program" | grep libkestrix || true)
  grep -q "=> $prefix/lib/libkestrix.so.1 " <<<"$loaded" ||
    fail "$program does not load the library of $prefix: ${loaded:-no libkestrix}"
  LD_LIBRARY_PATH=${RUN_LIBRARY_PATH:-} "$program" "$@"
}

prefix=$work/prefix
install_into "$build_dir" "$prefix"
test -L "$prefix/lib/libkestrix.so.1" || fail "no libkestrix.so.1 link in $prefix/lib"
test -x "$prefix/bin/kestrix" || fail "no kestrix tool in $prefix/bin"
# The tool's manual page and completions, installed as the tool prints them.
cmp -s "$prefix/share/man/man1/kestrix.1" <("$prefix/bin/kestrix" man) ||
  fail "share/man/man1/kestrix.1 is missing or not what \"kestrix man\" prints"
cmp -s "$prefix/share/bash-completion/completions/kestrix" <("$prefix/bin/kestrix" completion bash) ||
  fail "the bash completion is missing or not what \"kestrix completion bash\" prints"
cmp -s "$prefix/share/zsh/site-functions/_kestrix" <("$prefix/bin/kestrix" completion zsh) ||
  fail "the zsh completion is missing or not what \"kestrix completion zsh\" prints"

# The page of the bin-description format, the licence, and the index
# service's systemd unit, which names the tool where this install put it, with
# the account it runs as.
test -s "$prefix/share/man/man5/kestrix-bin.5" || fail "no share/man/man5/kestrix-bin.5"
cmp -s "$prefix/share/doc/Kestrix/LICENSE" "$source_dir/LICENSE" || fail "no share/doc/Kestrix/LICENSE"
grep -q "^ExecStart=$prefix/bin/kestrix work " "$prefix/lib/systemd/system/kestrix-index@.service" ||
  fail "the installed systemd unit does not start $prefix/bin/kestrix"
grep -q '^u kestrix ' "$prefix/lib/sysusers.d/kestrix.conf" || fail "no sysusers entry of the account kestrix"
grep -qx "License: MIT" "$prefix/lib/pkgconfig/kestrix.pc" || fail "kestrix.pc names no licence"

# find_package(Kestrix), as README's "Linking the library" shows.
for example in consumer first_project; do
  cmake -S "$source_dir/examples/$example" -B "$work/$example" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null ||
    fail "examples/$example does not configure against $prefix"
  cmake --build "$work/$example" >/dev/null || fail "examples/$example does not build against $prefix"
done
run_against "$prefix" "$work/consumer/consumer" "$work/consumer.db" | grep -qx "schema version 3" ||
  fail "the find_package consumer does not open a database"

# The worked example: a first run indexes everything, a second finds it done.
first=$(run_against "$prefix" "$work/first_project/first_project" "$work/first.db")
again=$(run_against "$prefix" "$work/first_project/first_project" "$work/first.db")
expect() { grep -qxF -- "$2" <<<"$1" || fail "the worked example did not print \"$2\"; it printed:
$1"; }
expect "$first" "indexed the dailies bin"
expect "$first" "indexed the script bin"
expect "$first" "1 of 1 master clips indexed"
expect "$first" "\"harbour\" matches Scripts/Episode 1.bin (score 1.000)"
grep -q '^indexed master clip 060a2b34.*\.pat$' <<<"$first" || fail "the worked example indexed no master clip"
expect "$again" "the dailies bin is up to date"
expect "$again" "the script bin is up to date"
expect "$again" "1 of 1 master clips indexed"
! grep -q '^indexed master clip' <<<"$again" || fail "the worked example indexed a clip twice"
pats=("$work"/PhoneticData/*.pat)
[ ${#pats[@]} -eq 1 ] && [ -s "${pats[0]}" ] || fail "the worked example left no .pat file beside its database"

# pkg-config alone, before and after the installed tree moves.
compile_with_pkg_config() {
  local prefix=$1 output=$2
  local flags
  flags=$(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --cflags --libs kestrix) ||
    fail "pkg-config does not find kestrix in $prefix"
  # shellcheck disable=SC2086 # the flags are words
  c++ -std=c++17 -fPIC "$source_dir/examples/consumer/main.cpp" -o "$output" $flags ||
    fail "the consumer does not compile with the flags of $prefix/lib/pkgconfig/kestrix.pc: $flags"
}
[ "$(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --modversion kestrix)" = "$version" ] ||
  fail "kestrix.pc gives another version than the build"
for place in "$prefix" "$work/moved/prefix"; do
  if [ "$place" != "$prefix" ]; then mkdir -p "$work/moved" && mv "$prefix" "$place"; fi
  compile_with_pkg_config "$place" "$work/pc-consumer"
  RUN_LIBRARY_PATH="$place/lib" run_against "$place" "$work/pc-consumer" "$work/pc-$RANDOM.db" | grep -qx "schema version 3" ||
    fail "the pkg-config consumer does not open a database from $place"
done
# The uninstall target removes what was installed, and the directories of
# Kestrix's own; a file of someone else's in a shared directory stays.
reinstalled=$work/reinstalled
install_into "$build_dir" "$reinstalled" keep
touch "$reinstalled/lib/someone-elses.so"
cmake --build "$build_dir" --target uninstall >"$work/uninstall.log" || fail "uninstall failed: $(cat "$work/uninstall.log")"
left=$(cd "$reinstalled" && find . -type f -o -type l)
[ "$left" = "./lib/someone-elses.so" ] || fail "uninstall left or removed the wrong files: $left"
for directory in include/kestrix lib/cmake/Kestrix share/doc/Kestrix; do
  [ ! -e "$reinstalled/$directory" ] || fail "uninstall left $directory"
done
if cmake --build "$build_dir" --target uninstall >"$work/again.log" 2>&1; then fail "a second uninstall found a manifest"; fi
grep -q "Nothing to uninstall" "$work/again.log" || fail "a second uninstall does not say why it failed: $(cat "$work/again.log")"
restore_install_list "$build_dir"
echo "the installed package builds and runs its consumers, with find_package and with pkg-config, also moved; uninstall removes it"
