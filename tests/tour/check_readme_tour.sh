#!/usr/bin/env bash
# Installs the build into a fresh prefix, makes a demo project with the
# installed tool, then runs, from a fresh shell in the project's directory,
# every command that the demo's closing lines and the README's "Commands"
# section print, and compares what each prints with the README.
#   check_readme_tour.sh BUILD_DIR README
# In the README's examples, a line "$ COMMAND" is run (and must end within
# KESTRIX_TOUR_STEP_SECONDS, default 300); the lines after it are
# what it prints (stdout and stderr), in order: a line "..." stands for any
# number of lines, a line ending in "..." for any line that begins with the
# text before it. A command whose output shows an error line ("kestrix: ")
# must exit with 1, every other with 0.
set -euo pipefail
build_dir=$(cd "$1" && pwd)
readme=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
demo=$work/demo
source "$(dirname "$0")/../support/install_into.sh"
install_into "$build_dir" "$prefix"

# A fresh shell: nothing of this environment but the sanitizer settings of a
# sanitized build.
fresh_shell() {
  local keep=() name
  for name in ASAN_OPTIONS LSAN_OPTIONS UBSAN_OPTIONS ASAN_SYMBOLIZER_PATH; do
    [ -z "${!name:-}" ] || keep+=("$name=${!name}")
  done
  # A command that does not end on its own is no step of a tour.
  timeout -k 10 "${KESTRIX_TOUR_STEP_SECONDS:-300}" \
    env -i HOME="$work" LANG=C.UTF-8 PATH="$prefix/bin:/usr/local/bin:/usr/bin:/bin" "${keep[@]}" \
    bash -c "cd '$demo' && $1" 2>&1
}

failures=0
report() {
  echo "FAILED: $1"
  echo "  command:  $2"
  echo "  printed:"
  sed 's/^/    | /' <<<"$3"
  failures=$((failures + 1))
}

# Checks that actual (one line per element) follows expected as described above.
matches() {
  local -n want_lines=$1 got_lines=$2
  local e=0 a=0 gap=0 line
  while [ "$e" -lt "${#want_lines[@]}" ]; do
    line=${want_lines[$e]}
    if [ "$line" = "..." ]; then gap=1; e=$((e + 1)); continue; fi
    while :; do
      [ "$a" -lt "${#got_lines[@]}" ] || return 1
      local candidate=${got_lines[$a]}
      a=$((a + 1))
      if [ "${line%...}" != "$line" ] && [ "${candidate#"${line%...}"}" != "$candidate" ]; then break; fi
      if [ "$candidate" = "$line" ]; then break; fi
      [ "$gap" -eq 1 ] || return 1
    done
    gap=0
    e=$((e + 1))
  done
  [ "$gap" -eq 1 ] || [ "$a" -eq "${#got_lines[@]}" ]
}

run_example() {
  local command=$1 expected=$2 output status=0 want=0
  output=$(fresh_shell "$command") || status=$?
  grep -q '^kestrix: ' <<<"$expected" && want=1
  local expected_lines=() actual_lines=()
  [ -z "$expected" ] || mapfile -t expected_lines <<<"$expected"
  [ -z "$output" ] || mapfile -t actual_lines <<<"$output"
  if [ "$status" -ne "$want" ]; then
    report "exit status $status, the README implies $want" "$command" "$output"
  elif ! matches expected_lines actual_lines; then
    report "the output differs from the README's:
$(sed 's/^/    > /' <<<"$expected")" "$command" "$output"
  fi
}

# The demo, and the commands its closing lines suggest.
mkdir "$demo"
demo_output=$(fresh_shell "kestrix demo .") || { echo "FAILED: kestrix demo"; echo "$demo_output"; exit 1; }
suggested=$(sed -n '/Explore the project:/,$p' <<<"$demo_output" | sed -n 's/^  \(kestrix .*\)$/\1/p')
[ "$(wc -l <<<"$suggested")" -ge 3 ] || { echo "FAILED: the demo suggests no commands"; echo "$demo_output"; exit 1; }
while IFS= read -r command; do
  output=$(fresh_shell "$command") || report "a command the demo suggests fails" "$command" "$output"
done <<<"$suggested"

# The README's examples.
commands=() expectations=()
section=0 block=0 current=-1
while IFS= read -r line; do
  case "$line" in
    "### Commands") section=1; continue ;;
    "## "*) section=0 ;;
  esac
  [ "$section" -eq 1 ] || continue
  if [ "$block" -eq 0 ]; then
    [ "$line" = '```sh' ] && block=1 current=-1
    continue
  fi
  if [ "$line" = '```' ]; then block=0; continue; fi
  # A block without "$" lines shows a command line only; it is not run.
  if [ "${line#\$ }" != "$line" ]; then
    commands+=("${line#\$ }")
    expectations+=("")
    current=$((${#commands[@]} - 1))
  elif [ "$current" -ge 0 ]; then
    expectations[$current]+="${expectations[$current]:+$'\n'}$line"
  fi
done <"$readme"
[ ${#commands[@]} -ge 8 ] || { echo "FAILED: found only ${#commands[@]} example commands in $readme"; exit 1; }
for i in "${!commands[@]}"; do
  run_example "${commands[$i]}" "${expectations[$i]}"
done

[ "$failures" -eq 0 ] || { echo "$failures of the tour's commands failed"; exit 1; }
echo "the demo's $(wc -l <<<"$suggested") suggested commands and the README's ${#commands[@]} examples run as printed"
