#!/usr/bin/env bash
# Runs a command on a real network file system: one GlusterFS volume on a
# local brick, served from a network namespace of its own and mounted twice
# through the FUSE client, each client in its own namespace (two "machines").
#
#   scripts/network-storage.sh [--profile default|coherent] [--] COMMAND [ARG...]
#
# Profiles: "default" leaves GlusterFS's volume and client settings as they
# come; "coherent" turns off the client caches that keep a mount's view of a
# file behind what the other mount wrote (see docs/shared-storage.md).
#
# COMMAND runs in the caller's namespaces, with
#   KESTRIX_MOUNT_A, KESTRIX_MOUNT_B   the two mount points of the volume,
#   KESTRIX_TEST_DIR                   a directory on mount A for test projects,
#   KESTRIX_TEST_SECOND_MOUNT          "A=B": the same directory through mount B,
#   KESTRIX_NETNS_A, KESTRIX_NETNS_B   the clients' network namespaces, whose
#                                      link to the server is "eth0" (take it
#                                      down to cut a machine off),
#   KESTRIX_STORAGE_PROFILE            the profile's name,
#   KESTRIX_MOUNTS, KESTRIX_NETNS_ALL  every mount point and every client's
#                                      namespace, in order, space-separated.
# KESTRIX_HARNESS_MOUNTS (2 to 8, default 2) mounts the volume that many
# times, each client in a namespace of its own (machines a, b, c, ...);
# A and B are always the first two.
# The exit code is the command's; 77 when the machine cannot run the harness
# (no /dev/fuse, not root), said loudly on stderr; 1 when setting up failed.
#
# Everything the harness starts (namespaces, glusterd, the brick, both
# clients, the mounts, the command's process group) is stopped by PID and
# removed on every exit, also on SIGINT, SIGTERM and SIGHUP; what a run
# killed with SIGKILL left is removed by the next run.
#   KESTRIX_HARNESS_PING_TIMEOUT  seconds before a client gives up on a silent
#                                 server and the server on a silent client,
#                                 freeing its locks (GlusterFS's
#                                 network.ping-timeout and the brick's TCP
#                                 keep-alive; default 10 so that a cut link
#                                 shows quickly)
#   KESTRIX_HARNESS_KEEP=1        keep the run's folder (logs, brick) afterwards;
#                                 the logs are kept anyway when setting up failed
set -euo pipefail

profile=default
while [ $# -gt 0 ]; do
    case "$1" in
    --profile)
        profile="${2:-}"
        shift 2 || true
        ;;
    --profile=*)
        profile="${1#--profile=}"
        shift
        ;;
    --)
        shift
        break
        ;;
    -h | --help)
        sed -n '2,39p' "$0" | sed 's/^# \{0,1\}//'
        exit 0
        ;;
    *) break ;;
    esac
done
if [ "$profile" != default ] && [ "$profile" != coherent ]; then
    echo "network-storage: unknown profile \"$profile\" (default or coherent)" >&2
    exit 2
fi
if [ $# -eq 0 ]; then
    echo "network-storage: no command given; see $0 --help" >&2
    exit 2
fi

skip() {
    {
        echo "################################################################"
        echo "# NETWORK-STORAGE HARNESS SKIPPED: $1"
        echo "# Nothing ran on a network file system; this is not a pass."
        echo "################################################################"
    } >&2
    exit 77
}
[ "$(id -u)" -eq 0 ] || skip "it needs root (network namespaces, FUSE mounts)"
[ -c /dev/fuse ] || skip "/dev/fuse is missing (load the fuse module, or give the container the device)"

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
"$here/install-deps.sh" network-storage >&2

# A run that was killed outright (SIGKILL) could not tear down: what it left
# carries its PID in the names. Only leftovers of PIDs that are gone are
# touched.
clean_leftovers() {
    local owner volume_id ns mount pid dirs
    for volume_id in $(ip netns list | grep -oE '^kx[0-9]+(x[0-9]+)?s\b' | sed 's/^kx//; s/s$//' || true); do
        owner="${volume_id%%x*}"
        kill -0 "$owner" 2>/dev/null && continue
        echo "network-storage: removing what the killed run $owner left (volume kestrix$volume_id)" >&2
        dirs=()
        while read -r _ mount _; do
            umount -l "$mount" 2>/dev/null || true
            dirs+=("$(dirname "$mount")")
        done < <(grep -E "^10\.213\.0\.1:kestrix${volume_id} " /proc/mounts || true)
        for ns in $(ip netns list | grep -oE "^kx${volume_id}[a-hs]\b" || true); do
            for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null || true; done
            ip netns delete "$ns" 2>/dev/null || true
        done
        for dir in "${dirs[@]}"; do
            case "$dir" in
            */kestrix-gluster.*) grep -q " $dir/" /proc/mounts || rm -rf "$dir" ;;
            esac
        done
    done
}
clean_leftovers

ping_timeout="${KESTRIX_HARNESS_PING_TIMEOUT:-10}"
mount_count="${KESTRIX_HARNESS_MOUNTS:-2}"
if ! [[ $mount_count =~ ^[2-8]$ ]]; then
    echo "network-storage: KESTRIX_HARNESS_MOUNTS must be 2 to 8, not \"$mount_count\"" >&2
    exit 2
fi
clients=(a b c d e f g h)
clients=("${clients[@]:0:$mount_count}")
run="$(mktemp -d "${TMPDIR:-/tmp}/kestrix-gluster.XXXXXX")"
chmod 755 "$run"
# Namespace, interface and volume names carry this run's PID and a counter:
# several runs on one machine must not meet.
id="$$"
while ip netns list | grep -q "^kx${id}[a-hs]\b"; do id="$$x$((RANDOM % 100))"; done
ns_server="kx${id}s"
ns_a="kx${id}a"
ns_b="kx${id}b"
volume="kestrix${id}"
server_address=10.213.0.1
log="$run/log"
mkdir -p "$log/server" "$run/glusterd" "$run/brick"
for client in "${clients[@]}"; do mkdir -p "$run/$client"; done

command_pid=""
setup_failed=0
client_pids=()
namespaces=()

say() { echo "network-storage: $*" >&2; }

# Waits up to $2 tenths of a second for PID $1 to end.
wait_gone() {
    local pid="$1" tenths="$2"
    while [ "$tenths" -gt 0 ] && kill -0 "$pid" 2>/dev/null; do
        sleep 0.1
        tenths=$((tenths - 1))
    done
    ! kill -0 "$pid" 2>/dev/null
}

stop_pid() {
    local pid="$1"
    kill -TERM "$pid" 2>/dev/null || return 0
    wait_gone "$pid" 50 || kill -KILL "$pid" 2>/dev/null || true
    wait_gone "$pid" 50 || say "process $pid did not end"
}

teardown() {
    local status=$?
    trap - EXIT INT TERM HUP
    set +e
    if [ -n "$command_pid" ] && kill -0 "$command_pid" 2>/dev/null; then
        kill -TERM -- "-$command_pid" 2>/dev/null
        sleep 1
        kill -KILL -- "-$command_pid" 2>/dev/null
    fi
    for client in "${clients[@]}"; do
        mount="$run/$client"
        if grep -q " $mount fuse" /proc/mounts; then
            umount "$mount" 2>/dev/null || umount -l "$mount" 2>/dev/null || say "cannot unmount $mount"
        fi
    done
    for pid in "${client_pids[@]}"; do stop_pid "$pid"; done
    # Whatever still runs in the namespaces is this run's: glusterd, the
    # brick, the clients, helpers a test started there.
    for ns in "${namespaces[@]}"; do
        for pid in $(ip netns pids "$ns" 2>/dev/null); do stop_pid "$pid"; done
        ip netns delete "$ns" 2>/dev/null || say "cannot delete network namespace $ns"
    done
    if [ "${KESTRIX_HARNESS_KEEP:-0}" = 1 ] || [ "$setup_failed" = 1 ]; then
        say "logs kept in $log"
        [ "${KESTRIX_HARNESS_KEEP:-0}" = 1 ] || rm -rf "$run/brick" "$run/glusterd"
    else
        rm -rf "$run"
    fi
    exit "$status"
}
trap teardown EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

fail() {
    setup_failed=1
    say "$*"
    for file in "$log"/*.log "$log"/server/*.log "$log"/server/bricks/*.log; do
        [ -f "$file" ] && { echo "--- $file (last lines)"; tail -n 15 "$file"; } >&2
    done
    exit 1
}

# Three namespaces on one bridge: the server's, and one per client.
client_namespaces=()
for client in "${clients[@]}"; do client_namespaces+=("kx${id}${client}"); done
for ns in "$ns_server" "${client_namespaces[@]}"; do
    ip netns add "$ns" || fail "cannot create network namespace $ns"
    namespaces+=("$ns")
    ip -n "$ns" link set lo up
done
ip -n "$ns_server" link add br0 type bridge
ip -n "$ns_server" addr add "$server_address/24" dev br0
ip -n "$ns_server" link set br0 up
host=2
for client in "${clients[@]}"; do
    ns="kx${id}${client}"
    ip link add "kx${id}${client}" netns "$ns_server" type veth peer name eth0 netns "$ns" ||
        fail "cannot create the link of client $client"
    ip -n "$ns_server" link set "kx${id}${client}" master br0 up
    ip -n "$ns" addr add "10.213.0.$host/24" dev eth0
    ip -n "$ns" link set eth0 up
    host=$((host + 1))
done

# The server gets a mount namespace of its own, so that glusterd's fixed
# paths (its socket and run files, its working and log folders) are this
# run's alone and go away with it.
cp -r /var/lib/glusterd/. "$run/glusterd/" 2>/dev/null || true
cat >"$run/server.sh" <<EOF
set -e
mount -t tmpfs tmpfs /run
mount --bind "$log/server" /var/log/glusterfs
mount --bind "$run/glusterd" /var/lib/glusterd
exec glusterd -N -l "$log/server/glusterd.log" -p "$run/glusterd.pid"
EOF
nsenter --net="/run/netns/$ns_server" unshare --mount --propagation private bash "$run/server.sh" \
    >"$log/glusterd.out" 2>&1 &
glusterd_pid=$!
# --root beside --mount: entering a mount namespace resets the root to that
# namespace's own, which inside a chroot is the host's "/", and the command
# would then talk to the host's glusterd through the host's /run.
gluster() {
    nsenter --target "$glusterd_pid" --mount --root --net gluster --mode=script "$@"
}
answered=0
for _ in $(seq 300); do
    if gluster pool list >/dev/null 2>&1; then answered=1; break; fi
    kill -0 "$glusterd_pid" 2>/dev/null || fail "glusterd ended at start"
    sleep 0.1
done
[ "$answered" = 1 ] || fail "glusterd does not answer: \"gluster pool list\" got no reply in 30 s ($(gluster pool list 2>&1 | tail -n 1))"
gluster volume create "$volume" "$server_address:$run/brick/$volume" force >/dev/null ||
    fail "cannot create the volume"
# A client cut off from the server: the other clients give up on it after
# network.ping-timeout, the brick after its TCP keep-alive gives up (by
# default some 40 s), and only then frees its locks.
keepalive=$(((ping_timeout + 1) / 2))
gluster volume set "$volume" network.ping-timeout "$ping_timeout" >/dev/null
gluster volume set "$volume" server.keepalive-time "$keepalive" >/dev/null
gluster volume set "$volume" server.keepalive-interval 1 >/dev/null
gluster volume set "$volume" server.keepalive-count "$keepalive" >/dev/null
gluster volume set "$volume" server.tcp-user-timeout "$ping_timeout" >/dev/null
client_options=()
if [ "$profile" = coherent ]; then
    # Metadata caching off on the volume (stat-prefetch) and whole-file
    # caching of small files (quick-read); on the clients, no page cache and
    # no cached attributes or names.
    gluster volume set "$volume" performance.stat-prefetch off >/dev/null
    gluster volume set "$volume" performance.quick-read off >/dev/null
    client_options=(--direct-io-mode=enable --attribute-timeout=0 --entry-timeout=0 --negative-timeout=0)
fi
gluster volume start "$volume" >/dev/null || fail "cannot start the volume"

for client in "${clients[@]}"; do
    nsenter --net="/run/netns/kx${id}${client}" glusterfs -N --volfile-server="$server_address" \
        --volfile-id="$volume" "${client_options[@]}" -l "$log/client-$client.log" "$run/$client" \
        >"$log/client-$client.out" 2>&1 &
    client_pids+=($!)
done
for client in "${clients[@]}"; do
    for _ in $(seq 300); do
        grep -q " $run/$client fuse" /proc/mounts && break
        sleep 0.1
    done
    grep -q " $run/$client fuse" /proc/mounts || fail "mount $client did not come up"
done
# The volume answers through every mount.
probe="$run/a/.harness-probe"
for client in "${clients[@]}"; do
    for _ in $(seq 300); do
        echo "$volume" >"$probe" 2>/dev/null && [ "$(cat "$run/$client/.harness-probe" 2>/dev/null)" = "$volume" ] &&
            break
        sleep 0.1
    done
    [ "$(cat "$run/$client/.harness-probe" 2>/dev/null)" = "$volume" ] ||
        fail "mount $client does not show the volume of mount a"
done
rm -f "$probe"
mkdir -p "$run/a/tests"
chmod 1777 "$run/a/tests"

export KESTRIX_MOUNT_A="$run/a" KESTRIX_MOUNT_B="$run/b"
export KESTRIX_TEST_DIR="$run/a/tests" KESTRIX_TEST_SECOND_MOUNT="$run/a=$run/b"
export KESTRIX_NETNS_A="$ns_a" KESTRIX_NETNS_B="$ns_b" KESTRIX_STORAGE_PROFILE="$profile"
mounts=()
for client in "${clients[@]}"; do mounts+=("$run/$client"); done
export KESTRIX_MOUNTS="${mounts[*]}" KESTRIX_NETNS_ALL="${client_namespaces[*]}"
say "volume $volume ($profile profile) on $KESTRIX_MOUNTS; running: $*"
set +e
setsid "$@" &
command_pid=$!
wait "$command_pid"
status=$?
set -e
command_pid=""
exit "$status"
