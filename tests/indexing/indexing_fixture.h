// Helpers shared by the indexing tests: an indexer's object on a project
// file, whole bin passes, and claimed mob entries in a chosen status.
#pragma once

#include "support/fixtures.h"

#include <kestrix/kestrix.h>

#include <QString>
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestrix_test {

inline const char* FileSystemName(CKestrix::FileSystem fileSystem) {
    return fileSystem == CKestrix::DotFileSystem ? "Dot" : "Default";
}

// An object of the index service indexerName ("host/service") on the
// project's database, schema created.
inline std::unique_ptr<CKestrix> OpenIndexer(const TempProject& project, const std::string& indexerName,
                                             CKestrix::FileSystem fileSystem = CKestrix::DefaultFileSystem) {
    auto db = std::make_unique<CKestrix>(project.path(), fileSystem);
    if (!db->InitializeSchema() || !db->SetIndexer(indexerName)) throw std::runtime_error("indexer not set up");
    return db;
}

struct MobInBin {
    std::string smpteid;
    long type = 7;  // master clip
    std::string name;
    unsigned long modified = 100;
};

inline MobInBin Master(const std::string& smpteid) { return {smpteid, 7, "Clip " + smpteid, 100}; }

// One whole pass: the bin with these mobs, ended with status. False when any
// step fails.
inline bool IndexBin(CKestrix& db, const std::string& bin, unsigned long modified, const std::vector<MobInBin>& mobs,
                     CKestrix::IndexerStatus status = CKestrix::Completed, bool force = true) {
    if (!db.BeginIndexingBin(bin, CKestrix::Bin, modified, force)) return false;
    for (const MobInBin& mob : mobs) {
        if (!db.BeginAddMob(mob.smpteid, mob.type, mob.name, mob.modified)) return false;
        db.EndAddMob();
    }
    return db.EndIndexingBin(status);
}

inline CKestrix::int64 MobId(CKestrix& db, const std::string& smpteid) {
    long type = 0;
    std::string name;
    unsigned long modified = 0;
    CKestrix::int64 id = 0;
    db.FindMob(smpteid, type, name, modified, id, nullptr);
    return id;
}

// Claims the mob and ends its entry with status and patFile.
inline bool SetMobStatus(CKestrix& db, const std::string& smpteid, CKestrix::IndexerStatus status,
                         const std::string& patFile = std::string(), bool reindex = true) {
    return db.BeginIndexingMob(smpteid, reindex) && db.EndIndexingMob(status, patFile);
}

// "<query text>" of the row of mobindexer that the mob links to.
inline std::string EntryOf(CKestrix& db, const std::string& smpteid, const char* columns) {
    return Query(db, QStringLiteral("SELECT %1 FROM mobindexer, mob WHERE mobindexer.id = mob.mobindexerid "
                                    "AND mob.smpteid = '%2'")
                         .arg(QLatin1String(columns), QString::fromStdString(smpteid)));
}

// The message of the std::exception (of type E) that call throws; "" when none.
template <typename E, typename F>
std::string ThrownText(F&& call) {
    try {
        call();
    } catch (const E& e) {
        return e.what();
    }
    return std::string();
}

}  // namespace kestrix_test
