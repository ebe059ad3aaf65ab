// Input that a careful caller would not give and that still reaches the
// library: files that are not databases or come from a later version, files
// and folders that cannot be written, a folder where the change marker goes,
// texts that are not UTF-8, very large texts and id lists. Each gets a clear
// error (never "locked", never "nothing found") and loses nothing.
#include "reliability/workload.h"
#include "support/child.h"
#include "support/fixtures.h"

#include <kestrix/kestrix.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSqlQuery>
#include <QVariant>

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <string>

using kestrix_test::Query;
using kestrix_test::RawQuery;
using kestrix_test::TempProject;

namespace {

// The parameter is the file system mode the database is opened with, so each TEST_P below runs
// once per locking method.
class BadInput : public ::testing::TestWithParam<CKestrix::FileSystem> {};

// A file that cannot be opened yields a marker text instead of an empty array, so it is not
// mistaken for an empty file.
QByteArray Contents(const std::string& path) {
    QFile file(QString::fromStdString(path));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

// A failure that names its cause: an error is recorded, with a text, and it
// is not the busy or locked code that would send the caller waiting.
void ExpectClearError(CKestrix& db, const char* operation) {
    std::string text;
    const long error = db.GetLastError(&text);
    EXPECT_NE(error, 0) << operation << " failed without an error";
    EXPECT_FALSE(text.empty()) << operation;
    EXPECT_FALSE(db.HadDatabaseLockedError()) << operation << " reported a lock: " << text;
}

// The result of AddBin is dropped. Callers check the id instead, which starts at 0 and must come
// back above it.
CKestrix::int64 AddOneBin(CKestrix& db, const std::string& name) {
    CKestrix::int64 id = 0;
    db.AddBin(name, CKestrix::Bin, 1, id);
    return id;
}

}  // namespace

TEST_P(BadInput, AFileThatIsNotADatabaseIsRefusedAndLeftAsItIs) {
    TempProject project;
    // 62 bytes repeated 100 times make 6,200 bytes, well past the 100-byte header at the start of
    // an SQLite file, so the content is judged and not a short length. An empty file would be no
    // test, because SQLite takes it for a new database.
    const QByteArray text = QByteArray("Not a database, but a note the user keeps beside the project.\n").repeated(100);
    project.writeFile(QStringLiteral("project.db"), text);
    // Filled on either path, by the exception from the constructor or by the last error after
    // AddBin, so the check on the wording below holds for both ways of refusing.
    std::string what;
    try {
        CKestrix db(project.path(), GetParam());
        EXPECT_FALSE(db.InitializeSchema());
        ExpectClearError(db, "InitializeSchema");
        CKestrix::int64 id = 0;
        EXPECT_FALSE(db.AddBin("Bins/a.bin", CKestrix::Bin, 1, id));
        ExpectClearError(db, "AddBin");
        db.GetLastError(&what);
    } catch (const std::runtime_error& error) {
        what = error.what();  // refusing to open it at all is as good
    }
    EXPECT_NE(what.find("not a database"), std::string::npos) << what;
    EXPECT_EQ(Contents(project.path()), text);
}

TEST_P(BadInput, ALaterSchemaVersionIsRefusedWithAnErrorAndLeftAsItIs) {
    TempProject project;
    {
        CKestrix creator(project.path(), GetParam());
        // The foreign table makes the later version's schema differ from the one this library
        // creates, so any table added by a refused call would show in the list of names compared
        // at the end.
        ASSERT_EQ(Query(creator, QStringLiteral("CREATE TABLE future(x)")), "");
        ASSERT_EQ(creator.SetUserVersion(4), 0);
    }
    const std::string schemaBefore = RawQuery(project.path(), "SELECT name FROM sqlite_master ORDER BY name");

    CKestrix db(project.path(), GetParam());
    EXPECT_FALSE(db.InitializeSchema());
    ExpectClearError(db, "InitializeSchema");
    CKestrix::int64 id = 0;
    EXPECT_FALSE(db.AddBin("Bins/a.bin", CKestrix::Bin, 1, id));
    ExpectClearError(db, "AddBin");
    std::string text;
    // This is the error that AddBin left, not the one from InitializeSchema: an ordinary write
    // must name the unsupported version too.
    db.GetLastError(&text);
    EXPECT_NE(text.find('4'), std::string::npos) << "the error does not name the version: " << text;
    EXPECT_FALSE(db.BeginIndexingBin("Bins/a.bin", CKestrix::Bin, 1, false));
    ExpectClearError(db, "BeginIndexingBin");
    // A refused begin must not leave an entry open, or the caller would have to end indexing that
    // never started.
    EXPECT_FALSE(db.IsIndexingBin());

    long version = 0;
    EXPECT_EQ(db.GetUserVersion(version), 0);
    EXPECT_EQ(version, 4);
    EXPECT_EQ(RawQuery(project.path(), "SELECT name FROM sqlite_master ORDER BY name"), schemaBefore);
}

TEST(BadInputMarker, AFolderWhereTheChangeMarkerBelongsFailsEveryLockWithAnIoError) {
    TempProject project;
    {
        // The project is set up in the default mode, which leaves the marker's name free for the
        // folder made below. The bin gives the later read something it would find if it got that
        // far.
        CKestrix setup(project.path(), CKestrix::DefaultFileSystem);
        ASSERT_TRUE(setup.InitializeSchema());
        ASSERT_GT(AddOneBin(setup, "Bins/kept.bin"), 0);
    }
    const QByteArray before = Contents(project.path());
    ASSERT_TRUE(QDir().mkdir(QString::fromStdString(project.path()) + QLatin1String(".dbsync")));
    // A file inside keeps the folder from being removed as an empty one, and its content is
    // compared at the end to show that nothing of the user's was touched.
    project.writeFile(QStringLiteral("project.db.dbsync/inside.txt"), "mine");

    CKestrix db(project.path(), CKestrix::DotFileSystem);
    db.SetLockWaitTimeout(200);
    CKestrix::int64 id = 0;
    CKestrix::BinType type = CKestrix::Bin;
    unsigned long modified = 0;
    CKestrix::int64 entry = 0;
    CKestrix::IndexerStatus status = CKestrix::NoStatus;
    // Reading needs the lock as well, so FindBin must fail with an error even though the bin
    // exists. A plain "not found" would be wrong here.
    EXPECT_FALSE(db.FindBin("Bins/kept.bin", id, type, modified, entry, status));
    ExpectClearError(db, "FindBin");
    EXPECT_FALSE(db.AddBin("Bins/new.bin", CKestrix::Bin, 1, id));
    ExpectClearError(db, "AddBin");
    EXPECT_EQ(Contents(project.path()), before);
    EXPECT_EQ(Contents(project.path() + ".dbsync/inside.txt"), "mine");
}

namespace {

// Root passes every permission check; without these capabilities the
// process meets file modes as any user does. 0 when the checks now bite.
int DropPermissionOverrides() {
    // A pid of 0 means the calling thread. Version 3 of the interface spreads the capabilities
    // over two 32-bit words, hence the array.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, data) != 0) return errno;
    // Each capability number picks a word by dividing by 32 and a bit by the remainder;
    // CAP_FOWNER, which is 3, becomes word 0, bit 3. The bit leaves the permitted set too, because
    // a capability that stays permitted could be raised again and the kernel refuses effective
    // bits that are not permitted.
    for (int capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) {
        data[capability / 32].effective &= ~(1u << (capability % 32));
        data[capability / 32].permitted &= ~(1u << (capability % 32));
    }
    return syscall(SYS_capset, &header, data) == 0 ? 0 : errno;
}

// Writes one line per operation, which Outcomes() takes apart again. The operation must be one
// word, and the text comes last because it may hold spaces. The call being reported runs while the
// arguments are evaluated, so the error read here is the one it left.
void Report(const char* operation, bool result, CKestrix& db) {
    std::string text;
    const long error = db.GetLastError(&text);
    std::printf("%s %d %ld %d %s\n", operation, result ? 1 : 0, error, db.HadDatabaseLockedError() ? 1 : 0,
                text.c_str());
}

}  // namespace

// Reads and writes a project as a process without root's overrides, and
// reports each outcome as "operation result error locked text".
KESTRIX_CHILD(unprivileged_access) {
    // Exit code 77 tells the parent test that permissions cannot be made to bite here, and it
    // turns that into a skip.
    if (DropPermissionOverrides() != 0) return 77;
    // The drop must show: a read-only file cannot be opened for writing now.
    if (access(args.value(2).toLocal8Bit().constData(), W_OK) == 0) return 77;
    // The arguments are the database path, the file system mode as a number, and the file or
    // folder that was made read-only, in the order the parent passes them.
    CKestrix db(args.value(0).toStdString(), static_cast<CKestrix::FileSystem>(args.value(1).toInt()));
    db.SetLockWaitTimeout(500);
    CKestrix::int64 id = 0;
    CKestrix::BinType type = CKestrix::Bin;
    unsigned long modified = 0;
    CKestrix::int64 entry = 0;
    CKestrix::IndexerStatus status = CKestrix::NoStatus;
    Report("FindBin", db.FindBin("Bins/kept.bin", id, type, modified, entry, status), db);
    Report("AddBin", db.AddBin("Bins/new.bin", CKestrix::Bin, 1, id), db);
    Report("BeginTransaction", db.BeginTransaction(), db);
    Report("BeginIndexingBin", db.BeginIndexingBin("Bins/other.bin", CKestrix::Bin, 1, false), db);
    // Entry and transaction are closed only if the calls above did open them, with the indexing
    // entry first, so the child does not exit with work pending.
    if (db.IsIndexingBin()) db.EndIndexingBin(CKestrix::Failed);
    if (db.InTransaction()) db.Rollback();
    return 0;
}

namespace {

struct Outcome {
    bool result = false;
    long error = 0;
    bool locked = false;
    std::string text;
};

// Reads back what Report() printed, keyed by operation. Lines with fewer than four words, such as
// the empty piece after the last newline, are skipped.
std::map<std::string, Outcome> Outcomes(const QByteArray& output) {
    std::map<std::string, Outcome> outcomes;
    for (const QByteArray& line : output.split('\n')) {
        const QList<QByteArray> words = line.split(' ');
        if (words.size() < 4) continue;
        // The text is cut from the whole line, not from the words, to keep its own spaces. For
        // "AddBin 0 8 0 attempt to write" the four words are 6, 1, 1 and 1 long; with the 4 spaces
        // after them the text begins at offset 13.
        outcomes[words[0].toStdString()] = {
            words[1] == "1", words[2].toLong(), words[3] == "1",
            line.mid(words[0].size() + words[1].size() + words[2].size() + words[3].size() + 4).toStdString()};
    }
    return outcomes;
}

}  // namespace

// Root ignores file modes, so the process that meets them is a child that
// has given up root's overrides (and a test that cannot make them bite is
// skipped rather than passed).
TEST_P(BadInput, AReadOnlyFileAndAReadOnlyFolderReadButRefuseWritesClearly) {
    const struct {
        const char* name;
        bool readOnlyFolder;
        bool readsWork;
    } cases[] = {
        {"read-only file", false, true},
        // On shared storage the marker beside the file cannot be created.
        {"read-only folder", true, GetParam() == CKestrix::DefaultFileSystem},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempProject project;
        // The database gets a folder of its own, so that the folder can lose its write permission
        // without touching the temporary project around it.
        const QString folder = project.dir() + QLatin1String("/project");
        ASSERT_TRUE(QDir().mkpath(folder));
        const std::string path = (folder + QLatin1String("/project.db")).toStdString();
        {
            CKestrix setup(path, GetParam());
            ASSERT_TRUE(setup.InitializeSchema());
            ASSERT_GT(AddOneBin(setup, "Bins/kept.bin"), 0);
        }
        // A marker left by the setup would already be there for the child. Without it, the
        // read-only folder case really has to create one.
        QFile::remove(QString::fromStdString(path) + QLatin1String(".dbsync"));
        const QByteArray before = Contents(path);
        // The two cases block writes differently: mode 0444 stops changes to the database itself,
        // while 0555 on the folder stops new files beside it, such as SQLite's journal, although
        // the database stays writable.
        const std::string locked = c.readOnlyFolder ? folder.toStdString() : path;
        ASSERT_EQ(chmod(locked.c_str(), c.readOnlyFolder ? 0555 : 0444), 0);

        QProcess child;
        kestrix_test::StartChild(
            child, QStringLiteral("unprivileged_access"),
            {QString::fromStdString(path), QString::number(int(GetParam())), QString::fromStdString(locked)});
        ASSERT_TRUE(child.waitForFinished(60000));
        // Permissions come back before the checks below, because a skip or a failed assertion
        // leaves the test at once and the temporary folder still has to be deleted.
        chmod(locked.c_str(), c.readOnlyFolder ? 0755 : 0644);
        if (child.exitCode() == 77) GTEST_SKIP() << "cannot give up root's permission overrides here";
        ASSERT_EQ(child.exitCode(), 0);
        const auto outcomes = Outcomes(child.readAllStandardOutput());
        // One outcome for each of the child's four reports; fewer would mean a report was lost,
        // and the lookups below would throw.
        ASSERT_EQ(outcomes.size(), 4u);

        const Outcome& find = outcomes.at("FindBin");
        EXPECT_EQ(find.result, c.readsWork) << find.text;
        for (const char* operation : {"FindBin", "AddBin", "BeginIndexingBin"}) {
            const Outcome& outcome = outcomes.at(operation);
            // FindBin may succeed, depending on the case. The two writes must not, which is
            // checked separately after the loop.
            if (outcome.result) continue;
            EXPECT_NE(outcome.error, 0) << operation;
            EXPECT_FALSE(outcome.text.empty()) << operation;
            EXPECT_FALSE(outcome.locked) << operation << " reported a lock: " << outcome.text;
        }
        EXPECT_FALSE(outcomes.at("AddBin").result);
        EXPECT_FALSE(outcomes.at("BeginIndexingBin").result);
        EXPECT_EQ(Contents(path), before);
        // A refused write must not leave a rollback journal, which the next process to open the
        // database would have to deal with.
        EXPECT_FALSE(QFile::exists(QString::fromStdString(path) + QLatin1String("-journal")));
    }
}

TEST_P(BadInput, TenMegabytesOfScriptTextAreKeptWhole) {
    TempProject project;
    CKestrix db(project.path(), GetParam());
    ASSERT_TRUE(db.SetIndexer("host/scripts"));
    std::string text;
    for (int line = 0; text.size() < 10 * 1024 * 1024; ++line)
        text += "Line " + std::to_string(line) + ": the quick brown fox jumps over the lazy editor.\n";
    // This word occurs nowhere else, so a match on it shows that the full-text index took in the
    // text up to its very end.
    text += "closingword\n";
    const kestrix_test::PassContent pass{"Scripts/long.script", CKestrix::Script, 1, {}, {}, text};
    const auto failure = kestrix_test::RunPass(db, pass);
    ASSERT_FALSE(failure) << kestrix_test::Describe(*failure);
    // SQLite's length() counts characters of a text, not bytes. The two agree here because the
    // script is plain ASCII.
    EXPECT_EQ(Query(db, QStringLiteral("SELECT length(content) FROM script")), std::to_string(text.size()));
    QSqlQuery query(db.GetDatabase());
    ASSERT_TRUE(
        query.prepare(QStringLiteral("SELECT content = ?, rank(matchinfo(script), 1.0) > 0 FROM script "
                                     "WHERE script MATCH 'closingword'")));
    // The whole text is bound and compared inside the database, so a change in the middle that
    // keeps the length is caught as well.
    query.addBindValue(QString::fromStdString(text));
    ASSERT_TRUE(query.exec());
    ASSERT_TRUE(query.next());
    EXPECT_EQ(query.value(0).toInt(), 1);
    EXPECT_EQ(query.value(1).toInt(), 1);
}

TEST_P(BadInput, AHundredThousandIdsGoInOneDeleteBins) {
    TempProject project;
    CKestrix db(project.path(), GetParam());
    ASSERT_TRUE(db.SetIndexer("host/bins"));
    // One transaction covers the bulk insert. The rows go in by SQL, not through AddBin, which
    // would mean a hundred thousand separate calls.
    ASSERT_TRUE(db.BeginTransaction());
    ASSERT_EQ(
        Query(db, QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) "
                                 "INSERT INTO bin(name, type, modified) SELECT 'Bins/' || i, 0, i FROM n")),
        "");
    ASSERT_TRUE(db.Commit());
    // A pass leaves one of them with mobs, so that the pruning has work too.
    ASSERT_FALSE(kestrix_test::RunPass(db, kestrix_test::MakePass("Bins/77", CKestrix::Bin, 2, 3)));
    // The bins were inserted into an empty table, so their ids run from 1 to 100000. The pass
    // above names the existing Bins/77 and must reuse its row; a new one would have an id outside
    // this list and survive the delete.
    std::vector<CKestrix::int64> ids;
    for (CKestrix::int64 id = 1; id <= 100000; ++id) ids.push_back(id);

    // The list is far longer than the number of parameters SQLite accepts in one statement by
    // default, so binding one per id in a single statement would not work.
    EXPECT_TRUE(db.DeleteBins(ids));
    EXPECT_EQ(db.GetLastError(nullptr), 0);
    EXPECT_EQ(Query(db, QStringLiteral("SELECT count(*) FROM bin")), "0");
    // Deleting the bins must take the mobs of Bins/77 with them, since no bin holds them any
    // longer, and the next check finds no row pointing at something deleted.
    EXPECT_EQ(Query(db, QStringLiteral("SELECT count(*) FROM mob")), "0");
    EXPECT_EQ(Query(db, QStringLiteral("SELECT count(*) FROM pragma_foreign_key_check")), "0");
    // The same list again deletes nothing, which is no error.
    EXPECT_FALSE(db.DeleteBins(ids));
    // False together with error 0 means that there was nothing to delete, so callers need both
    // values to tell this from a failure.
    EXPECT_EQ(db.GetLastError(nullptr), 0);
}

// Names and texts must reach the database as the caller wrote them. A text
// that is not UTF-8, or that holds a NUL byte, cannot: it is refused before
// any work, and nothing of the database changes.
TEST_P(BadInput, TextsThatAreNotUtf8OrHoldANulAreRefusedBeforeAnyWork) {
    TempProject project;
    CKestrix db(project.path(), GetParam());
    ASSERT_TRUE(db.SetIndexer("host/texts"));
    // Puts known names into the tables first, so that the snapshot can also show a loss and not
    // just an addition.
    ASSERT_FALSE(kestrix_test::RunPass(db, kestrix_test::MakePass("Bins/kept", CKestrix::Bin, 1, 2)));
    // The last text passes its length of 12, because a string built from the bare literal would
    // stop at the NUL and become the valid name "Bins/a".
    const std::string badTexts[] = {
        std::string("Bins/a\xff.bin"),         // a byte that UTF-8 never uses
        std::string("Bins/a\xc3.bin"),         // a sequence cut short
        std::string("Bins/\xed\xa0\x80.bin"),  // an encoded surrogate
        std::string("Bins/a\0b.bin", 12),      // a NUL inside
    };
    // Gathers the names and values of five tables into one sorted string. UNION ALL keeps
    // duplicates, so a second row with a name already present changes the snapshot too.
    auto snapshot = [&db] {
        return Query(db, QStringLiteral("SELECT group_concat(name) FROM (SELECT name FROM bin UNION ALL SELECT name "
                                        "FROM mob UNION ALL SELECT value FROM columndata UNION ALL SELECT name FROM "
                                        "bincolumn UNION ALL SELECT key FROM preference ORDER BY 1)"));
    };
    const std::string before = snapshot();
    // The calls drop their return values on purpose: a bad text must be refused by an exception,
    // and a mere false would leave the refused flag unset and fail the test.
    const struct {
        const char* operation;
        std::function<void(const std::string&)> call;
    } operations[] = {
        {"AddBin",
         [&](const std::string& t) {
             CKestrix::int64 id = 0;
             db.AddBin(t, CKestrix::Bin, 1, id);
         }},
        {"BeginIndexingBin", [&](const std::string& t) { db.BeginIndexingBin(t, CKestrix::Bin, 1, false); }},
        {"AddMob",
         [&](const std::string& t) {
             CKestrix::int64 id = 0;
             db.AddMob(t, 7, "name", 1, id);
         }},
        {"AddMob name",
         [&](const std::string& t) {
             CKestrix::int64 id = 0;
             db.AddMob("urn:ok", 7, t, 1, id);
         }},
        {"AddBinColumn",
         [&](const std::string& t) {
             CKestrix::int64 id = 0;
             db.AddBinColumn(false, t, id);
         }},
        {"SetPreference", [&](const std::string& t) { db.SetPreference(t, "value"); }},
        {"SetPreference value", [&](const std::string& t) { db.SetPreference("key", t); }},
        {"AddMobSystemColumn value",
         [&](const std::string& t) {
             // A column value needs an open mob inside an open bin, so valid names open both
             // first. The bad text then arrives in the middle of work.
             ASSERT_TRUE(db.BeginIndexingBin("Bins/texts", CKestrix::Bin, 1, true));
             ASSERT_TRUE(db.BeginAddMob("urn:texts", 7, "texts", 1));
             // The call under test throws, so the cleanup sits in a destructor that runs while the
             // exception leaves the lambda. It ends the mob before the bin that contains it, then
             // deletes the bin; otherwise "Bins/texts" and its mob would remain and the snapshot
             // comparison would fail.
             struct Close {
                 CKestrix& db;
                 ~Close() {
                     db.EndAddMob();
                     db.EndIndexingBin(CKestrix::Failed);
                     db.DeleteBin(kestrix_test::FindBinId(db, "Bins/texts"));
                 }
             } close{db};
             db.AddMobSystemColumn("Name", t);
         }},
    };
    for (const auto& operation : operations) {
        for (const std::string& text : badTexts) {
            // The text is shown as hex because raw bytes that are not UTF-8 would garble the
            // trace. Eight operations with four texts each give 32 combinations.
            SCOPED_TRACE(std::string(operation.operation) + " with " +
                         QByteArray::fromStdString(text).toHex().toStdString());
            bool refused = false;
            try {
                operation.call(text);
            } catch (const std::invalid_argument& error) {
                refused = true;
                // The message must mention UTF-8 in each case, including the text whose one fault
                // is the NUL byte.
                EXPECT_NE(std::string(error.what()).find("UTF-8"), std::string::npos) << error.what();
            }
            EXPECT_TRUE(refused) << "the text was taken";
            EXPECT_EQ(snapshot(), before);
        }
    }
}

TEST_P(BadInput, AReadThatMeetsADamagedPageFailsInsteadOfReturningPartOfTheRows) {
    TempProject project;
    // Rows long enough that every table spans several leaves at either page size.
    const QString padding = QString(200, QLatin1Char('x'));
    {
        CKestrix db(project.path(), GetParam());
        ASSERT_TRUE(db.InitializeSchema());
        ASSERT_TRUE(db.SetIndexer("hostA/x"));
        // Fills the tables with plain SQL. QString::arg replaces the lowest numbered marker, %1,
        // so printf formats such as %04d reach SQLite unchanged. The mobref statement has no %1
        // and skips arg(), which would warn about a missing marker.
        for (const QString& sql : {
                 QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
                                "INSERT INTO bin(name, type, modified, hostid) "
                                "SELECT printf('Dailies/%s/%04d.bin', '%1', i), 0, i, (SELECT id FROM host) FROM n"),
                 QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
                                "INSERT INTO mob(smpteid, name, type, modified) "
                                "SELECT printf('%064d', i), printf('%s %d', '%1', i), 7, i FROM n"),
                 QStringLiteral("INSERT INTO mobref(mobid, refmobid, offsetinsecs, durationinsecs) "
                                "SELECT id, 1, 0, 1 FROM mob WHERE id > 1"),
                 QStringLiteral("INSERT INTO mobindexer(mobid, indexerid, mobmodified, starttime, stoptime, patfile, "
                                "statusid) SELECT id, (SELECT id FROM indexer), 1, '2024-01-01', '2024-01-01', "
                                "printf('%s/%d.pat', '%1', id), 4 FROM mob"),
             })
            ASSERT_EQ(Query(db, sql.contains(QLatin1String("%1")) ? sql.arg(padding) : sql), "") << sql.toStdString();
    }
    const auto keyByName = [](CKestrix::BinData& bin, std::string& key, void*) {
        key = bin.name;
        return true;
    };
    // Pairs each read with the table to damage. It need not be the one the read is named after:
    // FindMobRefsTo has to fail on a damaged mob table while mobref itself is intact.
    const struct {
        const char* name;
        const char* damaged;
        std::function<bool(CKestrix&)> read;
    } cases[] = {
        {"GetAllBins", "bin",
         [](CKestrix& db) {
             std::map<std::string, unsigned long> bins;
             return db.GetAllBins(bins);
         }},
        {"GetHostBins", "bin",
         [](CKestrix& db) {
             QMap<QString, CKestrix::int64> bins;
             return db.GetHostBins(bins);
         }},
        {"LoadBinDataMap", "bin",
         [&](CKestrix& db) {
             std::map<std::string, CKestrix::BinData> bins;
             return db.LoadBinDataMap(keyByName, nullptr, bins);
         }},
        {"FindMobRefsTo", "mob",
         [](CKestrix& db) {
             std::vector<CKestrix::MobIDOffsetSecsPair> refs;
             return db.FindMobRefsTo(1, refs);
         }},
        {"FindMobIndexFiles", "mobindexer",
         [](CKestrix& db) {
             std::vector<CKestrix::MobIDFilePair> files;
             return db.FindMobIndexFiles(nullptr, files);
         }},
        {"FindBinsWithMobsToIndex", "mobindexer",
         [](CKestrix& db) {
             std::vector<std::string> bins;
             std::set<std::string> completed;
             return db.FindBinsWithMobsToIndex(bins, completed);
         }},
    };
    const QString intact = QString::fromStdString(project.path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString copy = QString::fromStdString(project.path(QStringLiteral("damaged.db")));
        // QFile::copy does not overwrite an existing file, so the previous case's copy goes first.
        // Each case then damages a fresh copy and meets one bad page, not the sum of earlier ones.
        QFile::remove(copy);
        ASSERT_TRUE(QFile::copy(intact, copy));
        ASSERT_TRUE(kestrix_test::ZeroLastLeafPage(copy.toStdString(), c.damaged));
        CKestrix db(copy.toStdString(), GetParam());
        ASSERT_TRUE(db.SetIndexer("hostA/x"));
        // With the last leaf damaged, the rows on earlier leaves can still be read. A loop that
        // takes the end of stepping for the end of the data would return those and report success.
        EXPECT_FALSE(c.read(db)) << "a partial result counted as success";
        std::string text;
        EXPECT_EQ(db.GetLastError(&text), SQLITE_CORRUPT) << text;
    }
}

// Runs each TEST_P above in both modes, with the mode's name in the test name, so a failure shows
// which locking method it belongs to.
INSTANTIATE_TEST_SUITE_P(FileSystems, BadInput, ::testing::Values(CKestrix::DefaultFileSystem, CKestrix::DotFileSystem),
                         kestrix_test::FileSystemName);

TEST(BadInputRank, AMatchinfoHeaderWithoutColumnsScoresNothingAtOnce) {
    CKestrix db(":memory:", CKestrix::DefaultFileSystem);
    // Four billion phrases over no column: nothing to add up.
    EXPECT_EQ(Query(db, QStringLiteral("SELECT rank(x'FFFFFFFF00000000')")), "0");
    // The blob is a bare matchinfo header of two 32-bit numbers, phrases and then columns. With
    // both at 0 there is no data behind it, and the score must be 0 without reading past the eight
    // bytes.
    EXPECT_EQ(Query(db, QStringLiteral("SELECT rank(x'0000000000000000')")), "0");
}
