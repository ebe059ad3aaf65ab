/*
 * Runs the upkeep operations of CKestrix on the two indexing logs, on the queue of phonetic files
 * to remove and on mobs that no bin holds, checking each result with plain SQL and with the files
 * on disk. A test starts from a fresh IndexerProject, writes rows past the public calls so that
 * status, times and indexer can be chosen freely, runs one operation and reads the tables back.
 * Deleting a completed entry puts its path in patcleanup, and RemoveStalePatFiles later removes
 * the file and the row, so many tests look at entry, queue and file together. Foreign keys are off
 * on the connection and must read as off again afterwards, even after a failure.
 */
#include "support/fixtures.h"
#include "support/lock_holder.h"

#include <kestrix/kestrix.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

using kestrix_test::LogCapture;
using kestrix_test::TempProject;

namespace {

// One of the two indexing logs, with what differs between them.
struct Log {
    const char* table;     // the log
    const char* owner;     // the table whose rows link to their latest entry
    const char* link;      // the linking column of owner
    const char* ownerId;   // the entry's column naming its owner
    const char* modified;  // the entry's copy of the owner's time
    const char* clock;     // how the indexing Part writes a time; %1 modifier
    // Age in seconds past which another indexer's running entry counts as abandoned. The
    // comparison is strict: at exactly this age the entry stays, one second later it goes.
    long threshold;
    // Held as a member pointer so that one test body can drive both logs.
    bool (CKestrix::*cleanup)();
};

// Bin times carry whole seconds only, and the limit is 5400 seconds.
const Log kBinLog = {"binindexer",   "bin",
                     "binindexerid", "binid",
                     "binmodified",  "datetime('now', '%1')",
                     5400,           &CKestrix::CleanupBinIndexerEntries};
// Mob times carry fractions of a second through %f, and the limit is 900 seconds. QString::arg
// replaces only a percent sign followed by a digit, so the strftime letters survive when %1 is
// filled in.
const Log kMobLog = {"mobindexer",
                     "mob",
                     "mobindexerid",
                     "mobid",
                     "mobmodified",
                     "strftime('%Y-%m-%d %H:%M:%f', 'now', '%1')",
                     900,
                     &CKestrix::CleanupMobIndexerEntries};

// A project opened by an indexer ("hostA/me", foreign keys off as in every
// indexing process), with a second indexer of another host.
class IndexerProject {
public:
    // The second SetIndexer call hands back its id in other, while the id of "me" is looked up by
    // name. The tests count entries with the id me as this connection's own and those with other
    // as foreign, although hostB/other is registered last.
    IndexerProject() : db(dir.path(), CKestrix::DefaultFileSystem) {
        EXPECT_TRUE(db.SetIndexer("hostA/me"));
        EXPECT_TRUE(db.SetIndexer("hostB/other", other));
        me = std::stoll(Sql(QStringLiteral("SELECT id FROM indexer WHERE name = 'me'")));
        EXPECT_EQ(Sql(QStringLiteral("PRAGMA foreign_keys")), "0");
    }

    // Returns the result as text: rows are joined with commas, columns with a bar, and SQL NULL
    // reads as "NULL". A statement without rows gives "", which is why the inserts and updates
    // below are compared with "".
    std::string Sql(const QString& sql) { return kestrix_test::Query(db, sql); }
    // SQLite keeps this value per connection, so it has to be read through db, right after the
    // insert it is meant for.
    CKestrix::int64 LastId() { return std::stoll(Sql(QStringLiteral("SELECT last_insert_rowid()"))); }
    std::string ForeignKeys() { return Sql(QStringLiteral("PRAGMA foreign_keys")); }

    // The stored path is "Bins/", the name and ".bin"; a test that calls FindBin has to spell it
    // the same way.
    CKestrix::int64 AddBin(const std::string& name) {
        CKestrix::int64 id = 0;
        EXPECT_TRUE(db.AddBin("Bins/" + name + ".bin", CKestrix::Bin, 0, id));
        return id;
    }
    CKestrix::int64 AddMob(const std::string& name) {
        CKestrix::int64 id = 0;
        EXPECT_TRUE(db.AddMob("smpte-" + name, 7, name, 0, id));
        return id;
    }
    // A binmob row is what makes a mob count as held by a bin in DeleteUnreferencedMobs.
    void AddToBin(CKestrix::int64 bin, CKestrix::int64 mob) {
        EXPECT_EQ(Sql(QStringLiteral("INSERT INTO binmob(binid, mobid, name, modified) VALUES(%1, %2, 'm', 0)")
                          .arg(bin)
                          .arg(mob)),
                  "");
    }
    // The reference has a direction: from is the mob that refers, to is the one referred to.
    void AddRef(CKestrix::int64 from, CKestrix::int64 to) {
        EXPECT_EQ(Sql(QStringLiteral("INSERT INTO mobref(mobid, refmobid, offsetinsecs, durationinsecs) "
                                     "VALUES(%1, %2, 0, 1)")
                          .arg(from)
                          .arg(to)),
                  "");
    }
    // Adds a log entry for owner and links owner to it. start and stop are
    // SQL expressions; patfile is quoted unless "NULL".
    CKestrix::int64 AddEntry(const Log& log, CKestrix::int64 owner, CKestrix::int64 indexer, int status,
                             const QString& start, const QString& stop, const QString& patfile = QString()) {
        // Without a path the patfile column is left out of the insert altogether, so it keeps the
        // table's default.
        const bool withPat = !patfile.isEmpty();
        // The statement is joined from pieces because start and stop are SQL expressions, not
        // values to be quoted. For mob 3, indexer 1 and path x/a.pat it reads INSERT INTO
        // mobindexer(mobid, indexerid, mobmodified, starttime, stoptime, statusid, patfile)
        // VALUES(3, 1, 0, start, stop, status, 'x/a.pat'). The two arg calls for owner and indexer
        // bind to their own literal before the pieces are added.
        const QString insert =
            QStringLiteral("INSERT INTO %1(%2, indexerid, %3, starttime, stoptime, statusid%4) VALUES(")
                .arg(QLatin1String(log.table), QLatin1String(log.ownerId), QLatin1String(log.modified),
                     withPat ? QStringLiteral(", patfile") : QString()) +
            QStringLiteral("%1, %2, 0, ").arg(owner).arg(indexer) + start + QStringLiteral(", ") + stop +
            QStringLiteral(", %1").arg(status) +
            (withPat ? QStringLiteral(", '%1')").arg(patfile) : QStringLiteral(")"));
        EXPECT_EQ(Sql(insert), "");
        const CKestrix::int64 entry = LastId();
        // The link from the owner back to the entry is a separate column. Without this update the
        // owner would count as unindexed from the start, and the tests could not see a deletion
        // clear the link.
        EXPECT_EQ(Sql(QStringLiteral("UPDATE %1 SET %2 = %3 WHERE id = %4")
                          .arg(QLatin1String(log.owner), QLatin1String(log.link))
                          .arg(entry)
                          .arg(owner)),
                  "");
        return entry;
    }
    // The entry started 60 seconds ago and stopped 30 seconds ago, so the two times are in a
    // believable order.
    CKestrix::int64 AddCompleted(CKestrix::int64 mob, const QString& patfile) {
        return AddEntry(kMobLog, mob, me, CKestrix::Completed, StartedAgo(kMobLog, 60), StartedAgo(kMobLog, 30),
                        patfile);
    }
    void Queue(const QString& pat) {
        EXPECT_EQ(Sql(QStringLiteral("INSERT INTO patcleanup(pat) VALUES('%1')").arg(pat)), "");
    }
    // Sorted by id so that the paths come back in the order they were queued; tests compare the
    // whole joined string.
    std::string Queued() { return Sql(QStringLiteral("SELECT pat FROM patcleanup ORDER BY id")); }
    // Writes a file under the phonetic data directory; returns its path.
    QString WritePat(const QString& relative) { return dir.writeFile(QStringLiteral("PhoneticData/") + relative); }

    // Gives an SQL expression, not a time: SQLite evaluates it when the statement runs. The sign
    // is turned round, so 60 becomes '-60 seconds', and a negative age such as -3600 becomes '3600
    // seconds', a start in the future.
    static QString StartedAgo(const Log& log, long seconds) {
        return QString::fromLatin1(log.clock).arg(QStringLiteral("%1 seconds").arg(-seconds));
    }

    // Must stay declared before db, because members are built in this order and db is opened on
    // dir.path().
    TempProject dir;
    CKestrix db;
    CKestrix::int64 me = 0;
    CKestrix::int64 other = 0;
};

// What goes into starttime: a time computed from the age, SQL NULL, or text that is not a time.
// The age matters only for Ago.
enum Start { Ago, NoStart, Unparseable };

// One log entry and whether the clean-up must delete it. The same rows serve both logs.
struct CleanupCase {
    const char* what;
    // True when the entry belongs to the indexer that runs the clean-up.
    bool own;
    int status;
    Start start;
    long age;  // seconds, relative to the threshold when relativeToThreshold
    // When set, the log's threshold is added to age: an age of 1 means 5401 seconds for bins and
    // 901 for mobs.
    bool relativeToThreshold;
    // Gives the entry a stop time of now; otherwise stoptime is NULL.
    bool stopped;
    bool deleted;
};

// The rows spell out the rule. Aborted entries go whoever owns them and whatever their times. An
// Indexing entry goes only if it has a start time and no stop time, and then at once if it is the
// indexer's own, or past the threshold if it is another's. Other statuses stay at any age. The
// start 100000 seconds ahead is further from now than either threshold, so a clean-up that
// compared the plain distance in time would fail there.
const CleanupCase kCleanupCases[] = {
    {"other's running entry exactly at the threshold", false, CKestrix::Indexing, Ago, 0, true, false, false},
    {"other's running entry one second older", false, CKestrix::Indexing, Ago, 1, true, false, true},
    {"other's running entry just started", false, CKestrix::Indexing, Ago, 0, false, false, false},
    {"other's running entry started in the future", false, CKestrix::Indexing, Ago, -3600, false, false, false},
    {"other's running entry far in the future", false, CKestrix::Indexing, Ago, -100000, false, false, false},
    {"own running entry just started", true, CKestrix::Indexing, Ago, 0, false, false, true},
    {"own running entry a day old", true, CKestrix::Indexing, Ago, 86400, false, false, true},
    {"own running entry started in the future", true, CKestrix::Indexing, Ago, -3600, false, false, true},
    {"other's old entry with a stop time", false, CKestrix::Indexing, Ago, 1, true, true, false},
    {"own entry with a stop time", true, CKestrix::Indexing, Ago, 0, false, true, false},
    {"other's entry without start time", false, CKestrix::Indexing, NoStart, 0, false, false, false},
    {"own entry without start time", true, CKestrix::Indexing, NoStart, 0, false, false, false},
    {"other's entry with an unparseable start time", false, CKestrix::Indexing, Unparseable, 0, false, false, false},
    {"other's fresh aborted entry", false, CKestrix::Aborted, Ago, 0, false, true, true},
    {"own aborted entry without times", true, CKestrix::Aborted, NoStart, 0, false, false, true},
    {"other's old completed entry", false, CKestrix::Completed, Ago, 86400, false, false, false},
    {"other's old failed entry", false, CKestrix::Failed, Ago, 86400, false, false, false},
    {"other's old offline entry", false, CKestrix::Offline, Ago, 86400, false, false, false},
    {"other's old idle entry", false, CKestrix::Idle, Ago, 86400, false, false, false},
    {"other's old pausing entry", false, CKestrix::Pausing, Ago, 86400, false, false, false},
    {"own old completed entry", true, CKestrix::Completed, Ago, 86400, false, true, false},
};

// All cases sit in one project and are cleaned by a single call, so the test also shows that
// deleting some entries leaves their neighbours and their links alone.
TEST(LogCleanup, DeletesAbortedEntriesAndRunningOnesOfThisIndexerOrPastTheThreshold) {
    for (const Log* log : {&kBinLog, &kMobLog}) {
        SCOPED_TRACE(log->table);
        // The boundary cases need the times written and the clean-up within
        // one second of the clock: the entries are made first, then one
        // statement writes every time just before the clean-up. A run that
        // crossed a second anyway is repeated.
        for (int attempt = 0;; ++attempt) {
            // Bounds the repeats, so that a very slow machine gets a failure instead of an endless
            // loop.
            ASSERT_LT(attempt, 10) << "the clock never stayed within one second";
            // Each attempt needs a new project, since the clean-up of the one before has already
            // deleted rows.
            IndexerProject project;
            std::vector<CKestrix::int64> owners, entries;
            QString startTimes, stopTimes;
            int n = 0;
            // The inserts are committed before the clock is read, so the time they take does not
            // count towards the second that must not be crossed.
            ASSERT_TRUE(project.db.BeginTransaction());
            for (const CleanupCase& c : kCleanupCases) {
                const std::string name = std::to_string(++n);
                const CKestrix::int64 owner = log == &kBinLog ? project.AddBin(name) : project.AddMob(name);
                // For the case exactly at the threshold this gives 0 + 5400 on the bin log and 0 +
                // 900 on the mob log.
                const long age = c.age + (c.relativeToThreshold ? log->threshold : 0);
                const QString start = c.start == Ago       ? IndexerProject::StartedAgo(*log, age)
                                      : c.start == NoStart ? QStringLiteral("NULL")
                                                           : QStringLiteral("'not a time'");
                const QString stop = c.stopped ? IndexerProject::StartedAgo(*log, 0) : QStringLiteral("NULL");
                owners.push_back(owner);
                // Every mob entry gets a path, including those that will be deleted, so that a
                // path queued by mistake would show up in patcleanup. No file is written for it.
                const QString pat = log == &kMobLog ? QStringLiteral("p/%1.pat").arg(n) : QString();
                // Both times start as NULL and are filled in later by the one update for all
                // entries.
                entries.push_back(project.AddEntry(*log, owner, c.own ? project.me : project.other, c.status,
                                                   QStringLiteral("NULL"), QStringLiteral("NULL"), pat));
                // Collects one CASE branch per entry, for example " WHEN 1 THEN datetime('now',
                // '-5400 seconds')". The leading space matters, because the fragments are placed
                // directly behind "CASE id".
                startTimes += QStringLiteral(" WHEN %1 THEN %2").arg(entries.back()).arg(start);
                stopTimes += QStringLiteral(" WHEN %1 THEN %2").arg(entries.back()).arg(stop);
            }
            ASSERT_TRUE(project.db.Commit());
            // The current second, to be compared with the one after the clean-up.
            const std::string before = project.Sql(QStringLiteral("SELECT strftime('%s', 'now')"));
            // SQLite gives 'now' a single value within one run of a statement, so all ages are
            // measured from the same instant. The three texts are filled in by one arg call, which
            // does not search the inserted text for further placeholders.
            ASSERT_EQ(project.Sql(QStringLiteral("UPDATE %1 SET starttime = CASE id%2 END, stoptime = CASE id%3 END")
                                      .arg(QLatin1String(log->table), startTimes, stopTimes)),
                      "");
            ASSERT_TRUE((project.db.*(log->cleanup))());
            // Once the second has changed, an entry written at the threshold may already count as
            // one second older and be rightly deleted. Nothing can be concluded from such a run,
            // so it is dropped before any check.
            if (project.Sql(QStringLiteral("SELECT strftime('%s', 'now')")) != before) continue;

            EXPECT_EQ(project.db.GetLastError(nullptr), 0);
            for (size_t i = 0; i < entries.size(); ++i) {
                const CleanupCase& c = kCleanupCases[i];
                SCOPED_TRACE(c.what);
                const bool present = project.Sql(QStringLiteral("SELECT count(*) FROM %1 WHERE id = %2")
                                                     .arg(QLatin1String(log->table))
                                                     .arg(entries[i])) == "1";
                EXPECT_EQ(present, !c.deleted);
                // A deleted entry leaves its bin or mob unindexed.
                EXPECT_EQ(project.Sql(QStringLiteral("SELECT %1 FROM %2 WHERE id = %3")
                                          .arg(QLatin1String(log->link), QLatin1String(log->owner))
                                          .arg(owners[i])),
                          c.deleted ? "NULL" : std::to_string(entries[i]));
            }
            // Entries that carried a path were deleted here, yet nothing is queued: a path is
            // queued only when the deleted entry was Completed.
            EXPECT_EQ(project.Queued(), "");  // no completed entry is touched
            EXPECT_EQ(project.ForeignKeys(), "0");
            break;
        }
    }
}

// Looks at the clean-up through the public call, not through SQL. The entry is only 10 seconds
// old, far below 5400, and goes because it is the indexer's own.
TEST(LogCleanup, ADeletedBinEntryMakesFindBinReportTheBinUnindexed) {
    IndexerProject project;
    const CKestrix::int64 bin = project.AddBin("a");
    project.AddEntry(kBinLog, bin, project.me, CKestrix::Indexing, IndexerProject::StartedAgo(kBinLog, 10),
                     QStringLiteral("NULL"));
    ASSERT_TRUE(project.db.CleanupBinIndexerEntries());
    CKestrix::int64 id = 0, binIndexerId = 0;
    CKestrix::BinType type = CKestrix::Bin;
    unsigned long modified = 0;
    // Starts with a value other than the expected one, so that NoStatus can only come from
    // FindBin.
    CKestrix::IndexerStatus status = CKestrix::Failed;
    ASSERT_TRUE(project.db.FindBin("Bins/a.bin", id, type, modified, binIndexerId, status));
    EXPECT_EQ(binIndexerId, 0);
    EXPECT_EQ(status, CKestrix::NoStatus);
}

// Follows the two steps apart: deleting entries only queues their paths, and the files go when
// RemoveStalePatFiles runs.
TEST(PatFiles, DeletedCompletedEntriesQueueTheirFilesUntilTheyAreRemoved) {
    IndexerProject project;
    LogCapture log;
    const CKestrix::int64 a = project.AddMob("a"), b = project.AddMob("b"), c = project.AddMob("c"),
                          d = project.AddMob("d");
    const QString patA = project.WritePat(QStringLiteral("x/a.pat"));
    const QString patB = project.WritePat(QStringLiteral("y/b.pat"));
    const QString patD = project.WritePat(QStringLiteral("z/d.pat"));
    const CKestrix::int64 entryA = project.AddCompleted(a, QStringLiteral("x/a.pat"));
    const CKestrix::int64 entryB = project.AddCompleted(b, QStringLiteral("y/b.pat"));
    // Still running and without a path, so its deletion must add nothing to the queue.
    const CKestrix::int64 entryC = project.AddEntry(kMobLog, c, project.me, CKestrix::Indexing,
                                                    IndexerProject::StartedAgo(kMobLog, 5), QStringLiteral("NULL"));
    const CKestrix::int64 entryD = project.AddCompleted(d, QStringLiteral("z/d.pat"));

    // An empty list runs nothing and keeps the error of the call before.
    CKestrix::int64 column = 0;
    // Adding the same column twice makes the second call fail with 19, SQLite's constraint error.
    // That leaves a known error behind, which the call with an empty list must not overwrite.
    ASSERT_TRUE(project.db.AddBinColumn(false, "Name", column));
    ASSERT_FALSE(project.db.AddBinColumn(false, "Name", column));
    EXPECT_FALSE(project.db.DeleteMobIndexerEntries({}));
    EXPECT_EQ(project.db.GetLastError(nullptr), 19);

    // entryD is the newest entry, so entryD + 100 names no row. An unknown id is passed over
    // without failing the call or stopping the other deletions.
    ASSERT_TRUE(project.db.DeleteMobIndexerEntries({entryA, entryB, entryC, entryD + 100}));
    EXPECT_EQ(project.db.GetLastError(nullptr), 0);
    EXPECT_EQ(project.Sql(QStringLiteral("SELECT id FROM mobindexer")), std::to_string(entryD));
    EXPECT_EQ(project.Sql(QStringLiteral("SELECT mobindexerid FROM mob ORDER BY id")),
              "NULL,NULL,NULL," + std::to_string(entryD));
    // Only the two completed entries are queued, in the order of their ids. Both files are still
    // on disk at this point.
    EXPECT_EQ(project.Queued(), "x/a.pat,y/b.pat");
    EXPECT_TRUE(QFile::exists(patA));
    EXPECT_TRUE(QFile::exists(patB));
    EXPECT_EQ(project.ForeignKeys(), "0");

    ASSERT_TRUE(project.db.RemoveStalePatFiles());
    EXPECT_EQ(project.Queued(), "");
    EXPECT_FALSE(QFile::exists(patA));
    EXPECT_FALSE(QFile::exists(patB));
    EXPECT_TRUE(QFile::exists(patD));

    // A list holding only unknown ids succeeds and changes nothing, unlike the empty list, which
    // returns false.
    EXPECT_TRUE(project.db.DeleteMobIndexerEntries({entryD + 100}));
    EXPECT_EQ(project.Sql(QStringLiteral("SELECT count(*) FROM mobindexer")), "1");
    EXPECT_TRUE(log.lines().isEmpty()) << log.lines().join(QLatin1Char('\n')).toStdString();
}

// All or nothing: wherever the path that cannot go stands in the queue, the
// whole queue stays for a later attempt.
TEST(PatFiles, RemoveStalePatFilesKeepsEveryPathQueuedWhenOneCannotGo) {
    const char* const notPat = "remove_patfile() will only remove .pat files.";
    const char* const notRegular = "is not a regular file";
    // Each failing kind of path is tried first, in the middle and last where the position could
    // matter. Two entries carry extra rules: gone/none.pat has no file and still counts as
    // removed, and b/TWO.PAT shows that the extension is matched without regard to case. Writing
    // dir.pat/inside.txt is what creates a directory named dir.pat.
    const struct {
        const char* what;
        std::vector<const char*> files;  // written under the phonetic data directory
        std::vector<const char*> queue;
        const char* bad;    // the queued path that cannot go; null: success, an empty queue, files gone
        const char* error;  // the failure's text
    } cases[] = {
        {"empty queue", {}, {}, nullptr, ""},
        {"files present and gone",
         {"a/one.pat", "b/TWO.PAT"},
         {"a/one.pat", "gone/none.pat", "b/TWO.PAT"},
         nullptr,
         ""},
        {"a path that is no .pat file, first",
         {"a/one.pat", "notes.txt"},
         {"notes.txt", "a/one.pat"},
         "notes.txt",
         notPat},
        {"a path that is no .pat file, in the middle",
         {"a/one.pat", "notes.txt", "b/two.pat"},
         {"a/one.pat", "gone/none.pat", "notes.txt", "b/two.pat"},
         "notes.txt",
         notPat},
        {"a path that is no .pat file, last",
         {"a/one.pat", "b/two.pat", "notes.txt"},
         {"a/one.pat", "b/two.pat", "notes.txt"},
         "notes.txt",
         notPat},
        {"a directory in place of the file, first",
         {"dir.pat/inside.txt", "a/one.pat"},
         {"dir.pat", "a/one.pat"},
         "dir.pat",
         notRegular},
        {"a directory in place of the file, in the middle",
         {"a/one.pat", "dir.pat/inside.txt", "b/two.pat"},
         {"a/one.pat", "dir.pat", "b/two.pat"},
         "dir.pat",
         notRegular},
        {"a directory in place of the file, last",
         {"a/one.pat", "b/two.pat", "dir.pat/inside.txt"},
         {"a/one.pat", "b/two.pat", "dir.pat"},
         "dir.pat",
         notRegular},
        {"a path leading outside the phonetic data directory",
         {"a/one.pat", "b/two.pat", "../project.pat"},
         {"a/one.pat", "../project.pat", "b/two.pat"},
         "../project.pat",
         "lies outside it"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new project for each case, as files and queue rows left by a failing case would
        // disturb the next.
        IndexerProject project;
        LogCapture log;
        std::vector<QString> paths;
        for (const char* file : c.files) paths.push_back(project.WritePat(QLatin1String(file)));
        std::string queued;
        // Builds the expected text in the form Queued returns it, for example
        // "a/one.pat,../project.pat,b/two.pat".
        for (const char* pat : c.queue) {
            project.Queue(QLatin1String(pat));
            queued += (queued.empty() ? "" : ",") + std::string(pat);
        }
        EXPECT_EQ(project.db.RemoveStalePatFiles(), c.bad == nullptr);
        std::string text;
        if (!c.bad) {
            EXPECT_EQ(project.db.GetLastError(nullptr), 0);
            EXPECT_EQ(project.Queued(), "");
            for (const QString& path : paths) EXPECT_FALSE(QFile::exists(path)) << path.toStdString();
            continue;
        }
        EXPECT_NE(project.db.GetLastError(&text), 0);
        EXPECT_NE(text.find(c.error), std::string::npos) << text;
        // The queue must be exactly as before, including rows whose file was already removed in
        // this attempt.
        EXPECT_EQ(project.Queued(), queued);
        EXPECT_TRUE(log.contains(QString::fromLatin1(c.error)));
        // The path that was refused must still be there. For ../project.pat the lookup climbs out
        // of PhoneticData into the project's directory, where WritePat put the file.
        EXPECT_TRUE(QFileInfo::exists(
            QDir(project.dir.dir()).filePath(QStringLiteral("PhoneticData/") + QLatin1String(c.bad))));
        // A file removed before the statement failed cannot come back; its row
        // stays, and a later attempt finds nothing left to remove. With the bad
        // path first, the statement stopped before any file went.
        if (std::string(c.queue.front()) == c.bad) {
            for (const QString& path : paths) EXPECT_TRUE(QFileInfo::exists(path)) << path.toStdString();
        }
    }
}

// The three entries differ in status and indexer, because this operation, unlike
// CleanupMobIndexerEntries, spares none of them.
TEST(PatFiles, ClearMobIndexerDataLeavesEveryMobUnindexedAndRemovesTheFiles) {
    IndexerProject project;
    const CKestrix::int64 a = project.AddMob("a"), b = project.AddMob("b"), c = project.AddMob("c");
    const QString pat = project.WritePat(QStringLiteral("x/a.pat"));
    project.AddCompleted(a, QStringLiteral("x/a.pat"));
    project.AddEntry(kMobLog, b, project.other, CKestrix::Indexing, IndexerProject::StartedAgo(kMobLog, 5),
                     QStringLiteral("NULL"));
    project.AddEntry(kMobLog, c, project.me, CKestrix::Failed, IndexerProject::StartedAgo(kMobLog, 5),
                     IndexerProject::StartedAgo(kMobLog, 1));

    ASSERT_TRUE(project.db.ClearMobIndexerData());
    EXPECT_EQ(project.db.GetLastError(nullptr), 0);
    EXPECT_EQ(project.Sql(QStringLiteral("SELECT count(*) FROM mobindexer")), "0");
    EXPECT_EQ(project.Sql(QStringLiteral("SELECT count(*) FROM mob WHERE mobindexerid IS NOT NULL")), "0");
    // The mobs themselves stay; only their log entries and links are cleared.
    EXPECT_EQ(project.Sql(QStringLiteral("SELECT count(*) FROM mob")), "3");
    // ClearMobIndexerData also works off the queue it fills, so no separate call to
    // RemoveStalePatFiles is needed.
    EXPECT_EQ(project.Queued(), "");
    EXPECT_FALSE(QFile::exists(pat));
    EXPECT_EQ(project.ForeignKeys(), "0");
}

// The references form a ring: loose to held, other to loose, held to other. Deleting loose must
// take both rows that name it, whichever side it is on, and leave only held to other.
TEST(PatFiles, DeleteUnreferencedMobsRemovesMobsNoBinHoldsWithWhatHangsOnThem) {
    IndexerProject project;
    const CKestrix::int64 bin = project.AddBin("one");
    const CKestrix::int64 held = project.AddMob("held"), loose = project.AddMob("loose"),
                          other = project.AddMob("other");
    project.AddToBin(bin, held);
    project.AddToBin(bin, other);
    project.AddRef(loose, held);
    project.AddRef(other, loose);
    project.AddRef(held, other);
    const QString loosePat = project.WritePat(QStringLiteral("l/loose.pat"));
    const QString heldPat = project.WritePat(QStringLiteral("h/held.pat"));
    project.AddCompleted(loose, QStringLiteral("l/loose.pat"));
    const CKestrix::int64 heldEntry = project.AddCompleted(held, QStringLiteral("h/held.pat"));

    ASSERT_TRUE(project.db.DeleteUnreferencedMobs());
    EXPECT_EQ(project.db.GetLastError(nullptr), 0);
    EXPECT_EQ(project.Sql(QStringLiteral("SELECT id FROM mob ORDER BY id")),
              std::to_string(held) + "," + std::to_string(other));
    EXPECT_EQ(project.Sql(QStringLiteral("SELECT mobid, refmobid FROM mobref")),
              std::to_string(held) + "|" + std::to_string(other));
    // The entry of the loose mob goes with it, and because it was completed its file is removed as
    // well.
    EXPECT_EQ(project.Sql(QStringLiteral("SELECT id FROM mobindexer")), std::to_string(heldEntry));
    EXPECT_EQ(project.Queued(), "");
    EXPECT_FALSE(QFile::exists(loosePat));
    EXPECT_TRUE(QFile::exists(heldPat));
    EXPECT_EQ(project.ForeignKeys(), "0");

    // Every mob in a bin: nothing to delete, but the queue is still emptied.
    const QString queuedPat = project.WritePat(QStringLiteral("q/queued.pat"));
    // Queued by hand, with no deletion behind it, to show that the queue is emptied even when no
    // mob is deleted.
    project.Queue(QStringLiteral("q/queued.pat"));
    ASSERT_TRUE(project.db.DeleteUnreferencedMobs());
    EXPECT_EQ(project.Sql(QStringLiteral("SELECT count(*) FROM mob")), "2");
    EXPECT_EQ(project.Queued(), "");
    EXPECT_FALSE(QFile::exists(queuedPat));
}

// The deletion of the rows and the removal of the files succeed or fail separately. A failed
// removal does not undo the deletion; it leaves the paths queued for a later attempt.
TEST(PatFiles, AFailedFileRemovalIsOnlyAWarningForTheBulkDeletions) {
    const struct {
        const char* what;
        bool (CKestrix::*operation)();
        const char* warning;
    } cases[] = {
        {"ClearMobIndexerData", &CKestrix::ClearMobIndexerData,
         "CKestrix::ClearMobIndexerData - RemoveStalePatFiles failed!"},
        {"DeleteUnreferencedMobs", &CKestrix::DeleteUnreferencedMobs,
         "CKestrix::DeleteUnreferencedMobs - RemoveStalePatFiles failed!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        IndexerProject project;
        const CKestrix::int64 loose = project.AddMob("loose");
        const QString pat = project.WritePat(QStringLiteral("l/loose.pat"));
        project.AddCompleted(loose, QStringLiteral("l/loose.pat"));
        // Queued ahead of the mob's own path, so the removal stops here before it reaches
        // l/loose.pat. No such file is written: the name alone is enough to be refused.
        project.Queue(QStringLiteral("notes.txt"));
        // Created after the set-up, so that it holds only what the operation logs.
        LogCapture log;
        EXPECT_TRUE((project.db.*(c.operation))());
        EXPECT_TRUE(log.contains(QLatin1String(c.warning))) << log.lines().join(QLatin1Char('\n')).toStdString();
        EXPECT_EQ(log.categoryOf(QLatin1String(c.warning)), QStringLiteral("kestrix"));
        std::string text;
        // The operation returned true, yet the error of the failed removal can still be read. A
        // caller cannot take a nonzero GetLastError here as a sign that the rows are still there.
        EXPECT_NE(project.db.GetLastError(&text), 0);
        EXPECT_NE(text.find("remove_patfile() will only remove .pat files."), std::string::npos) << text;
        // The entry went and its path waits in the queue with the other.
        EXPECT_EQ(project.Sql(QStringLiteral("SELECT count(*) FROM mobindexer")), "0");
        EXPECT_EQ(project.Queued(), "notes.txt,l/loose.pat");
        EXPECT_TRUE(QFile::exists(pat));
        EXPECT_EQ(project.ForeignKeys(), "0");
    }
}

// Another process holds the lock through all cases, so each operation has to fail on it, report it
// as a lock error and leave foreign keys off.
TEST(Maintenance, ALockedDatabaseFailsEveryOperationAndRestoresForeignKeys) {
    const struct {
        const char* what;
        std::function<bool(CKestrix&)> operation;
    } cases[] = {
        {"CleanupBinIndexerEntries", [](CKestrix& db) { return db.CleanupBinIndexerEntries(); }},
        {"CleanupMobIndexerEntries", [](CKestrix& db) { return db.CleanupMobIndexerEntries(); }},
        {"DeleteMobIndexerEntries",
         [](CKestrix& db) {
             // The list must not be empty, since an empty one returns false without running a
             // statement and would never meet the lock.
             return db.DeleteMobIndexerEntries({1, 2});
         }},
        {"RemoveStalePatFiles", [](CKestrix& db) { return db.RemoveStalePatFiles(); }},
        {"ClearMobIndexerData", [](CKestrix& db) { return db.ClearMobIndexerData(); }},
        {"DeleteUnreferencedMobs", [](CKestrix& db) { return db.DeleteUnreferencedMobs(); }},
    };
    IndexerProject project;
    const CKestrix::int64 mob = project.AddMob("a");
    // An aborted entry is one that the mob clean-up would delete, so its survival at the end means
    // something.
    project.AddEntry(kMobLog, mob, project.me, CKestrix::Aborted, QStringLiteral("NULL"), QStringLiteral("NULL"));
    QProcess holder;
    ASSERT_TRUE(kestrix_test::StartLockHolder(holder, project.dir.path(), CKestrix::DefaultFileSystem,
                                              QStringLiteral("exclusive")));
    // The lock is held until the loop is over, so waiting longer could not help any case and would
    // only slow the test.
    project.db.SetLockWaitTimeout(50);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(c.operation(project.db));
        EXPECT_TRUE(project.db.HadDatabaseLockedError());
        // Starts as true, so that the false checked below must have been written by
        // ForeignKeysEnabled.
        bool enabled = true;
        ASSERT_TRUE(project.db.ForeignKeysEnabled(enabled));
        EXPECT_FALSE(enabled);
    }
    // The holder is stopped before the count is read, so that its lock cannot make the query fail.
    // The one entry must still be there: no failed operation deleted it.
    kestrix_test::StopLockHolder(holder);
    EXPECT_EQ(project.Sql(QStringLiteral("SELECT count(*) FROM mobindexer")), "1");
}

}  // namespace
