// Seeing, cheaply and without a lock, that a database has changed: what an
// idle index service looks at between two looks for new work.
#pragma once

#include "project/project.h"

#include <QString>

#include <sys/types.h>

namespace kestrix_cli {

// A token that changes whenever another connection commits to the database.
// On shared storage it is the change marker's last-write time, which every
// connection that writes stamps: one stat of the marker per look, and the
// database file itself is not touched (its pages may be cached, and every
// open is a request to the file server). Otherwise it is the change counter
// in the database file's header, which SQLite raises with every transaction
// that writes, read without a lock.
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
};

}  // namespace kestrix_cli
