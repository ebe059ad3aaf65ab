#include "cli/output_file.h"

#include "cli/cli.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrix_cli {
namespace {

[[noreturn]] void Refused(const QString& path, int error) {
    throw CommandError(QStringLiteral("Cannot write \"%1\": %2").arg(path, QString::fromLocal8Bit(std::strerror(error))),
                       kExitStorage);
}

// Writes all of bytes; the errno of the first failure, or 0.
int WriteAll(int fd, const QByteArray& bytes) {
    const char* data = bytes.constData();
    size_t left = static_cast<size_t>(bytes.size());
    while (left > 0) {
        const ssize_t written = ::write(fd, data, left);
        if (written < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data += written;
        left -= static_cast<size_t>(written);
    }
    return 0;
}

// The bits the file would have got from a plain open: the old file's, or
// those the umask leaves (mkostemp makes it private).
mode_t NewFileMode(const QByteArray& native) {
    struct stat old {};
    if (::stat(native.constData(), &old) == 0) return old.st_mode & 07777;
    const mode_t mask = ::umask(0);  // the tool runs one thread here
    ::umask(mask);
    return 0666 & ~mask;
}

}  // namespace

void WriteOutputFile(const QString& path, const QByteArray& bytes) {
    const QByteArray native = QFile::encodeName(path);
    struct stat target {};
    if (::stat(native.constData(), &target) == 0 && !S_ISREG(target.st_mode)) {
        if (S_ISDIR(target.st_mode)) Refused(path, EISDIR);
        const int fd = ::open(native.constData(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) Refused(path, errno);
        const int error = WriteAll(fd, bytes);
        if (::close(fd) != 0 && error == 0) Refused(path, errno);
        if (error != 0) Refused(path, error);
        return;
    }
    // A new file beside the old one, renamed over it once it is on disk.
    const QFileInfo info(path);
    QByteArray pattern = QFile::encodeName(info.absolutePath() + QStringLiteral("/.") + info.fileName()) + ".XXXXXX";
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) Refused(path, errno);
    int error = WriteAll(fd, bytes);
    if (error == 0 && ::fchmod(fd, NewFileMode(native)) != 0) error = errno;
    if (error == 0 && ::fsync(fd) != 0) error = errno;
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error == 0 && ::rename(pattern.constData(), native.constData()) != 0) error = errno;
    if (error != 0) {
        ::unlink(pattern.constData());
        Refused(path, error);
    }
}

}  // namespace kestrix_cli
