#!/usr/bin/env bash
# Runs a command on a real network file system, served from network
# namespaces of its own and mounted twice (or more), each client in its own
# namespace ("machines" a, b, ...).
#
#   scripts/network-storage.sh [--storage SHAPE] [--profile PROFILE] [--] COMMAND [ARG...]
#
# Shapes (scripts/storage-shapes/SHAPE.sh sets each one's servers up):
#   gluster          one GlusterFS volume on one brick, one server (default)
#   gluster-replica  a GlusterFS volume replicated on three servers, each in
#                    its own namespace with its glusterd and brick, quorum on
#   moosefs          MooseFS: master and chunkserver in the server's
#                    namespace, an mfsmount per client
#   sshfs            an SSH server, the clients' sshfs mounts: storage that
#                    forwards no locks, which a shared open must refuse
# Profiles: "default" leaves the storage's settings as they come; "coherent"
# turns off the client caches that keep a mount's view of a file behind what
# the other mount wrote (see docs/shared-storage.md).
#
# COMMAND runs in the caller's namespaces, with
#   KESTRIX_MOUNT_A, KESTRIX_MOUNT_B   the two mount points of the volume,
#   KESTRIX_TEST_DIR                   a directory on mount A for test projects,
#   KESTRIX_TEST_SECOND_MOUNT          "A=B": the same directory through mount B,
#   KESTRIX_NETNS_A, KESTRIX_NETNS_B   the clients' network namespaces, whose
#                                      link to the server is "eth0" (take it
#                                      down to cut a machine off),
#   KESTRIX_STORAGE_SHAPE              the shape's name,
#   KESTRIX_STORAGE_PROFILE            the profile's name,
#   KESTRIX_MOUNTS, KESTRIX_NETNS_ALL  every mount point and every client's
#                                      namespace, in order, space-separated,
#   KESTRIX_HARNESS_PING_TIMEOUT       the seconds after which the storage
#                                      gives up on a silent client,
#   KESTRIX_STORAGE_CONTROL            a command that stops and starts a
#                                      server (gluster-replica; see
#                                      scripts/storage-shapes/gluster.sh).
# KESTRIX_HARNESS_MOUNTS (2 to 8, default 2) mounts the volume that many
# times, each client in a namespace of its own (machines a, b, c, ...);
# A and B are always the first two.
# The exit code is the command's; 77 when the machine cannot run the harness
# (no /dev/fuse, not root), said loudly on stderr; 1 when setting up failed.
#
# Everything the harness starts (namespaces, servers, clients, the mounts,
# the command's process group) is stopped by PID and removed on every exit,
# also on SIGINT, SIGTERM and SIGHUP; what a run killed with SIGKILL left is
# removed by the next run.
#   KESTRIX_HARNESS_PING_TIMEOUT  seconds before a client gives up on a silent
#                                 server and the server on a silent client,
#                                 freeing its locks (default 10 so that a cut
#                                 link shows quickly; each shape says how it
#                                 applies it)
#   KESTRIX_HARNESS_KEEP=1        keep the run's folder (logs, bricks) afterwards;
#                                 the logs are kept anyway when setting up failed
set -euo pipefail

storage=gluster
profile=default
while [ $# -gt 0 ]; do
    case "$1" in
    --profile | --storage)
        declare "${1#--}=${2:-}"
        shift 2 || true
        ;;
    --profile=* | --storage=*)
        option="${1#--}"
        declare "${option%%=*}=${option#*=}"
        shift
        ;;
    --)
        shift
        break
        ;;
    -h | --help)
        sed -n '2,52p' "$0" | sed 's/^# \{0,1\}//'
        exit 0
        ;;
    *) break ;;
    esac
done
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
case "$storage" in
gluster | gluster-replica | moosefs | sshfs) ;;
*)
    echo "network-storage: unknown storage \"$storage\" (gluster, gluster-replica, moosefs or sshfs)" >&2
    exit 2
    ;;
esac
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

"$here/install-deps.sh" "network-storage-$storage" >&2

# A run that was killed outright (SIGKILL) could not tear down: what it left
# carries its PID in the names (namespaces kx<PID>[x<N>]<machine>, and the
# run's folder holds the same id in its file "id"). Only leftovers of PIDs
# that are gone are touched. The mounts are looked for on their own too: an
# older copy of this script may have removed the namespaces already.
clean_leftovers() {
    local owner run_id ns mount pid dir run_ids
    run_ids="$(
        ip netns list | grep -oE '^kx[0-9]+(x[0-9]+)?[a-hs-u]\b' | sed 's/^kx//; s/[a-hs-u]$//' || true
        { grep -oE ' [^ ]+/kestrix-(storage|gluster)\.[^/ ]+/[a-h] ' /proc/mounts || true; } | while read -r mount; do
            cat "$(dirname "$mount")/id" 2>/dev/null || true
        done
    )"
    for run_id in $(sort -u <<<"$run_ids"); do
        [[ $run_id =~ ^[0-9]+(x[0-9]+)?$ ]] || continue
        owner="${run_id%%x*}"
        kill -0 "$owner" 2>/dev/null && continue
        echo "network-storage: removing what the killed run $owner left (run $run_id)" >&2
        local dirs=()
        while read -r _ mount _; do
            dir="$(dirname "$mount")"
            case "$dir" in */kestrix-storage.* | */kestrix-gluster.*) ;; *) continue ;; esac
            [ "$(cat "$dir/id" 2>/dev/null)" = "$run_id" ] || continue
            umount -l "$mount" 2>/dev/null || true
            dirs+=("$dir")
        done < <(grep -E '^[^ ]+ [^ ]+/kestrix-(storage|gluster)\.[^/ ]+/[a-h] ' /proc/mounts || true)
        for ns in $(ip netns list | grep -oE "^kx${run_id}[a-hs-u]\b" || true); do
            for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null || true; done
            ip netns delete "$ns" 2>/dev/null || true
        done
        for dir in "${dirs[@]}"; do grep -q " $dir/" /proc/mounts || rm -rf "$dir"; done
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
run="$(mktemp -d "${TMPDIR:-/tmp}/kestrix-storage.XXXXXX")"
chmod 755 "$run"
# Namespace, interface and volume names carry this run's PID and a counter:
# several runs on one machine must not meet.
id="$$"
while ip netns list | grep -q "^kx${id}[a-hs-u]\b"; do id="$$x$((RANDOM % 100))"; done
echo "$id" >"$run/id"
ns_server="kx${id}s"
ns_a="kx${id}a"
ns_b="kx${id}b"
volume="kestrix${id}"
# The first server holds the bridge; further servers (t, u) and the clients
# hang on it.
server_address=10.213.0.1
log="$run/log"
mkdir -p "$log"
for client in "${clients[@]}"; do mkdir -p "$run/$client"; done

command_pid=""
setup_failed=0
client_pids=()
namespaces=()
client_namespaces=()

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

# Each shape may add to these: what to remove of its servers' data when the
# logs are kept after a failed set-up.
server_data=()

teardown() {
    local status=$?
    trap - EXIT INT TERM HUP
    set +e
    if [ -n "$command_pid" ] && kill -0 "$command_pid" 2>/dev/null; then
        kill -TERM -- "-$command_pid" 2>/dev/null
        sleep 1
        kill -KILL -- "-$command_pid" 2>/dev/null
    fi
    # A test stopped while a machine was cut off leaves its link down, and
    # the unmount would wait for a server it cannot reach: links up first,
    # and a mount that does not go within 10 s is let go lazily.
    for ns in "${client_namespaces[@]}"; do ip -n "$ns" link set eth0 up 2>/dev/null; done
    for client in "${clients[@]}"; do
        mount="$run/$client"
        if grep -q " $mount fuse" /proc/mounts; then
            timeout 10 umount "$mount" 2>/dev/null || umount -l "$mount" 2>/dev/null || say "cannot unmount $mount"
        fi
    done
    for pid in "${client_pids[@]}"; do stop_pid "$pid"; done
    # Whatever still runs in the namespaces is this run's: the servers, the
    # clients, helpers a test started there.
    for ns in "${namespaces[@]}"; do
        for pid in $(ip netns pids "$ns" 2>/dev/null); do stop_pid "$pid"; done
        ip netns delete "$ns" 2>/dev/null || say "cannot delete network namespace $ns"
    done
    if [ "${KESTRIX_HARNESS_KEEP:-0}" = 1 ] || [ "$setup_failed" = 1 ]; then
        say "logs kept in $log"
        [ "${KESTRIX_HARNESS_KEEP:-0}" = 1 ] || for data in "${server_data[@]}"; do rm -rf "$data"; done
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
    local file
    setup_failed=1
    say "$*"
    while IFS= read -r file; do
        { echo "--- $file (last lines)"; tail -n 15 "$file"; } >&2
    done < <(find "$log" -type f \( -name '*.log' -o -name '*.out' \) -size +0 | sort)
    exit 1
}

# One namespace per server and per client, on one bridge in the first
# server's namespace. $1: the namespace, $2: its address.
add_machine() {
    local ns="$1" address="$2"
    ip link add "$ns" netns "$ns_server" type veth peer name eth0 netns "$ns" ||
        fail "cannot create the link of $ns"
    ip -n "$ns_server" link set "$ns" master br0 up
    ip -n "$ns" addr add "$address/24" dev eth0
    ip -n "$ns" link set eth0 up
}
ip netns add "$ns_server" || fail "cannot create network namespace $ns_server"
namespaces+=("$ns_server")
ip -n "$ns_server" link set lo up
ip -n "$ns_server" link add br0 type bridge
ip -n "$ns_server" addr add "$server_address/24" dev br0
ip -n "$ns_server" link set br0 up
# Further servers: $1 is the machine's letter (t, u), $2 its address.
add_server() {
    ip netns add "kx${id}$1" || fail "cannot create network namespace kx${id}$1"
    namespaces+=("kx${id}$1")
    ip -n "kx${id}$1" link set lo up
    add_machine "kx${id}$1" "$2"
}
host=2
for client in "${clients[@]}"; do
    ns="kx${id}${client}"
    ip netns add "$ns" || fail "cannot create network namespace $ns"
    namespaces+=("$ns")
    client_namespaces+=("$ns")
    ip -n "$ns" link set lo up
    add_machine "$ns" "10.213.0.$host"
    host=$((host + 1))
done

# The shape's file defines shape_start (the servers) and shape_mount CLIENT
# (starts that client's mount in its namespace, in the background, and adds
# its PID to client_pids).
storage_shape="${storage%-replica}"
# shellcheck source=/dev/null
source "$here/storage-shapes/$storage_shape.sh"
shape_start
for client in "${clients[@]}"; do shape_mount "$client"; done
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
export KESTRIX_NETNS_A="$ns_a" KESTRIX_NETNS_B="$ns_b"
export KESTRIX_STORAGE_SHAPE="$storage" KESTRIX_STORAGE_PROFILE="$profile"
export KESTRIX_HARNESS_PING_TIMEOUT="$ping_timeout"
mounts=()
for client in "${clients[@]}"; do mounts+=("$run/$client"); done
export KESTRIX_MOUNTS="${mounts[*]}" KESTRIX_NETNS_ALL="${client_namespaces[*]}"
say "$storage volume $volume ($profile profile) on $KESTRIX_MOUNTS; running: $*"
set +e
setsid "$@" &
command_pid=$!
wait "$command_pid"
status=$?
set -e
command_pid=""
exit "$status"
