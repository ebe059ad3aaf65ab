# shellcheck shell=bash disable=SC2154,SC2034  # the harness sets and reads these variables
# Sourced by scripts/network-storage.sh: an SSH server in the server's
# namespace (in a mount namespace of its own, for its run folder) serving a
# folder of the run's over SFTP, and an sshfs mount per client. sshfs passes
# no locks to the server: a lock taken through one mount does not keep out
# another, which is why this shape exists, as the storage a shared open must
# refuse. The keys are made for each run in its folder: the server's host
# key, pinned in the clients' known-hosts file, and the clients' key, the
# only way in (no password).

shape_start() {
    local dir="$run/server-s"
    mkdir -p "$dir/export" "$log/server"
    chmod 700 "$dir"
    server_data+=("$dir/export")
    ssh-keygen -q -t ed25519 -N '' -C "kestrix-host-$id" -f "$dir/host_key" || fail "cannot make the host key"
    ssh-keygen -q -t ed25519 -N '' -C "kestrix-client-$id" -f "$dir/client_key" || fail "cannot make the client key"
    cp "$dir/client_key.pub" "$dir/authorized_keys"
    echo "$server_address $(cut -d' ' -f1,2 "$dir/host_key.pub")" >"$dir/known_hosts"
    cat >"$dir/sshd_config" <<CONFIG
ListenAddress $server_address
HostKey $dir/host_key
AuthorizedKeysFile $dir/authorized_keys
PidFile $dir/sshd.pid
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
Subsystem sftp internal-sftp
CONFIG
    cat >"$dir/server.sh" <<SERVER
set -e
mount -t tmpfs tmpfs /run
mkdir -m 755 /run/sshd
exec /usr/sbin/sshd -D -e -f "$dir/sshd_config"
SERVER
    nsenter --net="/run/netns/$ns_server" unshare --mount --propagation private bash "$dir/server.sh" \
        >"$log/server/sshd.log" 2>&1 &
    local sshd_pid=$!
    for _ in $(seq 300); do
        nsenter --net="/run/netns/$ns_server" bash -c "echo >/dev/tcp/$server_address/22" 2>/dev/null && return 0
        kill -0 "$sshd_pid" 2>/dev/null || fail "sshd ended at start"
        sleep 0.1
    done
    fail "sshd does not listen on $server_address:22"
}

shape_mount() {
    local client="$1" dir="$run/server-s"
    nsenter --net="/run/netns/kx${id}${client}" sshfs "root@$server_address:$dir/export" "$run/$client" -f \
        -o "IdentityFile=$dir/client_key,UserKnownHostsFile=$dir/known_hosts,StrictHostKeyChecking=yes" \
        -o "BatchMode=yes,PasswordAuthentication=no,GlobalKnownHostsFile=/dev/null,allow_other" \
        >"$log/client-$client.log" 2>&1 &
    client_pids+=($!)
}
