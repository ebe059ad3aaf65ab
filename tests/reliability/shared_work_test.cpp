// What several connections working on one file at once, and callers' own
// transactions, must not break: cascades inside a transaction, the outcome
// of a cycle whose entry went meanwhile, ".pat" files queued by a
// transaction that is rolled back, and mobs pruned by another connection
// between two statements of a pass or a cycle. The soak meets these by
// chance; here each is brought about on purpose.
#include "reliability/workload.h"
#include "support/fixtures.h"

#include <kestrix/kestrix.h>

#include <QFile>
#include <QSqlDriver>
#include <QVariant>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <memory>
#include <string>

using kestrix_test::Query;
using kestrix_test::TempProject;

namespace {

std::unique_ptr<CKestrix> Indexer(const TempProject& project, const std::string& name) {
    auto db = std::make_unique<CKestrix>(project.path(), CKestrix::DefaultFileSystem);
    EXPECT_TRUE(db->SetIndexer(name));
    return db;
}

// Runs `action` once, when a statement that begins with `prefix` starts on
// db's connection: before it takes any lock, between two statements of one
// operation.
class BeforeStatement {
public:
    BeforeStatement(CKestrix& db, std::string prefix, std::function<void()> action)
        : m_prefix(std::move(prefix)), m_action(std::move(action)) {
        const QVariant handle = db.GetDatabase().driver()->handle();
        m_handle = *static_cast<sqlite3* const*>(handle.constData());
        sqlite3_trace_v2(m_handle, SQLITE_TRACE_STMT, &BeforeStatement::Started, this);
    }
    ~BeforeStatement() { sqlite3_trace_v2(m_handle, 0, nullptr, nullptr); }
    BeforeStatement(const BeforeStatement&) = delete;
    BeforeStatement& operator=(const BeforeStatement&) = delete;
    bool ran() const { return m_ran; }

private:
    static int Started(unsigned, void* context, void*, void* text) {
        auto* self = static_cast<BeforeStatement*>(context);
        const std::string sql = static_cast<const char*>(text);
        if (!self->m_ran && sql.compare(0, self->m_prefix.size(), self->m_prefix) == 0) {
            self->m_ran = true;
            self->m_action();
        }
        return 0;
    }

    sqlite3* m_handle = nullptr;
    std::string m_prefix;
    std::function<void()> m_action;
    bool m_ran = false;
};

std::string ForeignKeyViolations(CKestrix& db) {
    return Query(db, QStringLiteral("SELECT count(*) FROM pragma_foreign_key_check"));
}

}  // namespace

// An indexer runs without foreign-key enforcement, and SQLite ignores a
// switch inside a transaction: the cascades of a re-index (column values,
// references, pruned mobs and their entries) must still happen in one.
TEST(SharedWork, ACallerTransactionCascadesAsAutocommitDoes) {
    const struct {
        const char* name;
        bool exclusive;
        bool commit;
    } cases[] = {
        {"deferred, committed", false, true},
        {"exclusive, committed", true, true},
        {"deferred, rolled back", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempProject project;
        auto db = Indexer(project, "host/bins");
        ASSERT_FALSE(kestrix_test::RunPass(*db, kestrix_test::MakePass("Bins/a", CKestrix::Bin, 3, 3)));
        std::string indexed;
        ASSERT_FALSE(kestrix_test::RunCycle(*db, "a.pat", CKestrix::Completed, &indexed));
        const std::string before = kestrix_test::ReadPass(*db, "Bins/a");

        ASSERT_TRUE(c.exclusive ? db->BeginExclusiveTransaction() : db->BeginTransaction());
        // Generation 4 keeps one of the three mobs: two are pruned.
        const auto pass = kestrix_test::MakePass("Bins/a", CKestrix::Bin, 4, 1);
        ASSERT_FALSE(kestrix_test::RunPass(*db, pass));
        EXPECT_EQ(ForeignKeyViolations(*db), "0");
        ASSERT_TRUE(c.commit ? db->Commit() : db->Rollback());

        EXPECT_EQ(ForeignKeyViolations(*db), "0");
        EXPECT_EQ(kestrix_test::ReadPass(*db, "Bins/a"), c.commit ? kestrix_test::Render(pass) : before);
        EXPECT_EQ(Query(*db, QStringLiteral("PRAGMA foreign_keys")), "0") << "the indexer's setting is back";
    }
}

// The clean-up (or a pruning) deleted the entry while its indexer worked:
// nothing records the outcome, and the indexer must hear so.
TEST(SharedWork, AnOutcomeWhoseEntryWentIsNotReportedAsRecorded) {
    TempProject project;
    auto indexer = Indexer(project, "host/phonetic");
    ASSERT_FALSE(kestrix_test::RunPass(*indexer, kestrix_test::MakePass("Bins/a", CKestrix::Bin, 1, 1)));
    ASSERT_TRUE(indexer->BeginIndexingMob("urn:Bins/a:0", false));
    auto cleaner = Indexer(project, "host/cleaner");
    ASSERT_TRUE(cleaner->ClearMobIndexerData());

    EXPECT_FALSE(indexer->EndIndexingMob(CKestrix::Completed, "a.pat"));
    EXPECT_EQ(indexer->GetLastError(nullptr), 0);
    EXPECT_EQ(Query(*indexer, QStringLiteral("SELECT count(*) FROM mobindexer")), "0");
    // The cycle is over: the next one starts afresh.
    EXPECT_FALSE(indexer->EndIndexingMob(CKestrix::Completed, "a.pat"));
    EXPECT_TRUE(indexer->BeginIndexingMob("urn:Bins/a:0", false));
    EXPECT_TRUE(indexer->EndIndexingMob(CKestrix::Completed, "a.pat"));
}

// A removed file cannot come back with a rolled-back entry: files that a
// transaction queues go when it commits.
TEST(SharedWork, FilesQueuedInATransactionGoOnlyWhenItCommits) {
    const struct {
        const char* name;
        std::function<bool(CKestrix&)> queue;
    } ways[] = {
        {"DeleteMobIndexerEntries",
         [](CKestrix& db) { return db.DeleteMobIndexerEntries({1}) && db.RemoveStalePatFiles(); }},
        {"ClearMobIndexerData", [](CKestrix& db) { return db.ClearMobIndexerData(); }},
        {"re-index that prunes the mob",
         [](CKestrix& db) {
             return !kestrix_test::RunPass(db, kestrix_test::MakePass("Bins/a", CKestrix::Bin, 2, 0));
         }},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.name);
        TempProject project;
        auto db = Indexer(project, "host/phonetic");
        ASSERT_FALSE(kestrix_test::RunPass(*db, kestrix_test::MakePass("Bins/a", CKestrix::Bin, 1, 1)));
        std::string indexed;
        ASSERT_FALSE(kestrix_test::RunCycle(*db, "a.pat", CKestrix::Completed, &indexed));
        const QString file = kestrix_test::PatFilePath(*db, "a.pat");
        ASSERT_TRUE(QFile::exists(file));

        ASSERT_TRUE(db->BeginTransaction());
        ASSERT_TRUE(way.queue(*db));
        EXPECT_TRUE(QFile::exists(file)) << "removed before the transaction was kept";
        ASSERT_TRUE(db->Rollback());
        EXPECT_TRUE(QFile::exists(file));
        EXPECT_EQ(kestrix_test::PatFilesOwned(*db).join(QLatin1Char(',')), file);

        ASSERT_TRUE(db->BeginTransaction());
        ASSERT_TRUE(way.queue(*db));
        ASSERT_TRUE(db->Commit());
        EXPECT_EQ(db->GetLastError(nullptr), 0);
        EXPECT_FALSE(QFile::exists(file));
        EXPECT_EQ(Query(*db, QStringLiteral("SELECT count(*) FROM patcleanup")), "0");
    }
}

// Another connection prunes the mob right before the entry is written: no
// entry may name a mob that is gone (foreign keys are off for an indexer).
TEST(SharedWork, AMobPrunedJustBeforeItsClaimGetsNoEntry) {
    TempProject project;
    auto writer = Indexer(project, "host/bins");
    ASSERT_FALSE(kestrix_test::RunPass(*writer, kestrix_test::MakePass("Bins/a", CKestrix::Bin, 1, 1)));
    auto indexer = Indexer(project, "host/phonetic");
    BeforeStatement prune(*indexer, "INSERT INTO mobindexer",
                          [&] { ASSERT_TRUE(writer->DeleteBin(kestrix_test::FindBinId(*writer, "Bins/a"))); });
    EXPECT_FALSE(indexer->BeginIndexingMob("urn:Bins/a:0", false));
    EXPECT_TRUE(prune.ran());
    EXPECT_EQ(indexer->GetLastError(nullptr), 0);
    EXPECT_EQ(Query(*indexer, QStringLiteral("SELECT count(*) FROM mobindexer")), "0");
    EXPECT_EQ(ForeignKeyViolations(*indexer), "0");
    EXPECT_FALSE(indexer->EndIndexingMob(CKestrix::Completed, "a.pat"));
}

// Another connection prunes a mob that a pass has just added, before its
// membership is written: the pass adds it again.
TEST(SharedWork, AMobPrunedBeforeItsMembershipIsAddedAgain) {
    TempProject project;
    auto writer = Indexer(project, "host/bins");
    auto cleaner = Indexer(project, "host/cleaner");
    ASSERT_TRUE(writer->BeginIndexingBin("Bins/a", CKestrix::Bin, 1, false));
    BeforeStatement prune(*writer, "INSERT INTO binmob", [&] { ASSERT_TRUE(cleaner->DeleteUnreferencedMobs()); });
    ASSERT_TRUE(writer->BeginAddMob("urn:new", 7, "New", 1));
    EXPECT_TRUE(prune.ran());
    ASSERT_TRUE(writer->AddMobSystemColumn("Name", "New"));
    writer->EndAddMob();
    ASSERT_TRUE(writer->EndIndexingBin(CKestrix::Completed));
    EXPECT_EQ(Query(*writer, QStringLiteral("SELECT mob.smpteid FROM binmob JOIN mob ON mob.id = binmob.mobid")),
              "urn:new");
    EXPECT_EQ(ForeignKeyViolations(*writer), "0");
}
