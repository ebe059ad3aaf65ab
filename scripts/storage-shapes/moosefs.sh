# Sourced by scripts/network-storage.sh: MooseFS, its master and one
# chunkserver in the server's namespace (as root, their data, locks and
# configuration in the run's folder), and one mfsmount per client, each in
# its client's namespace.
#
# The master drops a client whose connection has been silent for its
# connection time-out (fixed in MooseFS; measured in docs/shared-storage.md),
# and with the connection its locks; SESSION_SUSTAIN_TIME, how long it keeps
# the session itself for the client to come back to, is set to its least
# (60 s), which is all that MooseFS lets one shorten.

shape_start() {
    local dir="$run/server-s"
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
        # one), names or missing names, and no page cache of the data.
        mount_options+=",mfsattrcacheto=0,mfsxattrcacheto=0,mfsentrycacheto=0,mfsdirentrycacheto=0"
        mount_options+=",mfsnegentrycacheto=0,mfscachemode=DIRECT"
    fi
}

shape_mount() {
    local client="$1"
    nsenter --net="/run/netns/kx${id}${client}" mfsmount "$run/$client" -f -o "$mount_options" \
        >"$log/client-$client.log" 2>&1 &
    client_pids+=($!)
}
