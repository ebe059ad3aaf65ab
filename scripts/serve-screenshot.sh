#!/usr/bin/env bash
# Takes the screenshot of the page of `kestrix serve` that the README shows
# (docs/serve-page.png), from a demo project made for it, so that the image
# can be taken again whenever the page changes:
#
#   scripts/serve-screenshot.sh [KESTRIX [OUTPUT.png]]
#
# KESTRIX is the tool, already built (default build/tools/kestrix/kestrix, or
# under KESTRIX_BUILD_DIR); this script builds nothing. OUTPUT defaults to
# docs/serve-page.png. It needs headless Chromium (KESTRIX_CHROMIUM, or
# chromium on PATH; scripts/install-deps.sh installs it) and curl.
#
# In a temporary folder it runs `kestrix demo`, indexes one more reel of
# dailies, lets an index service with an engine that fails on some clips work
# through part of it, stops a second service in the middle of a clip (an
# aborted clip) and leaves that service running on the next one, so that
# every column of the page shows something: states working and idle, a clip
# held and for how long, clips per minute, failures with their reasons. Then
# it serves the project on 127.0.0.1 (a free port, loopback only) and takes
# the screenshot in UTC. Everything it started is stopped by its PID when it
# exits, however it exits, and the folder is removed. The times on the image
# are those of the run; the rest is the same from run to run.
set -euo pipefail

here=$PWD
absolute() { case $1 in /*) echo "$1" ;; *) echo "$here/$1" ;; esac; }
tool=${1:+$(absolute "$1")}
output=${2:+$(absolute "$2")}
source "$(dirname "$0")/common.sh"
[[ $build = /* ]] || build=$PWD/$build
tool=${tool:-$build/tools/kestrix/kestrix}
output=${output:-$PWD/docs/serve-page.png}
chromium=${KESTRIX_CHROMIUM:-$(command -v chromium || true)}
# Tall enough for the longest column of the page as this script fills it.
width=1280
height=1760

[ -x "$tool" ] || { echo "$0: no tool at $tool: build it first (cmake --build $build)" >&2; exit 2; }
if [ -z "$chromium" ] || [ ! -x "$chromium" ]; then
  echo "$0: Chromium is missing${chromium:+ at $chromium} (scripts/install-deps.sh installs it)" >&2
  exit 2
fi
command -v curl >/dev/null || { echo "$0: curl is missing" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/kestrix-screenshot.XXXXXX")
pids=()
stop_all() {
  local pid
  # A second signal must not cut the clean-up short.
  trap '' INT TERM
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap stop_all EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

fail() { echo "$0: $*" >&2; exit 1; }

# Waits up to 30 s for a command to succeed.
wait_for() {
  local tries
  for ((tries = 0; tries < 300; tries++)); do
    if "$@"; then return 0; fi
    sleep 0.1
  done
  return 1
}

cd "$work"
db=demo/project.db
"$tool" demo demo >demo.log 2>&1 || { cat demo.log >&2; fail "kestrix demo failed"; }

# A new reel of dailies, not yet indexed: the page's work left.
mkdir bins
{
  echo '{"name": "Dailies/Day 32/Reel 901.bin", "type": "bin", "modified": 1717322400, "mobs": ['
  for n in $(seq 1 14); do
    printf '  {"name": "Harbour night %d", "type": 7, "modified": 1717322400,\n' "$n"
    printf '   "smpteid": "060a2b340101010501010f1013000000%032x",\n' $((0x5c0e0000 + n))
    printf '   "columns": {"Duration": "00:01:%02d:00", "Tape": "A901"}}%s\n' $((10 + n)) "$([ "$n" -lt 14 ] && echo ,)"
  done
  echo ']}'
} >bins/901.json
"$tool" index "$db" bins/901.json --indexer demo-editor/bin-indexer --quiet >index.log 2>&1 ||
  { cat index.log >&2; fail "kestrix index failed"; }

# The engine of the services below: it fails on some clips, as a real engine
# does when the media is offline or silent, and writes a small .pat file for
# the others; ENGINE_SECONDS makes it take its time first.
mkdir engine
cat >engine/phonetic-engine <<'EOF'
#!/usr/bin/env bash
set -euo pipefail
id=$1 pat=$2
sleep "${ENGINE_SECONDS:-0}"
case $((16#${id: -2} % 4)) in
  1) echo "opening /media/A901/${id:56:8}.mxf" >&2
     echo "cannot open the media: /media/A901/${id:56:8}.mxf: No such file or directory" >&2
     exit 2 ;;
  3) echo "no audio track to index" >&2
     exit 3 ;;
esac
printf 'KESTRIX-PAT 1\nengine: phonetic-engine\nsmpteid: %s\n' "$id" >"$pat"
EOF
chmod +x engine/phonetic-engine
export PATH=$work/engine:$PATH

# studio-c works through 9 clips of the reel: some completed, some failed.
status=0
"$tool" work "$db" --indexer studio-c/phonetic --max 9 --quiet -- phonetic-engine '{smpteid}' '{pat}' \
  >studio-c.log 2>&1 || status=$?
# 1: some clips failed, which is what this service is for.
[ "$status" -le 1 ] || { cat studio-c.log >&2; fail "kestrix work (studio-c) failed with $status"; }

holding() { "$tool" status "$db" --json 2>/dev/null | grep -q '"indexing": 1'; }

# studio-d takes a clip with a slow engine: stopped during it, the clip is
# aborted; started again, it holds the next one while the page is taken.
ENGINE_SECONDS=86400 "$tool" work "$db" --indexer studio-d/phonetic --max 1 --quiet \
  -- phonetic-engine '{smpteid}' '{pat}' >studio-d-1.log 2>&1 &
first=$!
pids+=("$first")
wait_for holding || fail "studio-d did not take a clip"
kill -TERM "$first"
status=0
wait "$first" || status=$?
pids=()
[ "$status" -eq 143 ] || { cat studio-d-1.log >&2; fail "the stopped service ended with $status, not 143"; }
ENGINE_SECONDS=86400 "$tool" work "$db" --indexer studio-d/phonetic --max 1 --quiet \
  -- phonetic-engine '{smpteid}' '{pat}' >studio-d-2.log 2>&1 &
pids+=("$!")
wait_for holding || fail "studio-d did not take its next clip"

"$tool" serve "$db" --listen 127.0.0.1:0 >serve.log 2>&1 &
pids+=("$!")
listening() { grep -q '^listening on http://127\.0\.0\.1:[0-9]*/$' serve.log; }
wait_for listening || { cat serve.log >&2; fail "kestrix serve did not start"; }
url=$(sed -n 's|^listening on \(http://127\.0\.0\.1:[0-9]*/\)$|\1|p' serve.log)
answers() { curl -sf -o /dev/null "${url}api/status"; }
wait_for answers || fail "kestrix serve does not answer at $url"
# A few seconds on the held clip, so that its running time reads as one.
sleep 3

args=(--headless --disable-gpu --disable-quic --no-first-run --disable-background-networking
  --disable-component-update --disable-sync --hide-scrollbars --user-data-dir="$work/profile"
  --lang=en-US --window-size="$width,$height" --virtual-time-budget=3000 --screenshot="$work/page.png")
# Chromium refuses to start its sandbox as root.
[ "$(id -u)" -ne 0 ] || args=(--no-sandbox "${args[@]}")
TZ=UTC timeout 120 "$chromium" "${args[@]}" "$url" >chromium.log 2>&1 &
pids+=("$!")
status=0
wait "$!" || status=$?
if [ "$status" -ne 0 ] || [ ! -s page.png ]; then
  cat chromium.log >&2
  fail "Chromium took no screenshot ($status)"
fi
mkdir -p "$(dirname "$output")"
cp page.png "$output"
echo "wrote $output (${width}x$height) of $url"
