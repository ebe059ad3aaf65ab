#!/usr/bin/env bash
# SQLite's journal modes on a network mount against local disk, without the
# library: the same small transactions (an insert each, in BEGIN IMMEDIATE
# ... COMMIT, on 32 KiB pages as the change-marker layer's files have) in one
# sqlite3 process, per journal mode; milliseconds per commit and system calls
# per commit. Run it through the harness for the network figures:
#
#   bench/journal-modes.sh [DIR]                         (local disk: a temporary folder)
#   scripts/network-storage.sh --profile coherent -- bench/journal-modes.sh
#
# On the harness DIR defaults to a folder on mount A. "exclusive" is
# journal_mode PERSIST with locking_mode EXCLUSIVE: SQLite then keeps its
# lock and its journal open from the first write on, which no other machine
# can get past; it is measured only to show what keeping the journal open
# would be worth.
set -euo pipefail
commits="${KESTRIX_JOURNAL_COMMITS:-200}"
dir="${1:-${KESTRIX_TEST_DIR:-}}"
made=""
if [ -z "$dir" ]; then
    dir="$(mktemp -d)"
    made="$dir"
fi
dir="$dir/journal-modes.$$"
mkdir -p "$dir"
trap 'rm -rf "$dir" ${made:+"$made"}' EXIT
echo "| journal mode | ms per commit | system calls per commit |"
echo "|---|---|---|"
for mode in delete truncate persist exclusive; do
    db="$dir/$mode.db"
    setup="PRAGMA page_size = 32768; PRAGMA journal_mode = ${mode/exclusive/persist};"
    [ "$mode" = exclusive ] && setup+=" PRAGMA locking_mode = EXCLUSIVE;"
    {
        echo "$setup"
        echo "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT);"
        for ((i = 0; i < commits; i++)); do echo "BEGIN IMMEDIATE; INSERT INTO t(v) VALUES(hex(randomblob(200))); COMMIT;"; done
    } >"$dir/$mode.sql"
    start=$(date +%s%N)
    sqlite3 "$db" <"$dir/$mode.sql" >/dev/null
    ms=$((($(date +%s%N) - start) / 1000000))
    rm -f "$db" "$db-journal"
    calls=$(strace -f -c -o "$dir/$mode.count" sqlite3 "$db" <"$dir/$mode.sql" >/dev/null 2>&1 &&
        awk '$NF == "total" { print $4 }' "$dir/$mode.count")
    rm -f "$db" "$db-journal"
    awk -v m="$mode" -v ms="$ms" -v c="$calls" -v n="$commits" \
        'BEGIN { printf "| %s | %.2f | %.1f |\n", m, ms / n, c / n }'
done
