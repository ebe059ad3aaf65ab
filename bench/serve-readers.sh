#!/usr/bin/env bash
# What readers of "kestrix serve" cost a writer: indexes the demo project's
# bins into a fresh file, alone and then while READERS clients fetch the
# page's JSON views from a server on the same file as fast as it answers, and
# prints both times and every answer's status. A measurement, not a test.
#   bench/serve-readers.sh [BUILD_DIR] [READERS]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build-release}"
readers="${2:-6}"
kestrix="$build/tools/kestrix/kestrix"
[ -x "$kestrix" ] || { echo "serve-readers.sh: no tool at $kestrix; build it first" >&2; exit 1; }
command -v curl >/dev/null || { echo "serve-readers.sh: needs curl" >&2; exit 1; }
work=$(mktemp -d)
server=
cleanup() {
  [ -z "$server" ] || kill "$server" 2>/dev/null || true
  jobs -p | xargs -r kill 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

"$kestrix" demo "$work/demo" >/dev/null
bins=("$work"/demo/bins/*.json)

# Indexes every bin into a new file $1; prints the milliseconds it took.
index_once() {
  "$kestrix" init "$1" >/dev/null
  local started
  started=$(date +%s%N)
  "$kestrix" index "$1" "${bins[@]}" --quiet >/dev/null
  echo $((($(date +%s%N) - started) / 1000000))
}

alone=$(index_once "$work/alone.db")

"$kestrix" init "$work/project.db" >/dev/null
"$kestrix" serve "$work/project.db" --listen 127.0.0.1:0 >"$work/serve.out" &
server=$!
until grep -q '^listening on ' "$work/serve.out"; do sleep 0.1; done
url=$(sed -n 's/^listening on //p' "$work/serve.out")
: >"$work/codes"
for ((r = 0; r < readers; r++)); do
  (while [ ! -e "$work/done" ]; do
     for view in status services progress failures 'search?q=harbour'; do
       curl -s -o /dev/null -w '%{http_code}\n' "${url}api/$view" >>"$work/codes"
     done
   done) &
done
sleep 1
beside=$(index_once "$work/project.db")
touch "$work/done"
wait $(jobs -p | grep -v "^$server$") 2>/dev/null || true

echo "bins indexed: ${#bins[@]}"
echo "writer alone:             $alone ms"
echo "writer beside $readers readers: $beside ms"
echo "answers by status:"
sort "$work/codes" | uniq -c
