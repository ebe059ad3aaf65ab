/*
 * Opens, locks and writes the check's files with system calls, and turns failures into
 * CommandError where the caller could not go on. Every open goes through OpenFile, which refuses
 * links and anything that is not a plain file, and the lock functions build on it. A lock belongs
 * to the open that took it, so the Descriptor returned by TryLock is the lock itself: closing it
 * gives the marker back.
 */
#include "storage/share_files.h"

#include "cli/cli.h"

#include <QFile>
#include <QThread>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrix_cli::storage {

// May be called again at any time: the stored -1 keeps a number that the system has since given to
// another file from being closed.
void Descriptor::Reset() {
    if (m_fd >= 0) close(m_fd);
    m_fd = -1;
}

QString SystemError(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

QByteArray Native(const QString& path) { return QFile::encodeName(path); }

Descriptor OpenFile(const QString& path, int flags, mode_t mode) {
    Descriptor fd(open(Native(path).constData(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, mode));
    if (!fd.valid()) {
        // With O_NOFOLLOW, ELOOP is what a link in the last part of the path gives.
        if (errno == ELOOP)
            throw CommandError(
                QStringLiteral("\"%1\" is a symbolic link; remove it: the check uses only plain files.").arg(path));
        return fd;
    }
    struct stat status {};
    if (fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode))
        throw CommandError(
            QStringLiteral("\"%1\" is not a plain file; remove it: the check uses only plain files.").arg(path));
    return fd;
}

struct flock WholeFileLock() {
    // The zeroed start and length mean the whole file, however far it grows; open-owned locks also
    // require the zeroed l_pid.
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    return lock;
}

Descriptor TryLock(const QString& marker) {
    Descriptor fd = OpenFile(marker, O_WRONLY | O_CREAT, 0666);
    if (!fd.valid()) throw CommandError(QStringLiteral("Cannot open \"%1\": %2.").arg(marker, SystemError(errno)));
    struct flock lock = WholeFileLock();
    if (fcntl(fd.get(), F_OFD_SETLK, &lock) == 0) return fd;
    const int error = errno;
    if (error != EAGAIN && error != EACCES)
        throw CommandError(QStringLiteral("Cannot lock \"%1\": %2.").arg(marker, SystemError(error)));
    return Descriptor();
}

bool Held(const QString& path) {
    Descriptor fd = OpenFile(path, O_RDONLY);
    if (!fd.valid()) return false;
    struct flock lock = WholeFileLock();
    // The query takes no lock. It sets l_type to F_UNLCK when nothing stands in the way; a query
    // that fails counts as not held.
    return fcntl(fd.get(), F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
}

void WriteAll(int fd, const QByteArray& data, off_t offset, const QString& path) {
    qsizetype done = 0;
    while (done < data.size()) {
        const ssize_t written = pwrite(fd, data.constData() + done, size_t(data.size() - done), offset + done);
        // Interrupted before anything was written, so the same part is tried again; a short write
        // goes on after the bytes already done.
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) throw CommandError(QStringLiteral("Cannot write \"%1\": %2.").arg(path, SystemError(errno)));
        done += written;
    }
}

void Sleep(int milliseconds) { QThread::msleep(static_cast<unsigned long>(milliseconds)); }

}  // namespace kestrix_cli::storage
