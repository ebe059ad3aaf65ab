#!/usr/bin/env bash
# How far network storage lags behind local disk, in one run: on local disk
# and on both profiles of scripts/network-storage.sh (GlusterFS, "coherent"
# and "default"), with the same binaries and the same work:
#
#   services  two `kestrix work --shared` services (the built-in stand-in
#             engine), one per mount, over the same two bins of master clips:
#             clips per second until every clip is done;
#   soak      the reliability soak (8 processes, half on each mount): commits
#             per second;
#   editor    a bin of 1,000 mobs saved as one transaction (a new bin, then
#             two saves again), as the editor does: milliseconds per save;
#   trace     one service alone under strace: the lock held per commit (p50,
#             p99; only fcntl, close and the syncs traced) and, in a second
#             run with everything traced, the file operations per commit by
#             file and kind;
#   scale     (KESTRIX_GAP_SCALE=1) the volume mounted 8 times, 2 services on
#             each and an editor on the first saving its 1,000-mob bin every
#             few seconds: clips per second, every clip done once, integrity,
#             and the editor's wait for the lock (p50, p99, worst); the same
#             16 services and editor on local disk. Once with the stand-in
#             engine, whose services want the lock all the time, once with an
#             engine that takes 2 s a clip.
#
# Prints the tables with the ratios to local disk and keeps them in
# BUILD/network-gap/; with KESTRIX_GAP_DOCS=LABEL also puts them into
# docs/benchmarks.md under "Network storage against local disk", in a part
# of their own named LABEL (replaced when it is there).
#
#   bench/network-gap.sh [BUILD]          (BUILD defaults to build)
#
# KESTRIX_GAP_CLIPS (360), KESTRIX_GAP_SOAK_SECONDS (30), KESTRIX_GAP_TRACE_CLIPS
# (60), KESTRIX_GAP_SCALE_CLIPS (800), KESTRIX_GAP_EDITOR_INTERVAL_MS (3000),
# KESTRIX_GAP_STORAGES ("local coherent default"), KESTRIX_GAP_WORK_OPTIONS
# (options for every `kestrix work`, such as "--batch 1"); KESTRIX_GAP_TABLE_ONLY=1
# makes the tables (and the docs' part) again from the last run's results
# without measuring. Needs root and /dev/fuse
# (the harness), strace and sqlite3 (scripts/install-deps.sh network-bench).
# Nothing here is a test: it measures and asserts no time; a check that fails
# (a clip done twice, a damaged file) is printed in the table as such.
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)" || exit 1
out="$build/network-gap"
kestrix="$build/tools/kestrix/kestrix"
bench="$build/bench/kestrix_bench"
reliability="$build/tests/reliability/kestrix_reliability_tests"
clips="${KESTRIX_GAP_CLIPS:-360}"
soak_seconds="${KESTRIX_GAP_SOAK_SECONDS:-30}"
trace_clips="${KESTRIX_GAP_TRACE_CLIPS:-60}"
scale_clips="${KESTRIX_GAP_SCALE_CLIPS:-800}"
editor_interval="${KESTRIX_GAP_EDITOR_INTERVAL_MS:-3000}"
storages="${KESTRIX_GAP_STORAGES:-local coherent default}"
read -r -a work_options <<<"${KESTRIX_GAP_WORK_OPTIONS:-}"

now_ms() { date +%s%3N; }

# A bin description of COUNT master clips whose ids start after FIRST.
write_bin() {
    local name="$1" first="$2" count="$3" i
    {
        printf '{"name": "%s", "modified": 1700000000, "mobs": [' "$name"
        for ((i = first + 1; i <= first + count; i++)); do
            [ "$i" -gt $((first + 1)) ] && printf ','
            printf '{"smpteid": "060a2b340101010101010f0013000000%032x", "type": 7, "name": "clip %d", "modified": 1700000000}' \
                "$i" "$i"
        done
        printf ']}\n'
    }
}

# A new project DIR/project.db with BINS bins of CLIPS master clips in all.
make_project() {
    local dir="$1" total="$2" bins="$3" b per
    mkdir -p "$dir"
    "$kestrix" init "$dir/project.db" --shared >/dev/null || return 1
    per=$((total / bins))
    local files=()
    for ((b = 0; b < bins; b++)); do
        write_bin "reel$b" $((b * per)) $((b == bins - 1 ? total - b * per : per)) >"$dir/reel$b.json"
        files+=("$dir/reel$b.json")
    done
    "$kestrix" index "$dir/project.db" "${files[@]}" --shared >/dev/null
}

# Every clip done once, by one entry, and a sound file: "ok" or what is wrong.
check_project() {
    local db="$1" total="$2" integrity entries
    integrity="$(sqlite3 "$db" 'PRAGMA integrity_check' 2>&1 | head -n 1)"
    entries="$(sqlite3 "$db" 'SELECT count(*), count(DISTINCT mobid), sum(statusid = 4) FROM mobindexer' 2>&1)"
    if [ "$integrity" = ok ] && [ "$entries" = "$total|$total|$total" ]; then
        echo ok
    else
        echo "FAILED:integrity=$integrity,entries|clips|completed=$entries,for=$total" | tr ' ' _
    fi
}

# The path of FILE (under the first mount) through mount number N.
on_mount() {
    local path="$1" n="$2" mounts
    read -r -a mounts <<<"$MOUNTS"
    echo "${mounts[$n]}${path#"${mounts[0]}"}"
}

# Runs the services named by the arguments ("mount:indexer ...") on DB until every clip is
# done; prints the milliseconds they took.
# ENGINE (an array name) holds the engine's command after "--", or nothing
# for the built-in stand-in engine.
run_services() {
    local db="$1" log="$2" entry pids=() start
    shift 2
    start=$(now_ms)
    for entry in "$@"; do
        "$kestrix" work "$(on_mount "$db" "${entry%%:*}")" --indexer "${entry#*:}" --quiet --shared \
            ${work_options[@]+"${work_options[@]}"} \
            ${engine[@]+"${engine[@]}"} >>"$log" 2>&1 &
        pids+=($!)
    done
    for pid in "${pids[@]}"; do wait "$pid" || echo "service $pid failed" >>"$log"; done
    echo $(($(now_ms) - start))
}

percentile() { # P of the numbers on stdin
    sort -n | awk -v p="$1" '{ v[NR] = $1 } END { if (NR == 0) { print "?"; exit } i = int(NR * p / 100 + 0.999);
        if (i < 1) i = 1; if (i > NR) i = NR; print v[i] }'
}

# ---- Inside the harness (or on local disk): one storage's measurements ----
if [ "${KESTRIX_GAP_INSIDE:-}" = 1 ]; then
    storage="$2"
    results="$3"
    part="$4"
    logs="$out/$storage"
    mkdir -p "$logs"
    if [ "$storage" = local ]; then
        base="$(mktemp -d "$build/network-gap-local.XXXXXX")"
        MOUNTS="$base"
        for ((i = 1; i < 8; i++)); do MOUNTS+=" $base"; done
    else
        base="$KESTRIX_MOUNT_A/gap"
        MOUNTS="$KESTRIX_MOUNTS"
        mkdir -p "$base"
    fi
    say() { echo "$storage $*" >>"$results"; }
    if [ "$part" = main ]; then
        # Two services, one per mount.
        make_project "$base/services" "$clips" 2
        ms=$(run_services "$base/services/project.db" "$logs/services.log" 0:host-a/phonetic 1:host-b/phonetic)
        say services "$clips" "$ms" "$(check_project "$base/services/project.db" "$clips")"

        # The soak, half of its processes on each mount.
        if [ "$storage" = local ]; then
            env -u KESTRIX_TEST_DIR -u KESTRIX_TEST_SECOND_MOUNT KESTRIX_SOAK_SECONDS="$soak_seconds" \
                "$reliability" --gtest_filter='*Soak*/Dot' >"$logs/soak.log" 2>&1
        else
            KESTRIX_SOAK_SECONDS="$soak_seconds" "$reliability" --gtest_filter='*Soak*/Dot' >"$logs/soak.log" 2>&1
        fi
        status=$?
        commits=$(grep -oE ': [0-9]+ committed' "$logs/soak.log" | awk '{ n += $2 } END { print n + 0 }')
        outcome=ok
        if [ "$status" -ne 0 ]; then
            # A process that got no turn in the time is slowness, not damage.
            outcome=FAILED
            grep -q 'committed nothing' "$logs/soak.log" && ! grep -q VIOLATION "$logs/soak.log" &&
                outcome=a_process_committed_nothing
        fi
        say soak "$commits" "$soak_seconds" "$outcome"

        # The editor's save of a bin of 1,000 mobs: new, then twice again.
        make_project "$base/editor" 0 1
        for pass in new again again; do
            line=$("$bench" --editor "$base/editor/project.db" 0 0 1000 --shared 2>>"$logs/editor.log" | grep '^pass')
            say editor "$pass" "${line#pass }"
        done

        # One service alone under strace: the lock held per commit with only
        # the lock calls and syncs traced, then every file operation.
        make_project "$base/holds" "$trace_clips" 1
        db="$base/holds/project.db"
        strace -f -y -ttt --seccomp-bpf -e trace=fcntl,close,fsync,fdatasync -o "$logs/holds.trace" \
            "$kestrix" work "$db" --indexer host-a/phonetic --quiet --shared ${work_options[@]+"${work_options[@]}"} >"$logs/trace.log" 2>&1
        awk -v db="$db" -f "$here/lock-holds.awk" "$logs/holds.trace" >"$logs/holds.txt"
        say holds "$(awk '{ print $2 * 1000 }' "$logs/holds.txt" | percentile 50)" \
            "$(awk '{ print $2 * 1000 }' "$logs/holds.txt" | percentile 99)" "$(wc -l <"$logs/holds.txt")"
        make_project "$base/operations" "$trace_clips" 1
        db="$base/operations/project.db"
        strace -f -y -ttt -T -o "$logs/operations.trace" \
            "$kestrix" work "$db" --indexer host-a/phonetic --quiet --shared ${work_options[@]+"${work_options[@]}"} >>"$logs/trace.log" 2>&1
        awk -v db="$db" -f "$here/file-operations.awk" "$logs/operations.trace" | sed "s/^/$storage /" >>"$results"
    else
        # 8 mounts x 2 services, and the editor on the first mount: with the
        # stand-in engine (a few milliseconds a clip, so that the services
        # want the lock all the time), then with an engine that takes 2 s.
        for variant in scale scale-2s; do
            engine=()
            [ "$variant" = scale-2s ] && engine=(-- sh -c 'sleep 2 && echo engine >"$1"' engine '{pat}')
            make_project "$base/$variant" "$scale_clips" 8
            db="$base/$variant/project.db"
            "$bench" --editor "$db" 0 0 1000 --shared >/dev/null 2>>"$logs/$variant-editor.log"
            "$bench" --editor "$db" 100000 "$editor_interval" 1000 --shared >"$logs/$variant-editor.txt" \
                2>>"$logs/$variant-editor.log" &
            editor=$!
            entries=()
            for ((m = 0; m < 8; m++)); do entries+=("$m:host-$m/phonetic-1" "$m:host-$m/phonetic-2"); done
            ms=$(run_services "$db" "$logs/$variant.log" "${entries[@]}")
            kill -TERM "$editor" 2>/dev/null
            wait "$editor"
            waits="$(awk '/^pass/ { print $2 }' "$logs/$variant-editor.txt")"
            say "$variant" "$scale_clips" "$ms" "$(check_project "$db" "$scale_clips")" \
                "$(echo "$waits" | percentile 50)" "$(echo "$waits" | percentile 99)" \
                "$(echo "$waits" | percentile 100)" "$(echo "$waits" | grep -c .)"
        done
        engine=()
    fi
    [ "$storage" = local ] && rm -rf "$base"
    exit 0
fi

# ---- The run: every storage, then the tables ----
results="$out/results.txt"
if [ "${KESTRIX_GAP_TABLE_ONLY:-}" != 1 ]; then
for program in "$kestrix" "$bench" "$reliability"; do
    [ -x "$program" ] || { echo "network-gap: $program is not built (configure with -DKESTRIX_BUILD_BENCHMARKS=ON)" >&2; exit 1; }
done
"$root/scripts/install-deps.sh" network-bench >&2 || exit 1
rm -rf "$out"
mkdir -p "$out"
: >"$results"
for storage in $storages; do
    for part in main ${KESTRIX_GAP_SCALE:+scale}; do
        [ "$storage" = default ] && [ "$part" = scale ] && continue
        echo "network-gap: $storage, $part" >&2
        if [ "$storage" = local ]; then
            KESTRIX_GAP_INSIDE=1 "$0" "$build" local "$results" "$part" >"$out/local-$part.log" 2>&1
        else
            mounts=2
            [ "$part" = scale ] && mounts=8
            KESTRIX_HARNESS_MOUNTS=$mounts KESTRIX_GAP_INSIDE=1 "$root/scripts/network-storage.sh" --profile "$storage" \
                -- "$0" "$build" "$storage" "$results" "$part" >"$out/$storage-$part.log" 2>&1
        fi
        status=$?
        [ "$status" -eq 0 ] || { echo "network-gap: the $storage run failed (exit $status):" >&2; tail -n 20 "$out/$storage-$part.log" >&2; }
    done
done
fi

# ---- Tables ----
value() { # storage, key, field number (after the key)
    awk -v s="$1" -v k="$2" -v f="$3" '$1 == s && $2 == k { print $(f + 2); exit }' "$results"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "" || b == "" || b == 0) print "?"; else printf "%.1f %%", 100 * a / b }'; }
rate() { awk -v n="$1" -v ms="$2" 'BEGIN { if (n == "" || ms == "" || ms == 0) print ""; else printf "%.1f", n * 1000 / ms }'; }
median_editor() { awk -v s="$1" -v p="$2" '$1 == s && $2 == "editor" && $3 == p { print $5 }' "$results" | percentile 50; }
{
    echo "| storage | service clips/s | against local | soak commits/s | against local | 1,000-mob save, new bin (ms) | saved again (ms) | lock held per commit p50 / p99 (ms) | file operations per commit |"
    echo "|---|---|---|---|---|---|---|---|---|"
    local_clips=$(rate "$(value local services 1)" "$(value local services 2)")
    local_soak=$(awk -v c="$(value local soak 1)" -v s="$(value local soak 2)" 'BEGIN { if (s > 0) printf "%.1f", c / s }')
    for storage in $storages; do
        c=$(rate "$(value "$storage" services 1)" "$(value "$storage" services 2)")
        s=$(awk -v c="$(value "$storage" soak 1)" -v s="$(value "$storage" soak 2)" 'BEGIN { if (s > 0) printf "%.1f", c / s }')
        checks="$(value "$storage" services 3)"
        [ "$checks" = ok ] || c="$c (services: $(awk -v s="$storage" '$1 == s && $2 == "services" { $1 = $2 = $3 = $4 = ""; print; exit }' "$results"))"
        soak_outcome="$(value "$storage" soak 3)"
        [ "$soak_outcome" = ok ] || s="$s (soak: ${soak_outcome//_/ })"
        per_commit=$(awk -v s="$storage" '$1 == s && $2 == "commits" { c = $3 } $1 == s && $2 == "ops" && $3 != "pat" { n += $5 }
            END { if (c > 0) printf "%.1f", n / c; else print "?" }' "$results")
        new=$(awk -v s="$storage" '$1 == s && $2 == "editor" && $3 == "new" { printf "%.0f", $5 }' "$results")
        again=$(median_editor "$storage" again | awk '{ printf "%.0f", $1 }')
        holds="$(value "$storage" holds 1) / $(value "$storage" holds 2)"
        echo "| $storage | $c | $(ratio "$c" "$local_clips") | $s | $(ratio "$s" "$local_soak") | $new | $again | $holds | $per_commit |"
    done
    echo
    echo "File operations per commit, by file and kind (one service alone, $trace_clips clips; the .pat files per clip):"
    echo
    header="| file | kind |"
    rule="|---|---|"
    for storage in $storages; do
        header+=" $storage: count | ms |"
        rule+="---|---|"
    done
    echo "$header"
    echo "$rule"
    awk '$2 == "ops" { print $3, $4 }' "$results" | sort -u | while read -r f k; do
        row="| $f | $k |"
        for storage in $storages; do
            row+=$(awk -v s="$storage" -v f="$f" -v k="$k" -v clips="$trace_clips" '
                $1 == s && $2 == "commits" { c = $3 }
                $1 == s && $2 == "ops" && $3 == f && $4 == k { n = $5; t = $6 }
                END { if (f == "pat") c = clips; if (c > 0 && n != "") printf " %.1f | %.2f |", n / c, 1000 * t / c; else printf " | |" }' "$results")
        done
        echo "$row"
    done
    if [ -n "${KESTRIX_GAP_SCALE:-}" ]; then
        echo
        measured_clips=$(awk '$2 == "scale" { print $3; exit }' "$results")
        echo "8 mounts x 2 services and the editor (${measured_clips:-$scale_clips} clips," \
            "a 1,000-mob save every $editor_interval ms):"
        echo
        echo "| storage | engine | clips/s | against local | every clip once, integrity | editor's saves | lock wait p50 / p99 / worst (ms) |"
        echo "|---|---|---|---|---|---|---|"
        for variant in scale scale-2s; do
            local_scale=$(rate "$(value local "$variant" 1)" "$(value local "$variant" 2)")
            for storage in $storages; do
                [ "$storage" = default ] && continue
                [ -n "$(value "$storage" "$variant" 1)" ] || continue
                c=$(rate "$(value "$storage" "$variant" 1)" "$(value "$storage" "$variant" 2)")
                echo "| $storage | $([ "$variant" = scale ] && echo stand-in || echo "2 s a clip") | $c |" \
                    "$(ratio "$c" "$local_scale") | $(value "$storage" "$variant" 3) | $(value "$storage" "$variant" 7) |" \
                    "$(value "$storage" "$variant" 4) / $(value "$storage" "$variant" 5) / $(value "$storage" "$variant" 6) |"
            done
        done
    fi
} >"$out/table.md"
cat "$out/table.md"

if [ -n "${KESTRIX_GAP_DOCS:-}" ]; then
    docs="$root/docs/benchmarks.md"
    label="$KESTRIX_GAP_DOCS"
    begin="<!-- network-gap $label -->"
    end="<!-- /network-gap $label -->"
    grep -q '^## Network storage against local disk' "$docs" ||
        printf '\n## Network storage against local disk\n\n`bench/network-gap.sh` (see its header) measures, in one run, local disk and\nboth GlusterFS profiles of `scripts/network-storage.sh`.\n' >>"$docs"
    block="$(printf '%s\n\n%s\n\n%s' "$begin" "$(cat "$out/table.md")" "$end")"
    if grep -qF "$begin" "$docs"; then
        awk -v b="$begin" -v e="$end" -v f="$out/table.md" '
            $0 == b { print; print ""; while ((getline line < f) > 0) print line; print ""; skip = 1; next }
            $0 == e { skip = 0 } !skip' "$docs" >"$docs.new" && mv "$docs.new" "$docs"
    else
        printf '\n%s\n' "$block" >>"$docs"
    fi
    echo "network-gap: the table is in $docs ($label)" >&2
fi
