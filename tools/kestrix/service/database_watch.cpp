/*
 * Tells a caller whether a database has changed since its last look, and whether the path still
 * names the same file. The constructor records the file's device and inode, Read returns a fresh
 * stamp to compare with an earlier one, and CheckSameFile tests the path against the recorded
 * identity. Read reports a failed look as a default stamp, so only CheckSameFile says that the
 * file is gone. Read is const but may replace the cached reader, so calls on one object must not
 * overlap.
 */
#include "service/database_watch.h"

#include <QFile>

#include <sqlite3.h>

#include <cerrno>
#include <sys/stat.h>

namespace kestrix_cli {
namespace {

// SQLite's header: a 4-byte big-endian counter at offset 24, raised by every
// transaction that writes (the library keeps rollback journals).
constexpr sqlite3_int64 kChangeCounterOffset = 24;

}  // namespace

DatabaseWatch::DatabaseWatch(const DatabaseOptions& options)
    : m_path(options.path), m_shared(options.shared) {
    struct stat file {};
    if (::stat(QFile::encodeName(m_path).constData(), &file) != 0)
        throw CommandError(QStringLiteral("Cannot watch \"%1\" for changes: %2").arg(m_path, qt_error_string(errno)));
    m_device = file.st_dev;
    m_inode = file.st_ino;
}

DatabaseWatch::~DatabaseWatch() = default;

void DatabaseWatch::Closer::operator()(sqlite3* connection) const { sqlite3_close_v2(connection); }

ChangeStamp DatabaseWatch::Read() const {
    ChangeStamp stamp;
    if (m_shared) {
        struct stat marker {};
        if (::stat(QFile::encodeName(m_path + QStringLiteral(".dbsync")).constData(), &marker) != 0) return stamp;
        stamp.present = true;
        // Seconds are widened before scaling: 2 s and 5 ns give 2000000005.
        stamp.value = static_cast<qint64>(marker.st_mtim.tv_sec) * 1000000000 + marker.st_mtim.tv_nsec;
        stamp.inode = marker.st_ino;
        return stamp;
    }
    struct stat file {};
    if (::stat(QFile::encodeName(m_path).constData(), &file) != 0) return stamp;
    // An open connection stays on the old file after a replacement, so its counter would never
    // show the new one.
    if (!m_reader || m_readerInode != file.st_ino) {
        m_reader.reset();
        sqlite3* connection = nullptr;
        const int opened = sqlite3_open_v2(QFile::encodeName(m_path).constData(), &connection, SQLITE_OPEN_READONLY,
                                           nullptr);
        // SQLite usually hands back a connection even when opening fails, so it is owned before
        // the result is checked.
        m_reader.reset(connection);
        if (opened != SQLITE_OK) {
            m_reader.reset();
            return stamp;
        }
        m_readerInode = file.st_ino;
    }
    sqlite3_file* handle = nullptr;
    unsigned char bytes[4];
    // Reads through SQLite's own file handle, past its page cache; a file too short to hold the
    // counter gives an absent stamp.
    if (sqlite3_file_control(m_reader.get(), "main", SQLITE_FCNTL_FILE_POINTER, &handle) != SQLITE_OK || !handle ||
        !handle->pMethods || handle->pMethods->xRead(handle, bytes, sizeof bytes, kChangeCounterOffset) != SQLITE_OK)
        return stamp;
    stamp.present = true;
    stamp.inode = file.st_ino;
    // Bytes 0, 0, 1, 2 give 258; widening first keeps a high top byte from turning the value
    // negative.
    stamp.value = (qint64{bytes[0]} << 24) | (qint64{bytes[1]} << 16) | (qint64{bytes[2]} << 8) | bytes[3];
    return stamp;
}

void DatabaseWatch::CheckSameFile() const {
    struct stat file {};
    if (::stat(QFile::encodeName(m_path).constData(), &file) != 0)
        throw CommandError(
            QStringLiteral("The database \"%1\" is gone (%2); the service stops.").arg(m_path, qt_error_string(errno)));
    // Inode numbers are unique only within one device, so both must match.
    if (file.st_dev != m_device || file.st_ino != m_inode)
        throw CommandError(QStringLiteral("The database \"%1\" was replaced by another file; start the service again "
                                          "to work on the new one.")
                               .arg(m_path));
}

}  // namespace kestrix_cli
