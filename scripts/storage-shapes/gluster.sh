# shellcheck shell=bash disable=SC2154,SC2034  # the harness sets and reads these variables
# Sourced by scripts/network-storage.sh: GlusterFS, one volume, on one server
# ("gluster") or replicated on three ("gluster-replica"), each server in a
# namespace of its own with its glusterd and its brick, in a mount namespace
# of its own so that glusterd's fixed paths (its socket and run files, its
# working and log folders) are this run's alone and go away with it.
#
# For gluster-replica the command also gets KESTRIX_STORAGE_CONTROL, a
# command that takes one of
#   stop N     stops every GlusterFS process of server N (1 to 3), brick and
#              self-heal daemon with glusterd, by PID, as a machine that dies
#   start N    starts server N's glusterd again, which starts its brick
#   heal       waits until the volume names no entry to heal (up to 300 s)
#   heal-info  prints "gluster volume heal VOLUME info" and its split-brain list
#   bricks     prints the brick folders, one a line
# KESTRIX_STORAGE_BRICKS holds the brick folders too, space-separated.

servers=(s)
server_addresses=("$server_address")
if [ "$storage" = gluster-replica ]; then
    servers=(s t u)
    server_addresses=("$server_address" 10.213.0.21 10.213.0.22)
fi

# glusterd for server $1 (s, t, u): its folders under the run's, a mount
# namespace of its own; the PID goes to "$run/glusterd-$1.pid".
gluster_start_server() {
    local server="$1" dir="$run/server-$1"
    if [ ! -d "$dir" ]; then
        mkdir -p "$log/server-$server" "$dir/glusterd" "$dir/brick"
        # Each server its own identity: glusterd makes one at its first start.
        cp -r /var/lib/glusterd/. "$dir/glusterd/" 2>/dev/null || true
        rm -f "$dir/glusterd/glusterd.info"
    fi
    cat >"$dir/server.sh" <<SERVER
set -e
mount -t tmpfs tmpfs /run
mount --bind "$log/server-$server" /var/log/glusterfs
mount --bind "$dir/glusterd" /var/lib/glusterd
exec glusterd -N -l "$log/server-$server/glusterd.log"
SERVER
    nsenter --net="/run/netns/kx${id}$server" unshare --mount --propagation private bash "$dir/server.sh" \
        >>"$log/glusterd-$server.out" 2>&1 &
    echo $! >"$run/glusterd-$server.pid"
}

# gluster CLI on server $1 (default the first).
# --root beside --mount: entering a mount namespace resets the root to that
# namespace's own, which inside a chroot is the host's "/", and the command
# would then talk to the host's glusterd through the host's /run.
gluster_on() {
    local server="$1"
    shift
    nsenter --target "$(cat "$run/glusterd-$server.pid")" --mount --root --net gluster --mode=script "$@"
}
gluster() { gluster_on s "$@"; }

gluster_wait_answer() {
    local server="$1"
    for _ in $(seq 300); do
        gluster_on "$server" pool list >/dev/null 2>&1 && return 0
        kill -0 "$(cat "$run/glusterd-$server.pid")" 2>/dev/null || fail "glusterd of server $server ended at start"
        sleep 0.1
    done
    fail "glusterd of server $server does not answer: \"gluster pool list\" got no reply in 30 s" \
        "($(gluster_on "$server" pool list 2>&1 | tail -n 1))"
}

shape_start() {
    local index server bricks=()
    for index in "${!servers[@]}"; do
        server="${servers[$index]}"
        [ "$server" = s ] || add_server "$server" "${server_addresses[$index]}"
        server_data+=("$run/server-$server/brick" "$run/server-$server/glusterd")
        gluster_start_server "$server"
        bricks+=("${server_addresses[$index]}:$run/server-$server/brick/$volume")
    done
    for server in "${servers[@]}"; do gluster_wait_answer "$server"; done
    for address in "${server_addresses[@]:1}"; do
        gluster peer probe "$address" >/dev/null || fail "cannot add server $address to the pool"
    done
    if [ "${#servers[@]}" -gt 1 ]; then
        # Peers are connected once every one of them says so.
        local connected=0
        for _ in $(seq 300); do
            [ "$(gluster pool list 2>/dev/null | grep -c 'Connected')" -eq "${#servers[@]}" ] && { connected=1; break; }
            sleep 0.1
        done
        [ "$connected" = 1 ] || fail "the servers did not join: $(gluster pool list 2>&1 | tr '\n' ' ')"
        gluster volume create "$volume" replica "${#servers[@]}" "${bricks[@]}" force >/dev/null ||
            fail "cannot create the replicated volume"
        # Writes go on while a majority of the bricks is up, and stop (rather
        # than split the copies) when it is not.
        gluster volume set "$volume" cluster.quorum-type auto >/dev/null
    else
        gluster volume create "$volume" "${bricks[0]}" force >/dev/null || fail "cannot create the volume"
    fi
    # A client cut off from the server: the other clients give up on it after
    # network.ping-timeout, the brick after its TCP keep-alive gives up (by
    # default some 40 s), and only then frees its locks.
    local keepalive=$(((ping_timeout + 1) / 2))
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
    # Every server's volume file names all of them: a client that lost the
    # first one still finds the volume.
    for address in "${server_addresses[@]}"; do client_options+=(--volfile-server="$address"); done
    if [ "${#servers[@]}" -gt 1 ]; then
        gluster_write_control
        export KESTRIX_STORAGE_CONTROL="$run/control"
        KESTRIX_STORAGE_BRICKS="$(for server in "${servers[@]}"; do printf '%s ' "$run/server-$server/brick/$volume"; done)"
        export KESTRIX_STORAGE_BRICKS="${KESTRIX_STORAGE_BRICKS% }"
    fi
}

shape_mount() {
    local client="$1"
    nsenter --net="/run/netns/kx${id}${client}" glusterfs -N --volfile-id="$volume" "${client_options[@]}" \
        -l "$log/client-$client.log" "$run/$client" >"$log/client-$client.out" 2>&1 &
    client_pids+=($!)
}

# The control command of a replicated volume: the functions above, in a
# file of its own, so that the command run on the volume can call them.
gluster_write_control() {
    {
        echo '#!/usr/bin/env bash'
        echo 'set -euo pipefail'
        declare -p run id volume log servers server_addresses
        declare -f gluster_start_server gluster_on gluster wait_gone stop_pid say
        cat <<'CONTROL'
fail() { say "$*"; exit 1; }
server_of() {
    [[ "${1:-}" =~ ^[1-9]$ ]] && [ "$1" -le "${#servers[@]}" ] || fail "no server \"${1:-}\" (1 to ${#servers[@]})"
    echo "${servers[$(($1 - 1))]}"
}
heal_pending() {
    # "Number of entries: N" per brick; a brick that is down says so instead.
    local info
    info="$(gluster volume heal "$volume" info 2>&1)" || return 0
    grep -q 'Transport endpoint\|not connected\|Status: [^C]' <<<"$info" && return 0
    grep -E '^Number of entries: ' <<<"$info" | grep -qv ': 0$'
}
case "${1:-}" in
stop)
    server="$(server_of "${2:-}")"
    pids="$(ip netns pids "kx${id}$server")"
    for pid in $pids; do kill -KILL "$pid" 2>/dev/null || true; done
    for pid in $pids; do wait_gone "$pid" 100 || fail "process $pid of server $server did not end"; done
    say "server $server stopped (processes $(echo $pids))"
    ;;
start)
    server="$(server_of "${2:-}")"
    gluster_start_server "$server"
    for _ in $(seq 300); do gluster_on "$server" pool list >/dev/null 2>&1 && break; sleep 0.1; done
    # Its brick is up once the clients reach it again.
    for _ in $(seq 300); do
        gluster volume heal "$volume" info 2>/dev/null | grep -A1 "^Brick ${server_addresses[$(($2 - 1))]}:" |
            grep -q 'Status: Connected' && { say "server $server started"; exit 0; }
        sleep 0.2
    done
    fail "the brick of server $server is not back after 60 s"
    ;;
heal)
    # The self-heal daemon looks on its own only every ten minutes: start it.
    gluster volume heal "$volume" >/dev/null 2>&1 || true
    for _ in $(seq 300); do
        heal_pending || { say "nothing left to heal"; exit 0; }
        sleep 1
    done
    gluster volume heal "$volume" info >&2
    fail "the volume still has entries to heal after 300 s"
    ;;
heal-info)
    gluster volume heal "$volume" info
    gluster volume heal "$volume" info split-brain
    ;;
bricks)
    for server in "${servers[@]}"; do echo "$run/server-$server/brick/$volume"; done
    ;;
*) fail "usage: $0 stop N | start N | heal | heal-info | bricks" ;;
esac
CONTROL
    } >"$run/control"
    chmod 755 "$run/control"
}
