#include "service/database_watch.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrix_cli {
namespace {

// SQLite's header: a 4-byte big-endian counter at offset 24, raised by every
// transaction that writes (the library keeps rollback journals).
constexpr off_t kChangeCounterOffset = 24;

}  // namespace

DatabaseWatch::DatabaseWatch(const DatabaseOptions& options)
    : m_path(options.path), m_shared(options.shared) {
    struct stat file {};
    if (::stat(QFile::encodeName(m_path).constData(), &file) != 0)
        throw CommandError(QStringLiteral("Cannot watch \"%1\" for changes: %2").arg(m_path, qt_error_string(errno)));
    m_device = file.st_dev;
    m_inode = file.st_ino;
}

ChangeStamp DatabaseWatch::Read() const {
    ChangeStamp stamp;
    if (m_shared) {
        struct stat marker {};
        if (::stat(QFile::encodeName(m_path + QStringLiteral(".dbsync")).constData(), &marker) != 0) return stamp;
        stamp.present = true;
        stamp.value = static_cast<qint64>(marker.st_mtim.tv_sec) * 1000000000 + marker.st_mtim.tv_nsec;
        stamp.inode = marker.st_ino;
        return stamp;
    }
    // Opened and closed at each look, never kept: closing a descriptor of
    // the database drops every POSIX lock this process holds on it, and
    // here, between two looks, the connection holds none.
    const int fd = ::open(QFile::encodeName(m_path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return stamp;
    unsigned char bytes[4];
    struct stat file {};
    if (::fstat(fd, &file) == 0 &&
        ::pread(fd, bytes, sizeof bytes, kChangeCounterOffset) == static_cast<ssize_t>(sizeof bytes)) {
        stamp.present = true;
        stamp.inode = file.st_ino;
        stamp.value = (qint64{bytes[0]} << 24) | (qint64{bytes[1]} << 16) | (qint64{bytes[2]} << 8) | bytes[3];
    }
    ::close(fd);
    return stamp;
}

void DatabaseWatch::CheckSameFile() const {
    struct stat file {};
    if (::stat(QFile::encodeName(m_path).constData(), &file) != 0)
        throw CommandError(
            QStringLiteral("The database \"%1\" is gone (%2); the service stops.").arg(m_path, qt_error_string(errno)));
    if (file.st_dev != m_device || file.st_ino != m_inode)
        throw CommandError(QStringLiteral("The database \"%1\" was replaced by another file; start the service again "
                                          "to work on the new one.")
                               .arg(m_path));
}

}  // namespace kestrix_cli
