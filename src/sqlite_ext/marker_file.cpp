// Marker files on Linux: open-file-description locks stand in for the
// non-shared open that excludes every other handle on Windows. Classic POSIX
// record locks would not do: they belong to the process, so two connections
// of one process would not exclude each other, and closing any descriptor of
// the file would drop them.
#include "sqlite_ext/marker_file.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace kestrix {
namespace {

int OpenRetrying(const char* path, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = open(path, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// A write lock on the whole file, for F_OFD_SETLK and F_OFD_GETLK (l_pid must
// be 0 for these).
struct flock WholeFileWriteLock() {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    return lock;
}

MarkerStatus Fail(MarkerFailure* failure, const char* what, int error) {
    failure->what = what;
    failure->error = error;
    return MarkerStatus::kError;
}

// O_NOFOLLOW answers ELOOP for a link, O_NONBLOCK answers ENXIO for a FIFO
// that nobody reads: name those, they are what an operator has to mend.
MarkerStatus FailToOpen(MarkerFailure* failure, int error, const char* what) {
    if (error == ELOOP) return Fail(failure, "is a symbolic link, which is never followed", 0);
    if (error == ENXIO) return Fail(failure, "is not a regular file", 0);
    return Fail(failure, what, error);
}

// Opens the marker, creating it when missing. *created tells whether this
// call made the file, so that only a new marker gets the database's bits.
int OpenOrCreate(const char* path, mode_t mode, bool* created) {
    const int flags = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    *created = false;
    // Another opener may create or delete the marker between the two opens.
    for (int attempt = 0; attempt < 8; ++attempt) {
        int fd = OpenRetrying(path, flags);
        if (fd >= 0 || errno != ENOENT) return fd;
        fd = OpenRetrying(path, flags | O_CREAT | O_EXCL, mode);
        if (fd >= 0) {
            *created = true;
            return fd;
        }
        if (errno != EEXIST) return -1;
    }
    return -1;
}

}  // namespace

MarkerStatus OpenMarkerExclusive(const char* path, const MarkerOwner& owner, int* fd, MarkerIdentity* identity,
                                 MarkerFailure* failure) {
    // On this system another holder shows only in the lock below: a marker
    // that cannot be opened (no permission, a read-only folder, a folder of
    // that name) is an error to report, not a lock to wait for.
    bool created = false;
    const int opened = OpenOrCreate(path, owner.mode, &created);
    if (opened < 0) return FailToOpen(failure, errno, "cannot be opened for writing");
    struct stat info {};
    if (fstat(opened, &info) != 0 || !S_ISREG(info.st_mode)) {
        const int error = S_ISREG(info.st_mode) ? errno : 0;
        close(opened);
        return Fail(failure, error ? "cannot be examined" : "is not a regular file", error);
    }
    // A second name makes the marker some other file as well (the database
    // itself, after "ln db db.dbsync"): its locks and stamps would land on
    // that file. Refused before anything is locked or stamped.
    if (info.st_nlink > 1) {
        close(opened);
        return Fail(failure, "has more than one name (a hard link to another file), so it is refused", 0);
    }
    if (created) {
        // As SQLite does for journals: the creator's umask must not lock out
        // the other users of the database, nor root's ownership its owner.
        if ((info.st_mode & 07777) != owner.mode) fchmod(opened, owner.mode);
        if (geteuid() == 0 && (info.st_uid != owner.uid || info.st_gid != owner.gid))
            (void)!fchown(opened, owner.uid, owner.gid);
    }
    const MarkerStatus locked = LockMarker(opened, failure);
    if (locked != MarkerStatus::kOk) {
        close(opened);
        return locked;
    }
    *fd = opened;
    *identity = MarkerIdentity{info.st_dev, info.st_ino};
    return MarkerStatus::kOk;
}

MarkerStatus LockMarker(int fd, MarkerFailure* failure) {
    struct flock lock = WholeFileWriteLock();
    if (fcntl(fd, F_OFD_SETLK, &lock) == 0) return MarkerStatus::kOk;
    const int lockError = errno;
    if (lockError == EAGAIN || lockError == EACCES) return MarkerStatus::kBusy;
    return Fail(failure, "cannot be locked", lockError);
}

int UnlockMarker(int fd) {
    struct flock lock = WholeFileWriteLock();
    lock.l_type = F_UNLCK;
    return fcntl(fd, F_OFD_SETLK, &lock) == 0 ? 0 : errno;
}

void StampMarker(int fd) {
    const struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
    futimens(fd, times);
}

bool MarkerStillAtPath(int fd, const MarkerIdentity& identity, const char* path, MarkerFailure* failure) {
    struct stat named {};
    if (lstat(path, &named) == 0) {
        if (named.st_dev == identity.device && named.st_ino == identity.inode) return true;
        return Fail(failure, "was replaced by another file while this connection held it", 0), false;
    }
    if (errno != ENOENT) return Fail(failure, "cannot be examined", errno), false;
    struct stat held {};
    const bool deleted = fstat(fd, &held) == 0 && held.st_nlink == 0;
    return Fail(failure,
                deleted ? "was deleted while this connection held it" : "was renamed while this connection held it", 0),
           false;
}

bool MarkerLockHeld(int fd, MarkerFailure* failure) {
    // Taking a lock this descriptor holds already changes nothing, but once
    // the file system has handed the lock to another client it answers busy.
    struct flock lock = WholeFileWriteLock();
    if (fcntl(fd, F_OFD_SETLK, &lock) != 0)
        return Fail(failure, "lost its lock while this connection held it", errno), false;
    return true;
}

int WriteCommitRecord(int fd, const CommitRecord& record) {
    char text[80];
    const int length = std::snprintf(text, sizeof text, "%" PRIu32 " %" PRId64 " %" PRIu64 "%s", record.changeCounter,
                                     record.size, record.inode, record.inFlight ? " 1" : "");
    return fsetxattr(fd, kCommitRecordAttribute, text, static_cast<size_t>(length), 0) == 0 ? 0 : errno;
}

bool ReadCommitRecord(int fd, CommitRecord* record, int* error) {
    char text[80];
    const ssize_t length = fgetxattr(fd, kCommitRecordAttribute, text, sizeof text - 1);
    // No record, or something too long to be one.
    *error = length < 0 && errno != ENODATA && errno != ERANGE ? errno : 0;
    if (length <= 0) return false;
    text[length] = '\0';
    int inFlight = 0;
    const int fields = std::sscanf(text, "%" SCNu32 " %" SCNd64 " %" SCNu64 " %d", &record->changeCounter,
                                   &record->size, &record->inode, &inFlight);
    record->inFlight = fields == 4 && inFlight == 1;
    return fields >= 3;
}

// No retry on EINTR: Linux has released the descriptor already, and a second
// close could hit a descriptor that another thread has opened since.
int CloseMarker(int fd) { return close(fd) == 0 ? 0 : errno; }

MarkerStatus ProbeMarker(const char* path, MarkerFailure* failure) {
    const int fd = OpenRetrying(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return MarkerStatus::kOk;
        return FailToOpen(failure, errno, "cannot be opened");
    }
    struct flock lock = WholeFileWriteLock();
    const int result = fcntl(fd, F_OFD_GETLK, &lock);
    const int lockError = errno;
    close(fd);
    if (result != 0) return Fail(failure, "cannot be examined", lockError);
    return lock.l_type == F_UNLCK ? MarkerStatus::kOk : MarkerStatus::kBusy;
}

}  // namespace kestrix
