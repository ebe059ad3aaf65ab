// Marker files on Linux: open-file-description locks stand in for the
// non-shared open that excludes every other handle on Windows. Classic POSIX
// record locks would not do: they belong to the process, so two connections
// of one process would not exclude each other, and closing any descriptor of
// the file would drop them.
#include "sqlite_ext/marker_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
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

}  // namespace

MarkerStatus OpenMarkerExclusive(const char* path, int* fd, int* error) {
    // On this system another holder shows only in the lock below: a marker
    // that cannot be opened (no permission, a read-only folder, a folder of
    // that name) is an error to report, not a lock to wait for.
    const int opened = OpenRetrying(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (opened < 0) {
        *error = errno;
        return MarkerStatus::kError;
    }
    struct flock lock = WholeFileWriteLock();
    if (fcntl(opened, F_OFD_SETLK, &lock) == 0) {
        *fd = opened;
        return MarkerStatus::kOk;
    }
    const int lockError = errno;
    close(opened);
    if (lockError == EAGAIN || lockError == EACCES) return MarkerStatus::kBusy;
    *error = lockError;
    return MarkerStatus::kError;
}

void StampMarker(int fd) {
    const struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
    futimens(fd, times);
}

// No retry on EINTR: Linux has released the descriptor already, and a second
// close could hit a descriptor that another thread has opened since.
int CloseMarker(int fd) { return close(fd) == 0 ? 0 : errno; }

MarkerStatus ProbeMarker(const char* path, int* error) {
    const int fd = OpenRetrying(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return MarkerStatus::kOk;
        *error = errno;
        return MarkerStatus::kError;
    }
    struct flock lock = WholeFileWriteLock();
    const int result = fcntl(fd, F_OFD_GETLK, &lock);
    const int lockError = errno;
    close(fd);
    if (result != 0) {
        *error = lockError;
        return MarkerStatus::kError;
    }
    return lock.l_type == F_UNLCK ? MarkerStatus::kOk : MarkerStatus::kBusy;
}

}  // namespace kestrix
