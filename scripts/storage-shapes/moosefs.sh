# shellcheck shell=bash disable=SC2154,SC2034  # the harness sets and reads these variables
# Sourced by scripts/network-storage.sh: MooseFS, its master and one
# chunkserver in the server's namespace (as root, their data, locks and
# configuration in the run's folder), and one mfsmount per client, each in
# its client's namespace.
#
# A client cut off from the master keeps its locks until the master removes
# its session: SESSION_SUSTAIN_TIME after the master gave up on the
# connection. That time is set to its least, 60 s, which is all that MooseFS
# lets one shorten; measured, the lock of a cut-off client was free for the
# other machine after 117 to 122 s (docs/shared-storage.md), so the harness
# tells the tests 120 s (KESTRIX_HARNESS_PING_TIMEOUT) whatever was asked.

shape_start() {
    local dir="$run/server-s"
    ping_timeout=120
    mkdir -p "$dir/master" "$dir/chunks" "$dir/chunkserver" "$log/server"
    server_data+=("$dir")
    cp /var/lib/mfs/metadata.mfs.empty "$dir/master/metadata.mfs"
    echo "* / rw,alldirs,admin,maproot=0:0" >"$dir/mfsexports.cfg"
    cat >"$dir/mfsmaster.cfg" <<CONFIG
WORKING_USER = root
WORKING_GROUP = root
DATA_PATH = $dir/master
EXPORTS_FILENAME = $dir/mfsexports.cfg
MATOCL_LISTEN_HOST = $server_address
MATOCS_LISTEN_HOST = $server_address
MATOML_LISTEN_HOST = $server_address
SESSION_SUSTAIN_TIME = 60
NICE_LEVEL = 0
CONFIG
    echo "$dir/chunks" >"$dir/mfshdd.cfg"
    cat >"$dir/mfschunkserver.cfg" <<CONFIG
WORKING_USER = root
WORKING_GROUP = root
DATA_PATH = $dir/chunkserver
HDD_CONF_FILENAME = $dir/mfshdd.cfg
HDD_LEAVE_SPACE_DEFAULT = 64MiB
MASTER_HOST = $server_address
CSSERV_LISTEN_HOST = $server_address
NICE_LEVEL = 0
CONFIG
    nsenter --net="/run/netns/$ns_server" mfsmaster -f -c "$dir/mfsmaster.cfg" >"$log/server/master.log" 2>&1 &
    local master_pid=$!
    for _ in $(seq 300); do
        nsenter --net="/run/netns/$ns_server" bash -c "echo >/dev/tcp/$server_address/9421" 2>/dev/null && break
        kill -0 "$master_pid" 2>/dev/null || fail "mfsmaster ended at start"
        sleep 0.1
    done
    nsenter --net="/run/netns/$ns_server" mfschunkserver -f -c "$dir/mfschunkserver.cfg" \
        >"$log/server/chunkserver.log" 2>&1 &
    local chunkserver_pid=$!
    # The chunkserver is ready once it listens for the clients' reads and
    # writes, and has registered with the master.
    for _ in $(seq 300); do
        nsenter --net="/run/netns/$ns_server" bash -c "echo >/dev/tcp/$server_address/9422" 2>/dev/null &&
            grep -q 'registered\|connected to Master' "$log/server/chunkserver.log" && break
        kill -0 "$chunkserver_pid" 2>/dev/null || fail "mfschunkserver ended at start"
        sleep 0.1
    done
    mount_options="mfsmaster=$server_address"
    if [ "$profile" = coherent ]; then
        # No cached attributes, extended attributes (the commit record is
        # one), names or missing names, and no cached file data. Not
        # mfscachemode=DIRECT: measured, a descriptor kept open then read
        # stale data after the other machine had grown the file (6 of 20
        # rounds of check-storage), where NO (and AUTO) read fresh data.
        mount_options+=",mfsattrcacheto=0,mfsxattrcacheto=0,mfsentrycacheto=0,mfsdirentrycacheto=0"
        mount_options+=",mfsnegentrycacheto=0,mfscachemode=NO"
    fi
    # KESTRIX_HARNESS_MFS_OPTIONS: more mount options, to measure others.
    [ -z "${KESTRIX_HARNESS_MFS_OPTIONS:-}" ] || mount_options+=",$KESTRIX_HARNESS_MFS_OPTIONS"
}

shape_mount() {
    local client="$1"
    nsenter --net="/run/netns/kx${id}${client}" mfsmount "$run/$client" -f -o "$mount_options" \
        >"$log/client-$client.log" 2>&1 &
    client_pids+=($!)
}
