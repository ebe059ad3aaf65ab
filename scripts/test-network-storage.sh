#!/usr/bin/env bash
# The multi-machine tests on real network file systems, on each storage shape
# and profile of scripts/network-storage.sh: the soak and the crash test with
# their processes split over the two mounts, two index services one per
# mount, a writer cut off from the server while it holds the marker
# (link-cut), a holder cut off in the middle of a transaction, the other
# machine still holding the lock or done when it comes back (fencing), the
# change-marker layer's own checks of stale views and taken markers, and
# check-storage run on both mounts at once (its verdict must be the
# profile's: "not safe" on GlusterFS's default one, "safe" on the coherent
# ones). On the replicated GlusterFS volume the soak and the two services run
# once more while one of the three servers dies and comes back
# (soak-server-down, services-server-down): nothing may be lost, the heal
# must end with no split-brain and the three copies alike. On sshfs, which
# forwards no locks, and on MooseFS's default profile, whose clients cache
# the commit record, the one case is that a shared open is refused at once
# and check-storage says "not safe" with the reason (refused).
# Prints one line per case, a table and the closing count; the logs stay in
# BUILD/network-storage/.
#
#   scripts/test-network-storage.sh [BUILD]      (BUILD defaults to build)
#
# KESTRIX_NETWORK_STORAGE_SHAPES chooses the shapes ("gluster gluster-replica
# moosefs"; add "sshfs" for the refusal); the shapes run side by side, each
# shape's profiles one after the other but MooseFS's side by side too
# (KESTRIX_NETWORK_STORAGE_SERIAL=1 runs everything one after the other).
# KESTRIX_NETWORK_STORAGE_PROFILES chooses the profiles ("coherent default
# local"; "local" runs the soak and the services on local disk, for the
# throughput table at the end; sshfs has one profile, "default").
# Lengths (bounded, for CI): KESTRIX_SOAK_SECONDS, KESTRIX_CRASH_COUNT (kills
# for each of three shards), KESTRIX_SERVICES_CLIPS: 60, 30 and 360 on the
# single GlusterFS volume (on a slow share every writer must get its turns),
# 30, 10 and 120 on the other shapes, unless set; the measured runs of
# docs/shared-storage.md use 60 and 50.
# Every failure fails the run. KESTRIX_NETWORK_STORAGE_TOLERATED may name
# profiles ("default": on every shape) or SHAPE:PROFILE pairs whose failures
# are only reported, as a known limitation (see docs/shared-storage.md), for
# storage that the library cannot make safe.
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# The cases that are scripts of their own call this file again with their
# name first (--server-down, --refused), then the build folder.
mode=""
case "${1:-}" in --server-down | --refused) mode="$1"; shift ;; esac
build="$(cd "${1:-build}" && pwd)" || exit 1
logs="$build/network-storage"
shapes="${KESTRIX_NETWORK_STORAGE_SHAPES:-gluster gluster-replica moosefs}"
profiles="${KESTRIX_NETWORK_STORAGE_PROFILES:-coherent default local}"
tolerated=" ${KESTRIX_NETWORK_STORAGE_TOLERATED:-} "
reliability="$build/tests/reliability/kestrix_reliability_tests"
tool_tests="$build/tests/tool/kestrix_tool_tests"
layer_tests="$build/tests/kestrix_sqlite_ext_tests"
tool="$build/tools/kestrix/kestrix"

# The lengths of a shape: $1.
lengths() {
    if [ "$1" = gluster ] || [ "$1" = local ]; then
        soak_seconds="${KESTRIX_SOAK_SECONDS:-60}" crash_count="${KESTRIX_CRASH_COUNT:-30}"
        services_clips="${KESTRIX_SERVICES_CLIPS:-360}"
    else
        soak_seconds="${KESTRIX_SOAK_SECONDS:-30}" crash_count="${KESTRIX_CRASH_COUNT:-10}"
        services_clips="${KESTRIX_SERVICES_CLIPS:-120}"
    fi
}

say() { echo "network-storage: $*"; }

# One server of the replicated volume dies in the middle of a test and comes
# back (inside the harness, as a case's command; the test must still run when
# the server is stopped):
#   --server-down BUILD SECONDS COMMAND...   server 3 is stopped SECONDS after the
#                                      command started, started again 15 s later
# Then the heal must end, with nothing left to heal and no split-brain, and
# the three bricks must hold the same files with the same bytes.
if [ "$mode" = --server-down ]; then
    after="$2"
    shift 2
    export KESTRIX_KEEP_TEST_PROJECTS=1
    "$@" &
    pid=$!
    sleep "$after"
    status=0
    if kill -0 "$pid" 2>/dev/null; then
        "$KESTRIX_STORAGE_CONTROL" stop 3 || status=1
        sleep 15
        "$KESTRIX_STORAGE_CONTROL" start 3 || status=1
        # A fast run may end while the server is down: it comes back all the
        # same, and the heal and the bricks are checked as ever.
        kill -0 "$pid" 2>/dev/null || say "the test ended while server 3 was down"
    else
        say "the test ended before server 3 was stopped: too short"
        status=1
    fi
    wait "$pid" || status=1
    "$KESTRIX_STORAGE_CONTROL" heal || status=1
    info="$("$KESTRIX_STORAGE_CONTROL" heal-info 2>&1)"
    echo "$info"
    if grep -E '^Number of entries: ' <<<"$info" | grep -qv ': 0$' ||
        grep -E '^Number of entries in split-brain: ' <<<"$info" | grep -qv ': 0$' ||
        [ "$(grep -c '^Status: Connected' <<<"$info")" -ne 6 ]; then
        say "heal info is not empty on three connected bricks"
        status=1
    fi
    read -r -a bricks <<<"$KESTRIX_STORAGE_BRICKS"
    relative="${KESTRIX_TEST_DIR#"$KESTRIX_MOUNT_A"}"
    listing() { (cd "$1$relative" && find . -path ./.glusterfs -prune -o -type f -print | sort); }
    listing "${bricks[0]}" >"$KESTRIX_TEST_DIR/../.files-1"
    [ -s "$KESTRIX_TEST_DIR/../.files-1" ] || { say "brick 1 holds no test files"; status=1; }
    for index in 1 2; do
        if ! diff <(listing "${bricks[$index]}") "$KESTRIX_TEST_DIR/../.files-1" >/dev/null; then
            say "brick $((index + 1)) does not hold the same files as brick 1:"
            diff <(listing "${bricks[$index]}") "$KESTRIX_TEST_DIR/../.files-1" | head -n 20
            status=1
            continue
        fi
        while read -r file; do
            cmp -s "${bricks[0]}$relative/$file" "${bricks[$index]}$relative/$file" ||
                { say "brick $((index + 1))'s copy of $file differs from brick 1's"; status=1; }
        done <"$KESTRIX_TEST_DIR/../.files-1"
    done
    say "bricks compared: $(wc -l <"$KESTRIX_TEST_DIR/../.files-1") files on each"
    rm -f "$KESTRIX_TEST_DIR/../.files-1"
    rm -rf "$KESTRIX_TEST_DIR"/kestrix-test-*
    exit "$status"
fi

# Storage that cannot hold a shared database (inside the harness, as a
# case's command): a shared open fails at once, naming the storage and the
# reason, and leaves no database; check-storage on both mounts at once says
# "not safe" with the reason. sshfs forwards no locks; MooseFS as it comes
# keeps the commit record in each client's cache for 30 s.
if [ "$mode" = --refused ]; then
    status=0
    case "$KESTRIX_STORAGE_SHAPE" in
    sshfs)
        names='sshfs' reason='lock' verdict_reason='locks do not reach across these machines'
        ;;
    *)
        names='MooseFS client' reason='mfsxattrcacheto' verdict_reason='mfsxattrcacheto'
        ;;
    esac
    dir="$KESTRIX_TEST_DIR/refused"
    mkdir -p "$dir"
    start=$SECONDS
    timeout 60 "$tool" init --shared "$dir/project.db" >"$dir/../refused.out" 2>"$dir/../refused.err"
    code=$?
    cat "$dir/../refused.out" "$dir/../refused.err"
    say "shared open: exit $code after $((SECONDS - start)) s"
    [ "$code" -ne 0 ] && [ "$code" -ne 124 ] || { say "the shared open was not refused"; status=1; }
    [ $((SECONDS - start)) -le 10 ] || { say "the refusal was not at once"; status=1; }
    grep -qi "$names" "$dir/../refused.err" || { say "the error does not name the storage ($names)"; status=1; }
    grep -qi "$reason" "$dir/../refused.err" || { say "the error does not give the reason ($reason)"; status=1; }
    if [ -s "$dir/project.db" ]; then
        say "the refused open left a database behind"
        status=1
    fi
    rm -rf "$dir" "$dir/../refused.out" "$dir/../refused.err"
    mkdir -p "$dir"
    second="${dir/#"$KESTRIX_MOUNT_A"/"$KESTRIX_MOUNT_B"}"
    timeout 300 "$tool" check-storage "$dir" >"$KESTRIX_TEST_DIR/../check-a.out" 2>&1 &
    first=$!
    timeout 300 "$tool" check-storage "$second" >"$KESTRIX_TEST_DIR/../check-b.out" 2>&1 &
    other=$!
    wait "$first"
    code_a=$?
    wait "$other"
    code_b=$?
    for run in a b; do
        echo "--- check-storage on mount $run"
        cat "$KESTRIX_TEST_DIR/../check-$run.out"
        grep -q 'Verdict: not safe' "$KESTRIX_TEST_DIR/../check-$run.out" ||
            { say "check-storage on mount $run does not say \"not safe\""; status=1; }
        grep -q "$verdict_reason" "$KESTRIX_TEST_DIR/../check-$run.out" ||
            { say "check-storage on mount $run does not give the reason ($verdict_reason)"; status=1; }
    done
    [ "$code_a" -eq 1 ] && [ "$code_b" -eq 1 ] ||
        { say "check-storage exit codes $code_a and $code_b (1 expected: not safe)"; status=1; }
    rm -rf "$dir" "$KESTRIX_TEST_DIR/../check-a.out" "$KESTRIX_TEST_DIR/../check-b.out"
    exit "$status"
fi

# Inside the harness: runs every case, one result line each into $2.
if [ "${KESTRIX_INSIDE_HARNESS:-}" = 1 ]; then
    profile="$KESTRIX_STORAGE_PROFILE"
    shape="${KESTRIX_STORAGE_SHAPE:-local}"
    results="$2"
    lengths "$shape"
    export KESTRIX_SOAK_SECONDS="$soak_seconds" KESTRIX_CRASH_COUNT="$crash_count"
    export KESTRIX_SERVICES_CLIPS="$services_clips"
    # A case is stopped as hung when its log has not grown for $stall
    # seconds: the test programs print how far they are at least every 30 s
    # and stop themselves once they make no progress for
    # KESTRIX_TEST_STALL_SECONDS, so a silent log means a process that cannot
    # even do that. The limit given to each case is only a backstop, far past
    # any slow machine. Every 30 s the case's latest line goes to the
    # terminal (descriptor 3, which the caller opened).
    stall=$((${KESTRIX_TEST_STALL_SECONDS:-600} + 120))
    live() { { echo "network-storage: $*" >&3; } 2>/dev/null || true; }
    run_case() {
        local name="$1" limit="$2"
        shift 2
        local log="$logs/$shape-$profile-$name.log" start=$SECONDS status pid size=-1 grown=$SECONDS shown=$SECONDS
        timeout --kill-after=30 "$((limit * 4))" "$@" >"$log" 2>&1 &
        pid=$!
        case_pid=$pid
        while kill -0 "$pid" 2>/dev/null; do
            sleep 1
            local now_size
            now_size=$(stat -c %s "$log" 2>/dev/null || echo 0)
            if [ "$now_size" != "$size" ]; then size=$now_size; grown=$SECONDS; fi
            if [ $((SECONDS - grown)) -ge "$stall" ]; then
                echo "network-storage: stopped as hung: no output for $stall s" >>"$log"
                kill -TERM "$pid" 2>/dev/null
                break
            fi
            if [ $((SECONDS - shown)) -ge 30 ]; then
                shown=$SECONDS
                live "$shape $profile $name: $((SECONDS - start)) s so far; $(tail -n 1 "$log" | cut -c1-160)"
            fi
        done
        wait "$pid"
        status=$?
        [ "$status" -eq 124 ] && echo "network-storage: timed out after $((limit * 4)) s" >>"$log"
        # A filter that matches nothing passes in gtest: that is no pass here.
        if [ "$status" -eq 0 ] && grep -q '^\[==========\] Running' "$log" && ! grep -q '^\[  PASSED  \] [1-9]' "$log"
        then
            echo "network-storage: no test ran" >>"$log"
            status=99
        fi
        live "$shape $profile $name: ended with status $status after $((SECONDS - start)) s"
        echo "$name $status $((SECONDS - start))" >>"$results"
    }
    # timeout runs a case in a process group of its own, out of reach of the
    # harness's stop of this one's group: stopped, this passes it on (timeout
    # hands it to the case's whole group) and waits for the case to end.
    case_pid=""
    stop_case() {
        [ -n "$case_pid" ] && kill -TERM "$case_pid" 2>/dev/null && wait "$case_pid"
        exit 143
    }
    trap stop_case INT TERM HUP
    # KESTRIX_CASES: the cases to run (the shape's all unless set).
    case "$shape:$profile" in
    sshfs:* | moosefs:default) all="refused" ;;
    gluster-replica:*) all="soak crash services link-cut layer check fencing soak-server-down services-server-down" ;;
    *) all="soak crash services link-cut layer check fencing" ;;
    esac
    wanted=" ${KESTRIX_CASES:-$all} "
    want() { [[ "$wanted" == *" $1 "* ]]; }
    # How long a cut-off client keeps its locks, as the harness says.
    release="${KESTRIX_HARNESS_PING_TIMEOUT:-10}"
    soak_case=("$reliability" --gtest_filter='*Soak*/Dot')
    services_case=("$tool_tests" --gtest_filter='*TwoServices*/Shared')
    want soak && run_case soak $((KESTRIX_SOAK_SECONDS * 3 + 300)) "${soak_case[@]}"
    want crash && run_case crash $((KESTRIX_CRASH_COUNT * 12 + 300)) "$reliability" --gtest_filter='*Crash*/Dot_*'
    want services && run_case services $((KESTRIX_SERVICES_CLIPS * 2 + 300)) "${services_case[@]}"
    want link-cut && run_case link-cut $((600 + release * 4)) "$reliability" --gtest_filter='LinkCut.*'
    want layer && run_case layer 300 "$layer_tests" \
        --gtest_filter='SharedStorage.ViewOlder*:SharedStorage.WriterWhoseMarker*:SharedStorage.EveryCommit*'
    want check && run_case check 600 "$tool_tests" --gtest_filter='CheckStorageCommandTest.TwoRuns*'
    want fencing && run_case fencing $((900 + release * 12)) "$reliability" --gtest_filter='Fencing.*'
    # The server dies 8 s in and is back 15 s later: the soak runs 40 s at
    # least, and the services get clips enough to last about as long.
    want soak-server-down &&
        KESTRIX_SOAK_SECONDS=$((KESTRIX_SOAK_SECONDS > 40 ? KESTRIX_SOAK_SECONDS : 40)) \
            run_case soak-server-down 600 "$0" --server-down "$build" 8 "${soak_case[@]}"
    want services-server-down &&
        KESTRIX_SERVICES_CLIPS=$((KESTRIX_SERVICES_CLIPS > 600 ? KESTRIX_SERVICES_CLIPS : 600)) \
            run_case services-server-down 900 "$0" --server-down "$build" 8 "${services_case[@]}"
    want refused && run_case refused 700 "$0" --refused "$build"
    exit 0
fi

for program in "$reliability" "$tool_tests" "$layer_tests" "$tool"; do
    [ -x "$program" ] || { echo "network-storage: $program is not built" >&2; exit 1; }
done
mkdir -p "$logs"
# The runs: SHAPE:PROFILE, in the order of the table.
runs=()
for shape in $shapes; do
    case "$shape" in
    gluster | gluster-replica | moosefs) shape_profiles="coherent default" ;;
    sshfs) shape_profiles="default" ;;
    *) echo "network-storage: unknown shape \"$shape\" (gluster, gluster-replica, moosefs or sshfs)" >&2; exit 2 ;;
    esac
    for profile in $shape_profiles; do
        [[ " $profiles " == *" $profile "* ]] && runs+=("$shape:$profile")
    done
done
[[ " $profiles " == *" local "* ]] && runs+=("local:local")

# Runs one SHAPE:PROFILE; its outcome is "$logs/SHAPE-PROFILE-harness.status".
run_one() {
    local shape="${1%%:*}" profile="${1#*:}" status
    local results="$logs/$shape-$profile-results.txt" harness_log="$logs/$shape-$profile-harness.log"
    : >"$results"
    lengths "$shape"
    say "$shape $profile (soak $soak_seconds s, 3 x $crash_count kills, $services_clips clips)"
    if [ "$shape" = local ]; then
        # The same soak and services on local disk, for the throughput table.
        env -u KESTRIX_TEST_DIR -u KESTRIX_TEST_SECOND_MOUNT -u KESTRIX_STORAGE_SHAPE KESTRIX_INSIDE_HARNESS=1 \
            KESTRIX_STORAGE_PROFILE=local KESTRIX_CASES="soak services" "$0" "$build" "$results" \
            >"$harness_log" 2>&1
    else
        # In the background, so that its PID is known to stop_runs below.
        KESTRIX_INSIDE_HARNESS=1 "$here/network-storage.sh" --storage "$shape" --profile "$profile" -- \
            "$0" "$build" "$results" >"$harness_log" 2>&1 &
        echo $! >"$logs/$shape-$profile-harness.pid"
        wait $!
    fi
    status=$?
    rm -f "$logs/$shape-$profile-harness.pid"
    echo "$status" >"$logs/$shape-$profile-harness.status"
}
# The cases' live lines come through descriptor 3 to this terminal.
exec 3>&1
pids=()
# Stopped, the shells that run the shapes stop, and the harness runs are told
# (each tears down what it started) and waited for.
stop_runs() {
    local pid file harnesses=()
    echo "network-storage: stopped; stopping the harness runs" >&2
    for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null; done
    for file in "$logs"/*-harness.pid; do
        [ -f "$file" ] && harnesses+=("$(cat "$file")") && rm -f "$file"
    done
    for pid in "${harnesses[@]}"; do kill -TERM "$pid" 2>/dev/null; done
    for pid in "${harnesses[@]}"; do while kill -0 "$pid" 2>/dev/null; do sleep 0.2; done; done
    exit 130
}
trap stop_runs INT TERM HUP
for shape in $shapes local; do
    shape_runs=()
    for entry in "${runs[@]}"; do [ "${entry%%:*}" = "$shape" ] && shape_runs+=("$entry"); done
    [ ${#shape_runs[@]} -gt 0 ] || continue
    rm -f "$logs/$shape"-*-harness.status
    if [ "${KESTRIX_NETWORK_STORAGE_SERIAL:-0}" = 1 ]; then
        for entry in "${shape_runs[@]}"; do run_one "$entry"; done
    elif [ "$shape" = moosefs ]; then
        # MooseFS's profiles side by side too: its link-cut, fencing and
        # check cases each wait one to two minutes for the master to let go
        # of a cut-off client's locks.
        for entry in "${shape_runs[@]}"; do
            run_one "$entry" &
            pids+=($!)
        done
    else
        # Each shape's runs one after the other, the shapes side by side: the
        # cases wait on the network far more than they compute.
        (for entry in "${shape_runs[@]}"; do run_one "$entry"; done) &
        pids+=($!)
    fi
done
wait
trap - INT TERM HUP

passed=0
failed=0
known=0
skipped=0
table=""
row() { table+="$(printf '| %-15s | %-8s | %-20s | %-17s | %5s |' "$@")"$'\n'; }
for entry in "${runs[@]}"; do
    shape="${entry%%:*}" profile="${entry#*:}"
    results="$logs/$shape-$profile-results.txt"
    harness_log="$logs/$shape-$profile-harness.log"
    status="$(cat "$logs/$shape-$profile-harness.status" 2>/dev/null || echo 1)"
    if [ "$status" -eq 77 ]; then
        cat "$harness_log" >&2
        skipped=$((skipped + 1))
        row "$shape" "$profile" all SKIPPED -
        continue
    fi
    if [ "$status" -ne 0 ] || [ ! -s "$results" ]; then
        echo "network-storage: the harness failed on $shape $profile:" >&2
        tail -n 40 "$harness_log" >&2
        failed=$((failed + 1))
        row "$shape" "$profile" harness FAILED -
        continue
    fi
    while read -r name status seconds; do
        if [ "$status" -eq 0 ]; then
            outcome=passed
            passed=$((passed + 1))
        elif [[ "$tolerated" == *" $profile "* ]] || [[ "$tolerated" == *" $shape:$profile "* ]]; then
            outcome="KNOWN LIMITATION"
            known=$((known + 1))
        else
            outcome=FAILED
            failed=$((failed + 1))
        fi
        say "$shape $profile $name: $outcome in $seconds s (log: $logs/$shape-$profile-$name.log)"
        if [ "$status" -ne 0 ]; then
            grep -E 'Failure|VIOLATION|Expected|Which is|error|FAILED|timed out|network-storage:' \
                "$logs/$shape-$profile-$name.log" | head -n 25 | sed 's/^/    /'
        fi
        row "$shape" "$profile" "$name" "$outcome" "$seconds"
    done <"$results"
done

echo
echo "| storage         | profile  | case                 | outcome           |     s |"
echo "|-----------------|----------|----------------------|-------------------|-------|"
printf '%s' "$table"
echo
# Throughput: commits of the soak's eight processes, clips of the two
# services, per second, on each storage of this run.
echo "| storage         | profile  | soak commits | per s | service clips | per s |"
echo "|-----------------|----------|--------------|-------|---------------|-------|"
for entry in "${runs[@]}"; do
    shape="${entry%%:*}" profile="${entry#*:}"
    soak="$logs/$shape-$profile-soak.log"
    services="$logs/$shape-$profile-services.log"
    [ -f "$soak" ] || continue
    lengths "$shape"
    commits=$(grep -oE ': [0-9]+ committed' "$soak" | awk '{ n += $2 } END { print n + 0 }')
    clips=$(grep -oE 'host-a completed [0-9]+, host-b [0-9]+' "$services" 2>/dev/null |
        awk '{ gsub(",", ""); print $3 + $5 }')
    service_ms=$(grep -oE 'TwoServicesTest.*/Shared \([0-9]+ ms\)' "$services" 2>/dev/null |
        grep -oE '[0-9]+ ms' | awk '{ print $1 }')
    awk -v h="$shape" -v p="$profile" -v c="$commits" -v s="$soak_seconds" -v k="${clips:-}" -v m="${service_ms:-}" \
        'BEGIN { printf "| %-15s | %-8s | %12s | %5.1f | %13s | %5s |\n", h, p, c, c / s, (k == "" ? "?" : k),
                 (k == "" || m == "" ? "?" : sprintf("%.1f", k * 1000 / m)) }'
done
echo
if [ "$known" -gt 0 ]; then
    echo "network-storage: $known case(s) failed on a profile where failure is a known, documented limitation" \
        "(docs/shared-storage.md); they do not fail the run."
fi
if [ "$skipped" -gt 0 ]; then
    echo "network-storage: SKIPPED on $skipped run(s): nothing ran on a network file system there."
fi
echo "network-storage: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
