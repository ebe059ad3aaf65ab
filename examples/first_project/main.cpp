// A first program with Kestrix: an index service's whole day in one file.
//
//   first_project DATABASE
//
// It opens (creating when missing) a project's search database, records one
// bin and one script bin the way a bin indexer of the editor does, indexes a
// master clip the way a phonetic index service does, and runs a ranked search
// over the script bins with its own SQL. Run it twice: the second time the
// bins are up to date and no clip is left to index.
#include <kestrix/kestrix.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlError>
#include <QSqlQuery>

#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>

namespace {

const char* const kMasterClip = "060a2b340101010501010f1013000000d7d78ea80ee3687067bd61358fb15726";
const char* const kSubClip = "060a2b340101010501010f101300000033080d4b0f7900d89f3b65831b12723f";

// Every operation that runs SQL says false for "nothing to do" and for a
// failure; only the second leaves an error behind. This turns the second into
// an exception, so that the steps below read as the story they tell.
void Check(const CKestrix& db, bool ok, const char* what) {
    std::string text;
    if (!ok && db.GetLastError(&text) != 0) throw std::runtime_error(std::string(what) + ": " + text);
}

// One indexing pass over a bin, inside one exclusive transaction, so that
// other processes see the bin before or after, never half written. contents
// records what the bin holds. Returns false when the bin is up to date.
template <typename Contents>
bool IndexBin(CKestrix& db, const char* name, CKestrix::BinType type, unsigned long modified, Contents contents) {
    Check(db, db.BeginExclusiveTransaction(), "cannot lock the database");
    try {
        if (!db.BeginIndexingBin(name, type, modified, false)) {
            Check(db, false, "cannot start the pass");
            db.Rollback();
            return false;
        }
        contents();
        Check(db, db.EndIndexingBin(CKestrix::Completed), "cannot close the pass");
        Check(db, db.Commit(), "cannot commit the bin");
        return true;
    } catch (...) {
        // Nothing of a failed pass is kept.
        if (db.IsAddingMob()) db.EndAddMob();
        if (db.IsIndexingBin()) db.EndIndexingBin(CKestrix::Failed);
        if (db.InTransaction()) db.Rollback();
        throw;
    }
}

// One bin of the editor: a master clip with its column values and a sub-clip
// that refers to ten seconds of it.
bool IndexDailiesBin(CKestrix& db) {
    return IndexBin(db, "Dailies/Day 01/Reel 010.bin", CKestrix::Bin, 1717239900, [&db] {
        Check(db, db.BeginAddMob(kMasterClip, 7, "Rooftop 28-1", 1717239300), "cannot add the master clip");
        Check(db, db.AddMobSystemColumn("Tape", "A001"), "cannot store a column");
        Check(db, db.AddMobCustomColumn("Scene", "28"), "cannot store a custom column");
        db.EndAddMob();
        Check(db, db.BeginAddMob(kSubClip, 2, "Rooftop 28-1.sub1", 1717239600), "cannot add the sub-clip");
        db.EndAddMob();

        // References name mobs by row id; the pass has just written both.
        long type = 0;
        std::string name;
        unsigned long modified = 0;
        CKestrix::int64 master = 0, sub = 0;
        Check(db, db.FindMob(kMasterClip, type, name, modified, master, nullptr), "cannot find the master clip");
        Check(db, db.FindMob(kSubClip, type, name, modified, sub, nullptr), "cannot find the sub-clip");
        Check(db, db.AddMobRef(sub, master, 2.5, 10.0), "cannot store the reference");
    });
}

// A script bin: its text is what the search below finds.
bool IndexScriptBin(CKestrix& db) {
    return IndexBin(db, "Scripts/Episode 1.bin", CKestrix::Script, 1717240000, [&db] {
        Check(db, db.SetScriptText("EXT. HARBOUR - NIGHT. Fog rolls over the harbour. MARA waits on the pier."),
              "cannot store the script text");
    });
}

// What an index service does with each master clip: find it, claim it, make
// its ".pat" file under the phonetic data directory, record the outcome.
// Returns false when no clip is left.
bool IndexOneMasterClip(CKestrix& db) {
    std::string smpteid, binName;
    CKestrix::int64 binId = 0;
    CKestrix::IndexerStatus status = CKestrix::NoStatus;
    if (!db.FindNextMobToIndex(nullptr, smpteid, binName, binId, status, false, false)) {
        Check(db, false, "cannot look for work");
        return false;
    }
    // Another service may have claimed the clip since it was found; a real
    // service would look for the next one.
    if (!db.BeginIndexingMob(smpteid, false)) {
        Check(db, false, "cannot claim the clip");
        return false;
    }
    // The stored path is relative to the phonetic data directory, so that the
    // project can move; DBPathToNativePath resolves it on this machine.
    const std::string patFile = smpteid.substr(smpteid.size() - 8) + ".pat";
    const QString directory = db.GetPhoneticDataDirectoryName();
    const QString path = db.DBPathToNativePath(QString::fromStdString(patFile), &directory);
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile pat(path);
    const bool written =
        pat.open(QIODevice::WriteOnly) && pat.write("phonetic index of " + QByteArray(smpteid.c_str())) > 0;
    pat.close();
    Check(db, db.EndIndexingMob(written ? CKestrix::Completed : CKestrix::Failed, patFile),
          "cannot record the outcome");
    std::printf("indexed master clip %s of \"%s\" into %s\n", smpteid.c_str(), binName.c_str(), patFile.c_str());
    return true;
}

// The library leaves searching to the caller's SQL, on a second handle to
// the object's connection; its rank() function scores a full-text match.
void SearchScripts(CKestrix& db, const QString& words) {
    QSqlQuery query(db.GetDatabase());
    query.prepare(
        QStringLiteral("SELECT bin.name, rank(matchinfo(script), 1.0) AS score "
                       "FROM script JOIN bin ON bin.id = script.docid WHERE script MATCH ? "
                       "ORDER BY score DESC"));
    query.addBindValue(words);
    if (!query.exec()) throw std::runtime_error("the search failed: " + query.lastError().text().toStdString());
    while (query.next())
        std::printf("\"%s\" matches %s (score %.3f)\n", qPrintable(words), qPrintable(query.value(0).toString()),
                    query.value(1).toDouble());
}

}  // namespace

int main(int argc, char** argv) {
    // The SQL layer of Qt needs an application object.
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: first_project DATABASE\n");
        return 2;
    }
    try {
        // The constructor throws when the file cannot be opened. A database
        // on storage that several machines share is opened with
        // CKestrix::DotFileSystem instead.
        CKestrix db(argv[1], CKestrix::DefaultFileSystem);
        Check(db, db.InitializeSchema(), "cannot create the schema");
        // Who works on the project: log entries and host-bound bins carry it.
        Check(db, db.SetIndexer("studio-a/first-project"), "cannot set the indexer");

        std::printf(IndexDailiesBin(db) ? "indexed the dailies bin\n" : "the dailies bin is up to date\n");
        std::printf(IndexScriptBin(db) ? "indexed the script bin\n" : "the script bin is up to date\n");
        while (IndexOneMasterClip(db)) {
        }
        unsigned long clips = 0, completed = 0;
        Check(db, db.GetNumMasterMobs(clips), "cannot count the master clips");
        Check(db, db.GetNumIndexCompletedMobs(completed), "cannot count the completed clips");
        std::printf("%lu of %lu master clips indexed\n", completed, clips);
        SearchScripts(db, QStringLiteral("harbour"));
        return 0;
    } catch (const std::exception& error) {
        // Misuse of the interface throws too, with the operation's name.
        std::fprintf(stderr, "first_project: %s\n", error.what());
        return 1;
    }
}
