#!/usr/bin/env bash
# The multi-machine tests on a real network file system, on both profiles of
# scripts/network-storage.sh: the soak and the crash test with their
# processes split over the two mounts, two index services one per mount, a
# writer cut off from the server while it holds the marker (link-cut), a
# holder cut off in the middle of a transaction, the other machine still
# holding the lock or done when it comes back (fencing), the
# change-marker layer's own checks of stale views and taken markers, and
# check-storage run on both mounts at once (its verdict must be the
# profile's: "not safe" on the default one, "safe" on the coherent one).
# Prints one line per case, a table and the closing count; the logs stay in
# BUILD/network-storage/.
#
#   scripts/test-network-storage.sh [BUILD]      (BUILD defaults to build)
#
# Lengths (bounded, for CI): KESTRIX_SOAK_SECONDS (60: on a slow share every
# writer must get its turns), KESTRIX_CRASH_COUNT (30 kills for each of three
# shards), KESTRIX_SERVICES_CLIPS (360); the measured runs of
# docs/shared-storage.md use 60 and 50.
# KESTRIX_NETWORK_STORAGE_PROFILES chooses the profiles ("coherent default
# local"; "local" runs the soak and the services on local disk, for the
# throughput table at the end).
# Every failure fails the run. KESTRIX_NETWORK_STORAGE_TOLERATED may name
# profiles whose failures are only reported, as a known limitation (see
# docs/shared-storage.md), for storage that the library cannot make safe.
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="$(cd "${1:-build}" && pwd)" || exit 1
logs="$build/network-storage"
profiles="${KESTRIX_NETWORK_STORAGE_PROFILES:-coherent default local}"
tolerated=" ${KESTRIX_NETWORK_STORAGE_TOLERATED:-} "
export KESTRIX_SOAK_SECONDS="${KESTRIX_SOAK_SECONDS:-60}"
export KESTRIX_CRASH_COUNT="${KESTRIX_CRASH_COUNT:-30}"
export KESTRIX_SERVICES_CLIPS="${KESTRIX_SERVICES_CLIPS:-360}"
reliability="$build/tests/reliability/kestrix_reliability_tests"
tool_tests="$build/tests/tool/kestrix_tool_tests"
layer_tests="$build/tests/kestrix_sqlite_ext_tests"

# Inside the harness: runs every case, one result line each into $2.
if [ "${KESTRIX_INSIDE_HARNESS:-}" = 1 ]; then
    profile="$KESTRIX_STORAGE_PROFILE"
    results="$2"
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
        local log="$logs/$profile-$name.log" start=$SECONDS status pid size=-1 grown=$SECONDS shown=$SECONDS
        timeout --kill-after=30 "$((limit * 4))" "$@" >"$log" 2>&1 &
        pid=$!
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
                live "$profile $name: $((SECONDS - start)) s so far; $(tail -n 1 "$log" | cut -c1-160)"
            fi
        done
        wait "$pid"
        status=$?
        [ "$status" -eq 124 ] && echo "network-storage: timed out after $((limit * 4)) s" >>"$log"
        # A filter that matches nothing passes in gtest: that is no pass here.
        if [ "$status" -eq 0 ] && [[ "$1" == *_tests ]] && ! grep -q '^\[  PASSED  \] [1-9]' "$log"; then
            echo "network-storage: no test ran" >>"$log"
            status=99
        fi
        live "$profile $name: ended with status $status after $((SECONDS - start)) s"
        echo "$name $status $((SECONDS - start))" >>"$results"
    }
    # KESTRIX_CASES: the cases to run (all unless set).
    wanted=" ${KESTRIX_CASES:-soak crash services link-cut layer check fencing} "
    want() { [[ "$wanted" == *" $1 "* ]]; }
    want soak && run_case soak $((KESTRIX_SOAK_SECONDS * 3 + 300)) "$reliability" --gtest_filter='*Soak*/Dot'
    want crash && run_case crash $((KESTRIX_CRASH_COUNT * 12 + 300)) "$reliability" --gtest_filter='*Crash*/Dot_*'
    want services &&
        run_case services $((KESTRIX_SERVICES_CLIPS * 2 + 300)) "$tool_tests" --gtest_filter='*TwoServices*/Shared'
    want link-cut && run_case link-cut 600 "$reliability" --gtest_filter='LinkCut.*'
    want layer && run_case layer 300 "$layer_tests" \
        --gtest_filter='SharedStorage.ViewOlder*:SharedStorage.WriterWhoseMarker*:SharedStorage.EveryCommit*'
    want check && run_case check 600 "$tool_tests" --gtest_filter='CheckStorageCommandTest.TwoRuns*'
    want fencing && run_case fencing 900 "$reliability" --gtest_filter='Fencing.*'
    exit 0
fi

for program in "$reliability" "$tool_tests" "$layer_tests"; do
    [ -x "$program" ] || { echo "network-storage: $program is not built" >&2; exit 1; }
done
mkdir -p "$logs"
passed=0
failed=0
known=0
skipped=0
table=""
for profile in $profiles; do
    results="$logs/$profile-results.txt"
    : >"$results"
    echo "network-storage: $profile profile (soak ${KESTRIX_SOAK_SECONDS} s, 3 x ${KESTRIX_CRASH_COUNT} kills," \
        "${KESTRIX_SERVICES_CLIPS} clips)"
    # The cases' live lines come through descriptor 3 to this terminal.
    exec 3>&1
    if [ "$profile" = local ]; then
        # The same soak and services on local disk, for the throughput table.
        env -u KESTRIX_TEST_DIR -u KESTRIX_TEST_SECOND_MOUNT KESTRIX_INSIDE_HARNESS=1 KESTRIX_STORAGE_PROFILE=local \
            KESTRIX_CASES="soak services" "$0" "$build" "$results" >"$logs/$profile-harness.log" 2>&1
    else
        KESTRIX_INSIDE_HARNESS=1 "$here/network-storage.sh" --profile "$profile" -- "$0" "$build" "$results" \
            >"$logs/$profile-harness.log" 2>&1
    fi
    status=$?
    if [ "$status" -eq 77 ]; then
        cat "$logs/$profile-harness.log" >&2
        skipped=$((skipped + 1))
        table+="$(printf '| %-8s | %-8s | %-17s | %5s |' "$profile" all "SKIPPED" -)"$'\n'
        continue
    fi
    if [ "$status" -ne 0 ] || [ ! -s "$results" ]; then
        echo "network-storage: the harness failed on the $profile profile:" >&2
        tail -n 40 "$logs/$profile-harness.log" >&2
        failed=$((failed + 1))
        table+="$(printf '| %-8s | %-8s | %-17s | %5s |' "$profile" harness "FAILED" -)"$'\n'
        continue
    fi
    while read -r name status seconds; do
        if [ "$status" -eq 0 ]; then
            outcome=passed
            passed=$((passed + 1))
        elif [[ "$tolerated" == *" $profile "* ]]; then
            outcome="KNOWN LIMITATION"
            known=$((known + 1))
        else
            outcome=FAILED
            failed=$((failed + 1))
        fi
        echo "network-storage: $profile $name: $outcome in $seconds s (log: $logs/$profile-$name.log)"
        if [ "$status" -ne 0 ]; then
            grep -E 'Failure|VIOLATION|Expected|Which is|error|FAILED|timed out' "$logs/$profile-$name.log" |
                head -n 25 | sed 's/^/    /'
        fi
        table+="$(printf '| %-8s | %-8s | %-17s | %5s |' "$profile" "$name" "$outcome" "$seconds")"$'\n'
    done <"$results"
done

echo
echo "| profile  | case     | outcome           |     s |"
echo "|----------|----------|-------------------|-------|"
printf '%s' "$table"
echo
# Throughput: commits of the soak's eight processes, clips of the two
# services, per second, on each storage of this run.
echo "| storage  | soak commits | per s | service clips | per s |"
echo "|----------|--------------|-------|---------------|-------|"
for profile in $profiles; do
    soak="$logs/$profile-soak.log"
    services="$logs/$profile-services.log"
    [ -f "$soak" ] || continue
    commits=$(grep -oE ': [0-9]+ committed' "$soak" | awk '{ n += $2 } END { print n + 0 }')
    clips=$(grep -oE 'host-a completed [0-9]+, host-b [0-9]+' "$services" 2>/dev/null |
        awk '{ gsub(",", ""); print $3 + $5 }')
    service_ms=$(grep -oE 'TwoServicesTest.*/Shared \([0-9]+ ms\)' "$services" 2>/dev/null |
        grep -oE '[0-9]+ ms' | awk '{ print $1 }')
    awk -v p="$profile" -v c="$commits" -v s="$KESTRIX_SOAK_SECONDS" -v k="${clips:-}" -v m="${service_ms:-}" \
        'BEGIN { printf "| %-8s | %12s | %5.1f | %13s | %5s |\n", p, c, c / s, (k == "" ? "?" : k),
                 (k == "" || m == "" ? "?" : sprintf("%.1f", k * 1000 / m)) }'
done
echo
if [ "$known" -gt 0 ]; then
    echo "network-storage: $known case(s) failed on a profile where failure is a known, documented limitation" \
        "(docs/shared-storage.md); they do not fail the run."
fi
if [ "$skipped" -gt 0 ]; then
    echo "network-storage: SKIPPED on $skipped profile(s): nothing ran on a network file system there."
fi
echo "network-storage: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
