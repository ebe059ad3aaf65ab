# Counts the file operations of a strace log (strace -f -y -ttt -T) by file
# and by kind, for one database: its change marker, the database file (with
# its folder, which SQLite syncs after creating a journal), the rollback
# journal, the turnstile of the tool's lock waits, and the ".pat" files under
# PhoneticData. Commits are the syncs of
# the database file. Prints "ops FILE KIND COUNT SECONDS" lines, then
# "commits N".
#   awk -v db=/path/to/project.db -f file-operations.awk TRACE
function kind(call, line) {
    if (call ~ /^(stat|fstat|lstat|newfstatat|statx|fstatat64|access|faccessat|faccessat2|statfs|fstatfs)$/)
        return "stat"
    if (call ~ /xattr$/) return "xattr"
    if (call ~ /^(open|openat|openat2|creat|close)$/) return "open/close"
    if (call ~ /^(read|write|pread64|pwrite64|readv|writev|preadv|pwritev)$/) return "read/write"
    if (call == "fcntl") {
        if (line ~ /F_OFD_/) return index(line, ".dbwait") ? "turnstile-lock" : "marker-lock"
        if (line ~ /F_SETLK|F_GETLK|F_SETLKW/) return "byte-range-lock"
        return "other"
    }
    if (call ~ /^(fsync|fdatasync|sync_file_range)$/) return "sync"
    if (call ~ /^(unlink|unlinkat|rename|renameat|renameat2|link|linkat|mkdir|mkdirat|rmdir)$/) return "name"
    return "other"
}
function file(line) {
    if (index(line, db ".dbsync")) return "marker"
    if (index(line, db ".dbwait")) return "turnstile"
    if (index(line, db "-journal")) return "journal"
    if (index(line, "/PhoneticData")) return "pat"
    if (index(line, db ">") || index(line, db "\"")) return "database"
    if (index(line, folder ">") || index(line, folder "\"")) return "database"
    return ""
}
BEGIN {
    folder = db
    sub(/\/[^\/]*$/, "", folder)
}
# A call that another thread interrupted is counted where it started.
/ resumed>/ { next }
{
    # pid, time, then the call
    call = $3
    sub(/\(.*/, "", call)
    if (call == "" || call ~ /^[-+<]/) next
    f = file($0)
    if (f == "") next
    k = kind(call, $0)
    seconds = 0
    if (match($0, /<[0-9]+\.[0-9]+>$/)) seconds = substr($0, RSTART + 1, RLENGTH - 2) + 0
    count[f SUBSEP k]++
    time[f SUBSEP k] += seconds
    if (f == "database" && k == "sync" && index($0, db ">")) commits++
}
END {
    for (key in count) {
        split(key, part, SUBSEP)
        printf "ops %s %s %d %.6f\n", part[1], part[2], count[key], time[key]
    }
    printf "commits %d\n", commits
}
