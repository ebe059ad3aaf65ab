// Seeing, cheaply and without a lock, that a database has changed: what an
// idle index service looks at between two looks for new work.
#pragma once

#include "project/project.h"

#include <QString>

#include <memory>
#include <sys/types.h>

struct sqlite3;

namespace kestrix_cli {

// A token that changes whenever another connection commits to the database.
// On shared storage it is the change marker's last-write time, which every
// connection that writes stamps: one stat of the marker per look, and the
// database file itself is not touched (its pages may be cached, and every
// open is a request to the file server). Otherwise it is the change counter
// in the database file's header, which SQLite raises with every transaction
// that writes, read without a lock through a read-only SQLite connection of
// the watch's own: a descriptor of the database that the tool opened and
// closed itself would drop, at its close, every POSIX lock the process holds
// on the file, also those of connections reading on other threads; SQLite
// keeps such a close back until no connection of the process needs its locks.
struct ChangeStamp {
    bool present = false;  // the marker or the file could be read
    qint64 value = 0;      // marker time in nanoseconds, or the change counter
    ino_t inode = 0;       // of the file read, so that a file put in its place counts as a change
    bool operator==(const ChangeStamp& other) const {
        return present == other.present && value == other.value && inode == other.inode;
    }
    bool operator!=(const ChangeStamp& other) const { return !(*this == other); }
};

class DatabaseWatch {
public:
    // Remembers which file the path names now.
    explicit DatabaseWatch(const DatabaseOptions& options);
    ~DatabaseWatch();
    DatabaseWatch(const DatabaseWatch&) = delete;
    DatabaseWatch& operator=(const DatabaseWatch&) = delete;
    ChangeStamp Read() const;
    // Throws CommandError when the path no longer names the file the
    // service opened (removed, or replaced by another file): the service's
    // connection would go on working on the old one unseen.
    void CheckSameFile() const;

private:
    QString m_path;
    bool m_shared;
    dev_t m_device = 0;
    ino_t m_inode = 0;
    // The connection the change counter is read through, and the file it
    // has open: opened again when the path names another file.
    struct Closer {
        void operator()(sqlite3* connection) const;
    };
    mutable std::unique_ptr<sqlite3, Closer> m_reader;
    mutable ino_t m_readerInode = 0;
};

}  // namespace kestrix_cli
