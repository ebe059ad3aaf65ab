# The times a connection held the change marker's lock, from a strace log
# (strace -f -y -ttt) of the calls fcntl, close, fsync and fdatasync: from
# the marker's lock until its release (its close, or an unlock of its
# descriptor). Prints "hold SECONDS" for every hold in which the database
# file was synced, that is for every commit.
#   awk -v db=/path/to/project.db -f lock-holds.awk TRACE
/ resumed>/ { next }
{
    pid = $1
    time = $2
    call = $3
    sub(/\(.*/, "", call)
    marker = index($0, db ".dbsync>") > 0
    if (marker && call == "fcntl" && index($0, "F_OFD_SETLK") && index($0, "F_WRLCK") && $NF == "0") {
        if (!(pid in start)) start[pid] = time
        next
    }
    if (!(pid in start)) next
    if (marker && (call == "close" || (call == "fcntl" && index($0, "F_UNLCK")))) {
        if (synced[pid]) printf "hold %.6f\n", time - start[pid]
        delete start[pid]
        synced[pid] = 0
        next
    }
    if ((call == "fdatasync" || call == "fsync") && index($0, db ">")) synced[pid] = 1
}
