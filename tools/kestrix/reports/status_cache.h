// The figures of "kestrix status" that read the whole project (the counts,
// the queue, the bins with work left), kept between runs in the user's cache
// folder. A project of a million clips takes a tenth of a second to count;
// an operator who runs status again and again on a project that did not
// change meanwhile gets them from the cache.
//
// They are kept for the database's content, not its name: the key is the
// file (device, inode, size, modification time) and its 100-byte header,
// read under the read lock that status holds while it gathers every figure.
// The header holds the change counter, which SQLite raises with every
// transaction that writes in the rollback-journal modes the library keeps,
// so any commit, by anyone, makes a new key; a file in WAL mode, whose
// counter does not move, is never cached. The host whose bins are counted
// and the schema version are part of the key too.
#pragma once

#include "project/project.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>
#include <utility>
#include <vector>

namespace kestrix_cli {

struct CountedFigures {
    long long bins = 0;
    long long scriptBins = 0;
    long long mobs = 0;
    unsigned long masterClips = 0;
    unsigned long completed = 0;
    unsigned long notIndexed = 0;
    std::vector<std::pair<QString, long long>> mobEntries;
    std::vector<std::pair<QString, long long>> masterClipStates;
    QStringList binsWithWorkLeft;
    long long failedClips = 0;  // the counts of FailureReport
    long long failedBins = 0;
};

class StatusCache {
public:
    // Reads the key of what the project's connection sees now: call it
    // under a read lock. Without a key (no header to read, WAL mode, no
    // cache folder) nothing is looked up or kept.
    StatusCache(Project& project, qint64 hostId, long schemaVersion);

    // The figures kept for this key; nullopt when none are (or the file
    // kept is not one this tool wrote).
    std::optional<CountedFigures> Load() const;
    // Keeps them for this key, in place of those kept for the database's
    // earlier content. A cache that cannot be written is no failure of
    // status: it is only said with --verbose.
    void Save(const CountedFigures& figures) const;

private:
    QString m_file;  // empty: no key
    QByteArray m_key;
};

}  // namespace kestrix_cli
