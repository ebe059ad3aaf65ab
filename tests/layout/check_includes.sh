#!/usr/bin/env bash
# Holds the includes of the library and of the tool against the tables of
# the README's "Layout" section: each table names the rooms of one part of
# the tree from the top down, and a file may include only from its own room
# and from the rooms below it. A quoted include is written from the top of
# its part ("connection/internal.h", "cli/printable.h"); every source file
# must stand in a room of its table, so that a new room is placed there first.
#   check_includes.sh SOURCE_DIR
set -euo pipefail
cd "$1"
readme=README.md

# The rooms, in the order of the section's tables: the first path of each row.
mapfile -t rows < <(awk '/^## /{on = ($0 == "## Layout")}
  on && /^\| `[^`]+\/` \|/ {match($0, /`[^`]+`/); print substr($0, RSTART + 1, RLENGTH - 2)}' "$readme")

failures=0
fail() {
  echo "$1"
  failures=$((failures + 1))
}

# check_part TOP: the rooms of the table below TOP (TOP itself among them,
# when the table lists it) and every include of the sources under TOP.
check_part() {
  local top=$1 row room file line number target target_room
  local -A floor=()
  local count=0
  for row in "${rows[@]}"; do
    case "$row" in "$top"*) floor[$row]=$count; count=$((count + 1)) ;; esac
  done
  [ "$count" -gt 0 ] || { fail "$readme: the Layout section lists no room of $top"; return; }
  # The room of a path below top: its first folder, or top itself.
  room_of() {
    local rest=${1#"$top"}
    case "$rest" in */*) echo "$top${rest%%/*}/" ;; *) echo "$top" ;; esac
  }
  while IFS= read -r file; do
    room=$(room_of "$file")
    if [ -z "${floor[$room]+set}" ]; then
      fail "$file: its folder $room is no room of the Layout section of $readme"
      continue
    fi
    while IFS=: read -r number line; do
      target=$(sed -n 's/^#include "\([^"]*\)".*/\1/p' <<<"$line")
      if [ ! -f "$top$target" ]; then
        fail "$file:$number: #include \"$target\" names no file from the top of $top"
        continue
      fi
      target_room=$(room_of "$(realpath -m --relative-to=. "$top$target")")
      if [ "${floor[$target_room]:--1}" -lt "${floor[$room]}" ]; then
        fail "$file:$number: #include \"$target\" points up: $target_room stands above $room in $readme"
      fi
    done < <(grep -n '^#include "' "$file" || true)
  done < <(find "$top" -name '*.h' -o -name '*.cpp' | sort)
}

check_part src/
check_part tools/kestrix/
if [ "$failures" -gt 0 ]; then
  echo "$failures include(s) or file(s) out of the layout"
  exit 1
fi
echo "every include points down"
