#!/usr/bin/env bash
# How "kestrix status" and the views of "kestrix serve" grow with a project:
# generates projects of 1k, 10k, 100k and 1M master clips (with a quarter as
# many mobs of other types, a bin per thousand clips, 90 % completed by three
# services over two days, 0.5 % failed), adds the tool's indexes with
# "kestrix optimize", and prints for each size the time and peak memory of
# status (its first run, which counts, then warm: the best of three, which
# read what the first kept), the time of each endpoint (first answer, then warm: the best of
# three), the p99 of 50 clients asking /api/status twice each, and each
# figure's ratio to the 1k project. Then, for each size, a service's pace:
# "kestrix work" with the built-in stand-in engine over KESTRIX_SCALE_WORKER
# clips (default 2000; 0 leaves it out) alone, and again while
# KESTRIX_SCALE_CLIENTS clients (default 10) each ask a server on the same
# file for the page's four views every KESTRIX_SCALE_POLL seconds (default 1,
# five times as often as the page asks), and the share of its pace it kept;
# each run on a fresh copy of the project (the same clips for both), the two
# in turn three times, the median of each.
# A measurement, not a test.
#   bench/status-scale.sh [BUILD_DIR] [SIZES...]
# BUILD_DIR defaults to build-release (bench/run.sh builds it); SIZES to
# "1000 10000 100000 1000000". KESTRIX_SCALE_DIR keeps the generated files
# (default: a temporary folder, removed at the end).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build-release"
if [ $# -gt 0 ] && [ -d "$1" ]; then
  build="$1"
  shift
fi
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(1000 10000 100000 1000000)
kestrix="$build/tools/kestrix/kestrix"
[ -x "$kestrix" ] || { echo "status-scale.sh: no tool at $kestrix; build it first" >&2; exit 1; }
for needed in sqlite3 curl /usr/bin/time; do
  command -v "$needed" >/dev/null || { echo "status-scale.sh: needs $needed" >&2; exit 1; }
done
work=${KESTRIX_SCALE_DIR:-$(mktemp -d)}
mkdir -p "$work"
server=
pollers=()
cleanup() {
  [ -z "$server" ] || kill "$server" 2>/dev/null || true
  [ ${#pollers[@]} -eq 0 ] || kill "${pollers[@]}" 2>/dev/null || true
  [ -n "${KESTRIX_SCALE_DIR:-}" ] || rm -rf "$work"
}
trap cleanup EXIT

# A project of $2 master clips in the new file $1.
generate() {
  local db=$1 clips=$2
  "$kestrix" init "$db" >/dev/null
  sqlite3 "$db" >/dev/null <<SQL
PRAGMA journal_mode = OFF;
PRAGMA synchronous = OFF;
BEGIN;
INSERT INTO host(name) VALUES ('render-1'), ('render-2'), ('render-3');
INSERT INTO indexer(name, hostid) SELECT 'phonetic', id FROM host;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ($clips + 999) / 1000)
INSERT INTO bin(id, name, uid, type, modified) SELECT i, 'Reels/' || i || '.bin', 'uid-' || i, 0, 1767000000 + i FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $clips)
INSERT INTO mobindexer(id, mobid, indexerid, mobmodified, starttime, stoptime, patfile, statusid)
SELECT i, i, i % 3 + 1, 0,
       strftime('%Y-%m-%d %H:%M:%f', 'now', '-' || (($clips - i) * 172800 / $clips + 1) || ' seconds'),
       strftime('%Y-%m-%d %H:%M:%f', 'now', '-' || (($clips - i) * 172800 / $clips) || ' seconds'),
       CASE WHEN i % 200 = 0 THEN '' ELSE 'PhoneticData/' || i || '.pat' END,
       CASE WHEN i % 200 = 0 THEN 6 ELSE 4 END
FROM n WHERE i % 200 = 0 OR i % 10 != 0;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $clips)
INSERT INTO mob(id, smpteid, name, type, modified, mobindexerid)
SELECT i, printf('060a2b340101010501010f1013000000%032x', i), 'Clip ' || i, 7, 1767000000,
       CASE WHEN i % 200 = 0 OR i % 10 != 0 THEN i END FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $clips / 4)
INSERT INTO mob(id, smpteid, name, type, modified)
SELECT $clips + i, printf('060a2b340101010501010f1013000001%032x', i), 'Sequence ' || i, 3, 1767000000 FROM n;
INSERT INTO binmob(binid, mobid, name, modified) SELECT (id - 1) / 1000 + 1, id, name, modified FROM mob WHERE type = 7;
INSERT INTO binmob(binid, mobid, name, modified) SELECT (id - $clips - 1) * 4 / 1000 + 1, id, name, modified
FROM mob WHERE type = 3;
INSERT INTO binindexer(binid, indexerid, binmodified, starttime, stoptime, statusid)
SELECT id, id % 3 + 1, modified, datetime('now', '-3 days'), datetime('now', '-3 days'), 4 FROM bin;
UPDATE bin SET binindexerid = id;
COMMIT;
SQL
  "$kestrix" optimize "$db" >/dev/null
}

# Milliseconds and peak kilobytes of one command, best time of three.
# Milliseconds (the best of $1 runs) and peak kilobytes of the command after it.
measure_command() {
  local runs=$1 best= memory= started ended
  shift
  for ((run = 0; run < runs; run++)); do
    started=$(date +%s%N)
    memory=$(/usr/bin/time -f '%M' "$@" 2>&1 >/dev/null | tail -1)
    ended=$(date +%s%N)
    local ms=$(((ended - started) / 1000000))
    if [ -z "$best" ] || [ "$ms" -lt "$best" ]; then best=$ms; fi
  done
  echo "$best $memory"
}

# Milliseconds of one request, as curl times it.
request_ms() {
  curl -s -o /dev/null -w '%{time_total}\n' "$1" | awk '{ printf "%.1f", $1 * 1000 }'
}

worker_clips=${KESTRIX_SCALE_WORKER:-2000}
clients=${KESTRIX_SCALE_CLIENTS:-10}
poll=${KESTRIX_SCALE_POLL:-1}

# Clips per second of a service over the next $2 clips of $1: those not yet
# indexed first, then completed ones again (--reindex), so that every size
# has work enough for both runs.
worker_rate() {
  local started ended
  started=$(date +%s%N)
  "$kestrix" work "$1" --indexer bench-host/worker --reindex --quiet --max "$2" >/dev/null 2>&1 || true
  ended=$(date +%s%N)
  awk -v n="$2" -v ns=$((ended - started)) 'BEGIN { printf "%.0f", n / (ns / 1e9) }'
}

declare -A figures
endpoints=(status services progress failures)
for size in "${sizes[@]}"; do
  db="$work/project-$size.db"
  [ -e "$db" ] || generate "$db" "$size"
  # status keeps its counted figures for the file's content: the first run
  # after a change counts, the next ones of the unchanged file read them.
  export XDG_CACHE_HOME="$work/cache"
  rm -rf "$XDG_CACHE_HOME"
  read -r ms kb < <(measure_command 1 "$kestrix" status "$db")
  figures[$size,status first ms]=$ms
  figures[$size,status MB]=$((kb / 1024))
  read -r ms kb < <(measure_command 3 "$kestrix" status "$db")
  figures[$size,status warm ms]=$ms
  : >"$work/serve.out"
  "$kestrix" serve "$db" --listen 127.0.0.1:0 >"$work/serve.out" &
  server=$!
  until grep -q '^listening on ' "$work/serve.out"; do sleep 0.1; done
  url=$(sed -n 's/^listening on //p' "$work/serve.out")
  for endpoint in "${endpoints[@]}"; do
    figures[$size,/api/$endpoint first ms]=$(request_ms "${url}api/$endpoint")
    best=
    for _ in 1 2 3; do
      t=$(request_ms "${url}api/$endpoint")
      if [ -z "$best" ] || awk -v a="$t" -v b="$best" 'BEGIN { exit !(a < b) }'; then best=$t; fi
    done
    figures[$size,/api/$endpoint warm ms]=$best
  done
  # 50 clients at once, two requests each; an answer that takes 20 s is given up (status 000).
  seq 100 | xargs -P 50 -I{} curl -s -o /dev/null --max-time 20 -w '%{http_code} %{time_total}\n' \
    "${url}api/status" >"$work/answers" || true
  figures[$size,50 clients p99 ms]=$(awk '{ print $2 }' "$work/answers" | sort -n |
                                     awk '{ t[NR] = $1 } END { printf "%.1f", t[int(NR * 0.99)] * 1000 }')
  figures[$size,50 clients not 200]=$(awk '$1 != 200' "$work/answers" | wc -l)
  figures[$size,serve MB]=$(($(awk '/^VmHWM/ { print $2 }' "/proc/$server/status") / 1024))
  kill "$server"
  wait "$server" 2>/dev/null || true
  server=
  if [ "$worker_clips" -gt 0 ]; then
    # Each run on a fresh copy of the project, so that both do the same
    # clips; alone and beside the clients in turn, three times, the median.
    clips=$((worker_clips < size / 2 ? worker_clips : size / 2))
    : >"$work/polls"
    alone=() beside=()
    for _ in 1 2 3; do
      cp "$db" "$work/copy.db"
      alone+=("$(worker_rate "$work/copy.db" "$clips")")
      cp "$db" "$work/copy.db"
      : >"$work/copy.out"
      "$kestrix" serve "$work/copy.db" --listen 127.0.0.1:0 >"$work/copy.out" &
      server=$!
      until grep -q '^listening on ' "$work/copy.out"; do sleep 0.1; done
      copy_url=$(sed -n 's/^listening on //p' "$work/copy.out")
      rm -f "$work/done"
      for ((c = 0; c < clients; c++)); do
        (while [ ! -e "$work/done" ]; do
           for endpoint in "${endpoints[@]}"; do
             curl -s -o /dev/null --max-time 20 -w '%{http_code}\n' "${copy_url}api/$endpoint" >>"$work/polls"
           done
           sleep "$poll"
         done) &
        pollers+=($!)
      done
      sleep 1
      beside+=("$(worker_rate "$work/copy.db" "$clips")")
      touch "$work/done"
      wait "${pollers[@]}" 2>/dev/null || true
      pollers=()
      kill "$server"
      wait "$server" 2>/dev/null || true
      server=
    done
    rm -f "$work/copy.db" "$work/copy.db-journal"
    figures[$size,worker clips/s alone]=$(printf '%s\n' "${alone[@]}" | sort -n | sed -n 2p)
    figures[$size,worker beside clients]=$(printf '%s\n' "${beside[@]}" | sort -n | sed -n 2p)
    figures[$size,worker kept %]=$(awk -v a="${figures[$size,worker beside clients]}" \
                                      -v b="${figures[$size,worker clips/s alone]}" 'BEGIN { printf "%.0f", 100 * a / b }')
    figures[$size,client answers]=$(wc -l <"$work/polls")
    figures[$size,client not 200]=$(awk '$1 != 200' "$work/polls" | wc -l)
  fi
  figures[$size,file MB]=$(($(stat -c %s "$db") / 1048576))
done

rows=("file MB" "status first ms" "status warm ms" "status MB")
for endpoint in "${endpoints[@]}"; do rows+=("/api/$endpoint first ms" "/api/$endpoint warm ms"); done
rows+=("50 clients p99 ms" "50 clients not 200" "serve MB")
[ "$worker_clips" -eq 0 ] ||
  rows+=("worker clips/s alone" "worker beside clients" "worker kept %" "client answers" "client not 200")
last=${sizes[${#sizes[@]} - 1]}
printf '| %-24s |' ""
for size in "${sizes[@]}"; do printf ' %9s |' "$size"; done
printf ' %9s |\n' "$last/${sizes[0]}"
printf '|%s|' "--------------------------"
for _ in "${sizes[@]}" x; do printf '%s|' "-----------"; done
echo
for row in "${rows[@]}"; do
  printf '| %-24s |' "$row"
  for size in "${sizes[@]}"; do printf ' %9s |' "${figures[$size,$row]}"; done
  awk -v a="${figures[$last,$row]}" -v b="${figures[${sizes[0]},$row]}" \
    'BEGIN { if (b > 0) printf " %8.1fx |\n", a / b; else printf " %9s |\n", "-" }'
done
