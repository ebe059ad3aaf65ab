/*
 * Tests how clips are picked, claimed and closed for indexing in a shared SQLite database.
 * FindNextMobToIndex proposes a clip without claiming it, BeginIndexingMob claims it by creating
 * or reusing its mobindexer entry, and EndIndexingMob writes the final status, stop time and path.
 * The path of a completed entry that is claimed again goes into patcleanup, which
 * RemoveStalePatFiles works off later. A connection holds one open mob at a time, so each
 * successful claim has to be closed before the next. MobCycle checks these steps in one process;
 * TwoHosts repeats them for two hosts, finally with two child processes racing on the same
 * database.
 */
#include "indexing/indexing_fixture.h"
#include "support/statement_log.h"
#include "support/child.h"

#include <QFileInfo>
#include <QProcess>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <set>
#include <stdexcept>
#include <thread>

using kestrix_test::EntryOf;
using kestrix_test::IndexBin;
using kestrix_test::Master;
using kestrix_test::OpenIndexer;
using kestrix_test::Query;
using kestrix_test::SetMobStatus;
using kestrix_test::TempProject;
using kestrix_test::ThrownText;

namespace {

// The starting values are markers that a real result would not contain, so a test can tell an
// output the call left alone from one it wrote. The status starts as Offline because NoStatus is
// what the call writes when it finds nothing.
struct Found {
    bool found = false;
    std::string smpteid = "untouched";
    std::string binName = "untouched";
    CKestrix::int64 binId = -1;
    CKestrix::IndexerStatus status = CKestrix::Offline;
};

Found FindNext(CKestrix& db, bool retryFailed, bool reindexCompleted) {
    Found next;
    next.found = db.FindNextMobToIndex(nullptr, next.smpteid, next.binName, next.binId, next.status, retryFailed,
                                       reindexCompleted);
    return next;
}

// "A,B,C": which of the three selection queries ran since the last call.
std::string SelectionsRun(kestrix_test::StatementLog& log) {
    std::string queries;
    for (const std::string& sql : log.take()) {
        // Matches on literal pieces of the SQL, spacing included, so rewording a selection query
        // means changing the piece here too. B and C cannot be confused: "IN (0, 5, 6, 7)" does
        // not occur inside "IN (0, 4, 5, 6, 7)".
        const char* name =
            sql.find("mob.mobindexerid IS NULL OR mob.mobindexerid = 0) AND (mob.id") != std::string::npos ? "A"
            : sql.find("IN (0, 4, 5, 6, 7)") != std::string::npos                                          ? "B"
            : sql.find("IN (0, 5, 6, 7)") != std::string::npos                                             ? "C"
                                                                                                           : nullptr;
        // The log also holds statements other than the three selections; those are passed over and
        // do not show up in the result.
        if (!name) continue;
        if (!queries.empty()) queries += ",";
        queries += name;
    }
    return queries;
}

// Gives each test an empty project and one indexer on hostA. Tests that loop over a table call
// Fresh() again for every row, so that entries, ids and queued paths of one row cannot reach the
// next.
class MobCycle : public ::testing::Test {
protected:
    void SetUp() override { Fresh(); }
    void Fresh() {
        // The connection goes first: assigning the new project destroys the old one, which the
        // open database still belongs to.
        db.reset();
        project = std::make_unique<TempProject>();
        db = OpenIndexer(*project, "hostA/phonetic");
    }
    // Returns the result as text, columns joined by "|" and rows by ",", as in
    // "1|4|m1.pat,2|4|m2.pat". A statement that yields no rows gives "", which is how the tests
    // check that an UPDATE or CREATE TRIGGER went through.
    std::string Rows(const QString& sql) { return Query(*db, sql); }
    // Orders the retry and re-index queries, which take the oldest start first.
    void SetStartTime(const std::string& smpteid, const char* time) {
        // A mob without an entry matches no row, which still gives "" and passes;
        // TakeOrRefuseByStatus relies on that for its "no entry" row. A failed ASSERT here leaves
        // this helper only, not the test that called it.
        ASSERT_EQ(Rows(QStringLiteral("UPDATE mobindexer SET starttime = '%1' WHERE mobid = "
                                      "(SELECT id FROM mob WHERE smpteid = '%2')")
                           .arg(QLatin1String(time), QString::fromStdString(smpteid))),
                  "");
    }

    // Declared before db so that it is destroyed after it: members go in reverse order, and the
    // connection has to close before its project disappears.
    std::unique_ptr<TempProject> project;
    std::unique_ptr<CKestrix> db;
};

// The selections run in the order A, B, C and stop at the first that finds a clip. A looks for
// clips without an entry, B for those to re-index, C for those to retry. With only retryFailed set
// and no new clip, A comes up empty and C finds "aborted", hence "A,C". With reindexCompleted, B
// covers the aborted clip as well, and the start times decide between the two.
TEST_F(MobCycle, FlagPairsChooseTheQueriesAndTheirOrder) {
    struct Case {
        bool retryFailed;
        bool reindexCompleted;
        bool neverIndexedClip;
        const char* queries;
        const char* smpteid;  // nullptr: nothing found
        CKestrix::IndexerStatus status;
    } cases[] = {
        {false, false, false, "A", nullptr, CKestrix::NoStatus},
        {true, false, false, "A,C", "aborted", CKestrix::Aborted},
        {false, true, false, "A,B", "completed", CKestrix::Completed},
        {true, true, false, "A,B", "completed", CKestrix::Completed},
        {false, false, true, "A", "new", CKestrix::NoStatus},
        {true, false, true, "A", "new", CKestrix::NoStatus},
        {false, true, true, "A", "new", CKestrix::NoStatus},
        {true, true, true, "A", "new", CKestrix::NoStatus},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.retryFailed) + std::to_string(c.reindexCompleted) +
                     std::to_string(c.neverIndexedClip));
        Fresh();
        ASSERT_TRUE(IndexBin(*db, "Bins/a.avb", 1, {Master("completed"), Master("aborted")}));
        ASSERT_TRUE(SetMobStatus(*db, "completed", CKestrix::Completed, "completed.pat"));
        ASSERT_TRUE(SetMobStatus(*db, "aborted", CKestrix::Aborted));
        // The completed entry started first, so the re-index query prefers it.
        SetStartTime("completed", "2020-01-01 00:00:00.000");
        // A year later than the completed entry. B can return either clip, so without distinct
        // times the expected "completed" would depend on chance.
        SetStartTime("aborted", "2021-01-01 00:00:00.000");
        if (c.neverIndexedClip) {
            ASSERT_TRUE(IndexBin(*db, "Bins/b.avb", 1, {Master("new")}));
        }

        // Opened after the set-up, so that the log holds the statements of the one FindNext call
        // and not those of IndexBin or SetMobStatus.
        kestrix_test::StatementLog trace(*db);
        const Found next = FindNext(*db, c.retryFailed, c.reindexCompleted);
        EXPECT_EQ(SelectionsRun(trace), c.queries);
        EXPECT_EQ(next.found, c.smpteid != nullptr);
        EXPECT_EQ(db->GetLastError(nullptr), 0);
        EXPECT_EQ(next.status, c.status);
        // When nothing is found, the names and the id keep the caller's values, but the status is
        // overwritten: it started as Offline and is expected to be NoStatus.
        if (!c.smpteid) {
            EXPECT_EQ(next.smpteid, "untouched");
            EXPECT_EQ(next.binId, -1);
            continue;
        }
        EXPECT_EQ(next.smpteid, c.smpteid);
        const std::string bin = c.neverIndexedClip ? "Bins/b.avb" : "Bins/a.avb";
        EXPECT_EQ(next.binName, bin);
        // Compared as text because Rows returns text. The id is looked up by name since the order
        // in which bins were added is not what this test is about.
        EXPECT_EQ(std::to_string(next.binId),
                  Rows(QStringLiteral("SELECT id FROM bin WHERE name = '%1'").arg(QString::fromStdString(bin))));
    }
}

TEST_F(MobCycle, WithNothingFoundEveryWantedQueryRuns) {
    ASSERT_TRUE(IndexBin(*db, "Bins/a.avb", 1, {Master("idle")}));
    // An idle entry keeps the clip out of A, which wants clips without an entry, and status Idle
    // is in neither the B nor the C list. All three queries therefore come back empty.
    ASSERT_TRUE(SetMobStatus(*db, "idle", CKestrix::Idle));
    kestrix_test::StatementLog trace(*db);
    FindNext(*db, true, true);
    // C runs after B found nothing, although it cannot find more than B.
    EXPECT_EQ(SelectionsRun(trace), "A,B,C");
}

// Checks each status against the two flags. Idle, Indexing and Pausing are picked by neither,
// Completed by re-indexing alone, and NoStatus, Aborted, Failed and Offline by both.
TEST_F(MobCycle, WhichStatusesEachFlagSelects) {
    struct Case {
        CKestrix::IndexerStatus status;
        bool byRetry;
        bool byReindex;
    } cases[] = {
        {CKestrix::NoStatus, true, true},  {CKestrix::Idle, false, false},     {CKestrix::Indexing, false, false},
        {CKestrix::Pausing, false, false}, {CKestrix::Completed, false, true}, {CKestrix::Aborted, true, true},
        {CKestrix::Failed, true, true},    {CKestrix::Offline, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        Fresh();
        ASSERT_TRUE(IndexBin(*db, "Bins/a.avb", 1, {Master("m1")}));
        // Foreign keys are off for an indexer, so even status 0 can be written.
        ASSERT_TRUE(SetMobStatus(*db, "m1", c.status, "m1.pat"));
        // The first row expects nothing for every status: without a flag only query A runs, and a
        // clip that has an entry is no longer its business, even when the status is 0.
        const struct {
            bool retry, reindex, expected;
        } flags[] = {{false, false, false}, {true, false, c.byRetry}, {false, true, c.byReindex}};
        // The three calls share one database state without a Fresh() between them. That works
        // because selecting a clip leaves its entry as it was; claiming is left to
        // BeginIndexingMob.
        for (const auto& f : flags) {
            SCOPED_TRACE(std::to_string(f.retry) + std::to_string(f.reindex));
            const Found next = FindNext(*db, f.retry, f.reindex);
            EXPECT_EQ(next.found, f.expected);
            EXPECT_EQ(next.status, f.expected ? c.status : CKestrix::NoStatus);
            EXPECT_EQ(db->GetLastError(nullptr), 0);
        }
    }
}

// Tests the two filters apart from each other: "theirs" is a master clip in a bin of the other
// host, while "sequence" lies in a bin visible to both but is not a master clip. Neither may be
// offered to hostA.
TEST_F(MobCycle, OnlyMasterClipsOfVisibleBinsAreSelected) {
    auto otherHost = OpenIndexer(*project, "hostB/phonetic");
    ASSERT_TRUE(IndexBin(*otherHost, "/hostB/local.avb", 1, {Master("theirs")}));
    ASSERT_TRUE(IndexBin(*db, "Bins/shared.avb", 1, {{"sequence", 2, "Sequence", 1}}));
    // Both flags are set so that all three queries get their chance; an empty result then shows
    // that each of them applies the filters.
    EXPECT_FALSE(FindNext(*db, true, true).found);
    EXPECT_EQ(db->GetLastError(nullptr), 0);
    ASSERT_TRUE(IndexBin(*db, "/hostA/local.avb", 1, {Master("mine")}));
    const Found next = FindNext(*db, false, false);
    EXPECT_EQ(next.smpteid, "mine");
    EXPECT_EQ(next.binName, "/hostA/local.avb");
    EXPECT_EQ(FindNext(*otherHost, false, false).smpteid, "theirs");
}

// Two cases are refused. A plain claim refuses a completed entry, as there is nothing left to do,
// and a re-index claim refuses one that is being indexed. A plain claim does take over an Indexing
// entry, even one that belongs to another indexer, which is why two services may both work on the
// same clip.
TEST_F(MobCycle, TakeOrRefuseByStatus) {
    struct Case {
        const char* name;
        bool hasEntry;
        CKestrix::IndexerStatus status;
        bool takenPlain;
        bool takenReindex;
    } cases[] = {
        {"no entry", false, CKestrix::NoStatus, true, true}, {"status 0", true, CKestrix::NoStatus, true, true},
        {"idle", true, CKestrix::Idle, true, true},          {"indexing", true, CKestrix::Indexing, true, false},
        {"pausing", true, CKestrix::Pausing, true, true},    {"completed", true, CKestrix::Completed, false, true},
        {"aborted", true, CKestrix::Aborted, true, true},    {"failed", true, CKestrix::Failed, true, true},
        {"offline", true, CKestrix::Offline, true, true},
    };
    for (const Case& c : cases) {
        for (bool reindex : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (reindex ? " reindex" : " plain"));
            Fresh();
            // The 4242 is the mob's modification value. It has to turn up in the entry's
            // mobmodified column once the claim succeeds.
            ASSERT_TRUE(IndexBin(*db, "Bins/a.avb", 1, {{"m1", 7, "Clip", 4242}}));
            // The entry was written by another indexer, long ago.
            auto other = OpenIndexer(*project, "hostB/phonetic");
            if (c.hasEntry) {
                ASSERT_TRUE(SetMobStatus(*other, "m1", c.status, "old.pat"));
            }
            SetStartTime("m1", "2000-01-01 00:00:00.000");
            // A snapshot of the whole table, since a refusal must not change any column of the
            // entry, its owner and start time included.
            const std::string before = Rows(QStringLiteral("SELECT * FROM mobindexer"));
            const bool expected = reindex ? c.takenReindex : c.takenPlain;

            EXPECT_EQ(db->BeginIndexingMob("m1", reindex), expected);
            EXPECT_EQ(db->GetLastError(nullptr), 0);
            if (!expected) {
                EXPECT_EQ(Rows(QStringLiteral("SELECT * FROM mobindexer")), before);
                // A refused claim opens nothing, so there is nothing to close and the call returns
                // false.
                EXPECT_FALSE(db->EndIndexingMob(CKestrix::Completed, "m1.pat"));
                continue;
            }
            // Taken: the mob's one entry, running for this indexer; a new
            // entry has no stop time, a reused one the empty text.
            EXPECT_EQ(Rows(QStringLiteral("SELECT count(*) FROM mobindexer")), "1");
            EXPECT_EQ(EntryOf(*db, "m1",
                              "indexerid, mobmodified, statusid, typeof(stoptime), stoptime, patfile, "
                              "starttime > '2000-01-01'"),
                      c.hasEntry ? "1|4242|2|text|||1" : "1|4242|2|null|NULL||1");
            // Only a claim on a completed entry queues its path. Among the statuses here that is
            // the re-index run of "completed"; the plain run was refused above and never gets this
            // far.
            EXPECT_EQ(Rows(QStringLiteral("SELECT pat FROM patcleanup")),
                      c.status == CKestrix::Completed ? "old.pat" : "");
            EXPECT_TRUE(db->EndIndexingMob(CKestrix::Completed, "m1.pat"));
        }
    }
}

TEST_F(MobCycle, NewEntryIsCreatedAndLinked) {
    // The largest unsigned 32-bit value. It comes back as -1 below, so the column holds the same
    // 32 bits read as a signed number.
    ASSERT_TRUE(IndexBin(*db, "Bins/a.avb", 1, {{"m1", 7, "Clip", 4294967295UL}}));
    ASSERT_TRUE(db->BeginIndexingMob("m1", false));
    // Expected, in order: entry 1 for mob 1 and indexer 1, modification value -1, status 2
    // (Indexing), no stop time yet, an empty path, and a start time of 23 characters, the length
    // of "2020-01-01 00:00:00.000".
    EXPECT_EQ(EntryOf(*db, "m1",
                      "mobindexer.id, mobindexer.mobid, indexerid, mobmodified, statusid, stoptime IS NULL, "
                      "patfile, length(starttime)"),
              "1|1|1|-1|2|1||23");
}

TEST_F(MobCycle, ReindexQueuesTheOldPatFile) {
    ASSERT_TRUE(IndexBin(*db, "Bins/a.avb", 1, {Master("m1")}));
    ASSERT_TRUE(SetMobStatus(*db, "m1", CKestrix::Completed, "m1/old.pat"));
    // Stored paths are relative to the project's PhoneticData directory, so "m1/old.pat" in the
    // entry stands for this file.
    const QString oldFile = project->writeFile(QStringLiteral("PhoneticData/m1/old.pat"));
    // The refused plain claim must not queue the path either: the entry stays completed and still
    // needs its file.
    EXPECT_FALSE(db->BeginIndexingMob("m1", false));
    EXPECT_EQ(Rows(QStringLiteral("SELECT count(*) FROM patcleanup")), "0");

    ASSERT_TRUE(db->BeginIndexingMob("m1", true));
    EXPECT_EQ(Rows(QStringLiteral("SELECT pat FROM patcleanup")), "m1/old.pat");
    EXPECT_TRUE(QFileInfo::exists(oldFile));  // until the queue is worked off
    ASSERT_TRUE(db->EndIndexingMob(CKestrix::Completed, "m1/new.pat"));
    // Claiming only queues the old path; the file is deleted here. By now the entry names
    // m1/new.pat, so no completed entry refers to the old file any more.
    ASSERT_TRUE(db->RemoveStalePatFiles());
    EXPECT_FALSE(QFileInfo::exists(oldFile));
    EXPECT_EQ(EntryOf(*db, "m1", "statusid, patfile"), "4|m1/new.pat");
}

// A path can be queued and in use at once: re-indexing queues the old path, and the new attempt
// may then complete under the same name. RemoveStalePatFiles therefore has to check for a
// completed entry that owns the path, or it would delete the fresh file.
TEST_F(MobCycle, ReindexIntoTheSamePathKeepsTheNewFile) {
    ASSERT_TRUE(IndexBin(*db, "Bins/a.avb", 1, {Master("m1")}));
    const QString file = project->writeFile(QStringLiteral("PhoneticData/m1.pat"));
    ASSERT_TRUE(SetMobStatus(*db, "m1", CKestrix::Completed, "m1.pat"));
    ASSERT_TRUE(SetMobStatus(*db, "m1", CKestrix::Completed, "m1.pat"));  // the same path again
    ASSERT_TRUE(db->RemoveStalePatFiles());
    EXPECT_TRUE(QFileInfo::exists(file));
    EXPECT_EQ(Rows(QStringLiteral("SELECT pat FROM patcleanup")), "m1.pat");  // still owned, still queued

    // Once no completed entry owns it, the file goes with the queue.
    ASSERT_TRUE(SetMobStatus(*db, "m1", CKestrix::Completed, "m1-2.pat"));
    ASSERT_TRUE(db->RemoveStalePatFiles());
    EXPECT_FALSE(QFileInfo::exists(file));
    EXPECT_EQ(Rows(QStringLiteral("SELECT count(*) FROM patcleanup")), "0");
}

// The path passed in is the same every time; the status decides whether it is kept. Completed,
// Idle and Pausing store it, while Failed, Aborted and Offline store an empty text instead.
TEST_F(MobCycle, EndIndexingMobStoresThePathOnlyForAnAttemptThatOwnsOne) {
    struct Case {
        CKestrix::IndexerStatus status;
        const char* patfile;
    } cases[] = {
        {CKestrix::Completed, "m1.pat"}, {CKestrix::Failed, ""},     {CKestrix::Aborted, ""},
        {CKestrix::Offline, ""},         {CKestrix::Idle, "m1.pat"}, {CKestrix::Pausing, "m1.pat"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        Fresh();
        ASSERT_TRUE(IndexBin(*db, "Bins/a.avb", 1, {Master("m1")}));
        ASSERT_TRUE(db->BeginIndexingMob("m1", false));
        ASSERT_TRUE(db->EndIndexingMob(c.status, "m1.pat"));
        // typeof tells an empty text from NULL, which would look alike to a careless check. The
        // stop time is written for every status in the table, including Idle and Pausing, and has
        // 23 characters like the start time.
        EXPECT_EQ(EntryOf(*db, "m1", "statusid, typeof(patfile), patfile, length(stoptime)"),
                  std::to_string(c.status) + "|text|" + c.patfile + "|23");
        EXPECT_EQ(db->GetLastError(nullptr), 0);
    }
}

TEST_F(MobCycle, CompletedWithoutPathStoresTheEmptyText) {
    ASSERT_TRUE(IndexBin(*db, "Bins/a.avb", 1, {Master("m1")}));
    ASSERT_TRUE(SetMobStatus(*db, "m1", CKestrix::Completed, ""));
    EXPECT_EQ(EntryOf(*db, "m1", "typeof(patfile)"), "text");
    // A NULL path would make leaving the completed status fail.
    EXPECT_TRUE(db->BeginIndexingMob("m1", true));
}

TEST_F(MobCycle, EndIndexingMobWithoutEntryLeavesTheErrorAlone) {
    CKestrix::int64 id = 0;
    ASSERT_TRUE(db->AddBinColumn(false, "Name", id));
    // The second column of the same name is refused by the database and leaves 19, SQLite's
    // constraint error, as the last error.
    ASSERT_FALSE(db->AddBinColumn(false, "Name", id));
    // Nothing is open, so the call returns false before it gets to a statement; the 19 from the
    // failed column must still be there afterwards.
    EXPECT_FALSE(db->EndIndexingMob(CKestrix::Completed, "x.pat"));
    EXPECT_EQ(db->GetLastError(nullptr), 19);

    ASSERT_TRUE(IndexBin(*db, "Bins/a.avb", 1, {Master("m1")}));
    ASSERT_TRUE(db->BeginIndexingMob("m1", false));
    EXPECT_TRUE(db->EndIndexingMob(CKestrix::Completed, "m1.pat"));
    // The successful call above closed the mob, so a second one finds nothing open.
    EXPECT_FALSE(db->EndIndexingMob(CKestrix::Completed, "m1.pat"));
}

// BeginIndexingMob returns false both for a refusal and for a database failure. The last error
// tells them apart: 0 means the clip is unknown or not to be taken, anything else is a real
// failure. The index_service child below depends on this.
TEST_F(MobCycle, RefusalsReportNothingFound) {
    EXPECT_FALSE(db->BeginIndexingMob("missing", false));
    EXPECT_EQ(db->GetLastError(nullptr), 0);
    ASSERT_TRUE(IndexBin(*db, "Bins/a.avb", 1, {Master("m1")}));
    ASSERT_TRUE(SetMobStatus(*db, "m1", CKestrix::Completed, "m1.pat"));
    EXPECT_FALSE(db->BeginIndexingMob("m1", false));
    EXPECT_EQ(db->GetLastError(nullptr), 0);
    EXPECT_EQ(Rows(QStringLiteral("SELECT count(*) FROM patcleanup")), "0");
}

TEST_F(MobCycle, MisuseThrowsBeforeAnyWork) {
    ASSERT_TRUE(IndexBin(*db, "Bins/a.avb", 1, {Master("m1"), Master("m2")}));
    EXPECT_EQ(ThrownText<std::runtime_error>([&] { db->BeginIndexingMob("", false); }),
              "CKestrix::BeginIndexingMob: smpteid is uninitialized!");
    ASSERT_TRUE(db->BeginIndexingMob("m1", false));
    // Taken while m1 is open, to show that the misuse calls throw before they write anything to
    // the table.
    const std::string before = Rows(QStringLiteral("SELECT * FROM mobindexer"));
    // The open entry is reported first, whatever the arguments.
    EXPECT_EQ(ThrownText<std::runtime_error>([&] { db->BeginIndexingMob("", false); }),
              "CKestrix::BeginIndexingMob: already indexing a mob!");
    EXPECT_EQ(ThrownText<std::runtime_error>([&] { db->BeginIndexingMob("m2", false); }),
              "CKestrix::BeginIndexingMob: already indexing a mob!");
    EXPECT_EQ(Rows(QStringLiteral("SELECT * FROM mobindexer")), before);
    ASSERT_TRUE(db->EndIndexingMob(CKestrix::Completed, "m1.pat"));

    // A mob being added in a bin pass holds the same member.
    ASSERT_TRUE(db->BeginIndexingBin("Bins/b.avb", CKestrix::Bin, 1, false));
    // From here on the open mob is one being added to a bin, not one being indexed;
    // BeginIndexingMob still has to refuse, with the same message.
    ASSERT_TRUE(db->BeginAddMob("m2", 7, "Clip", 1));
    EXPECT_EQ(ThrownText<std::runtime_error>([&] { db->BeginIndexingMob("m2", false); }),
              "CKestrix::BeginIndexingMob: already indexing a mob!");
}

// Statements that fail through a trigger that refuses the change.
TEST_F(MobCycle, FailedStatementsKeepTheEntryOpenForARetry) {
    // Every trigger gets the same name, so allow() has to drop one before the next can be created.
    // RAISE(ABORT) undoes the statement that fired the trigger and makes it fail with SQLite's
    // constraint error, the 19 expected below.
    auto refuse = [&](const char* event) {
        ASSERT_EQ(Rows(QStringLiteral("CREATE TRIGGER refuse BEFORE %1 BEGIN SELECT RAISE(ABORT, 'refused'); END")
                           .arg(QLatin1String(event))),
                  "");
    };
    auto allow = [&] { ASSERT_EQ(Rows(QStringLiteral("DROP TRIGGER refuse")), ""); };
    ASSERT_TRUE(IndexBin(*db, "Bins/a.avb", 1, {Master("m1")}));
    ASSERT_TRUE(db->BeginIndexingMob("m1", false));

    refuse("UPDATE OF statusid ON mobindexer");
    EXPECT_FALSE(db->EndIndexingMob(CKestrix::Completed, "m1.pat"));
    EXPECT_EQ(db->GetLastError(nullptr), 19);
    EXPECT_EQ(EntryOf(*db, "m1", "statusid"), "2");
    allow();

    refuse("UPDATE OF patfile ON mobindexer");
    EXPECT_FALSE(db->EndIndexingMob(CKestrix::Completed, "m1.pat"));
    EXPECT_EQ(db->GetLastError(nullptr), 19);
    // Status and path are written together or not at all.
    EXPECT_EQ(EntryOf(*db, "m1", "statusid, patfile, stoptime IS NOT NULL"), "2||0");
    allow();

    // Succeeds without another BeginIndexingMob, because the two failures left the mob open.
    EXPECT_TRUE(db->EndIndexingMob(CKestrix::Completed, "m1.pat"));
    EXPECT_EQ(EntryOf(*db, "m1", "statusid, patfile"), "4|m1.pat");
}

// A claim on a new clip takes two steps: it inserts the entry and then points mob.mobindexerid at
// it. The trigger makes the second step fail, and the inserted entry stays behind as running but
// unlinked, while the connection has no open mob.
TEST_F(MobCycle, FailedLinkLeavesAnUnlinkedEntryAndNoOpenMob) {
    ASSERT_TRUE(IndexBin(*db, "Bins/a.avb", 1, {Master("m1")}));
    ASSERT_EQ(Rows(QStringLiteral("CREATE TRIGGER refuse BEFORE UPDATE OF mobindexerid ON mob "
                                  "BEGIN SELECT RAISE(ABORT, 'refused'); END")),
              "");
    EXPECT_FALSE(db->BeginIndexingMob("m1", false));
    EXPECT_EQ(db->GetLastError(nullptr), 19);
    EXPECT_FALSE(db->EndIndexingMob(CKestrix::Completed, "m1.pat"));
    EXPECT_EQ(Rows(QStringLiteral("SELECT id, statusid, stoptime IS NULL FROM mobindexer")), "1|2|1");
    ASSERT_EQ(Rows(QStringLiteral("DROP TRIGGER refuse")), "");

    ASSERT_TRUE(db->BeginIndexingMob("m1", false));
    ASSERT_TRUE(db->EndIndexingMob(CKestrix::Completed, "m1.pat"));
    // The mob still had no link, so the second claim created entry 2 instead of reusing entry 1.
    EXPECT_EQ(EntryOf(*db, "m1", "mobindexer.id, statusid"), "2|4");
}

// Claim, complete, fail and retry through the whole cycle.
TEST_F(MobCycle, CycleClaimsCompletesFailsAndRetries) {
    ASSERT_TRUE(IndexBin(*db, "Bins/a.avb", 1, {Master("m1"), Master("m2")}));
    std::set<std::string> seen;
    // Which of the two clips comes first is not laid down, so the round decides by name what
    // becomes of it and the names are compared as a set.
    for (int i = 0; i < 2; ++i) {
        const Found next = FindNext(*db, false, false);
        ASSERT_TRUE(next.found);
        ASSERT_TRUE(db->BeginIndexingMob(next.smpteid, false));
        ASSERT_TRUE(
            db->EndIndexingMob(next.smpteid == "m1" ? CKestrix::Completed : CKestrix::Failed, next.smpteid + ".pat"));
        seen.insert(next.smpteid);
    }
    EXPECT_EQ(seen, (std::set<std::string>{"m1", "m2"}));
    // Both clips now have an entry, even the failed one, and without a flag that is enough to keep
    // them from being offered again.
    EXPECT_FALSE(FindNext(*db, false, false).found);

    const Found retry = FindNext(*db, true, false);
    ASSERT_EQ(retry.smpteid, "m2");
    EXPECT_EQ(retry.status, CKestrix::Failed);
    ASSERT_TRUE(db->BeginIndexingMob(retry.smpteid, false));
    // A running entry is not handed out again; with re-indexing, the
    // completed one is.
    EXPECT_FALSE(FindNext(*db, true, false).found);
    // The re-index query skips m2, whose entry is Indexing again, and finds the completed m1.
    EXPECT_EQ(FindNext(*db, true, true).smpteid, "m1");
    ASSERT_TRUE(db->EndIndexingMob(CKestrix::Completed, "m2.pat"));
    EXPECT_FALSE(FindNext(*db, true, false).found);
    // Two entries for two mobs: the retry reused the entry of the failed attempt, and the path it
    // had not stored then is there now.
    EXPECT_EQ(Rows(QStringLiteral("SELECT mobid, statusid, patfile FROM mobindexer ORDER BY mobid")),
              "1|4|m1.pat,2|4|m2.pat");
}

// Two index services on two hosts share one file; each works through the
// master clips of the bins without host and of its own host.
class TwoHosts : public ::testing::TestWithParam<CKestrix::FileSystem> {
protected:
    // Runs each test on two connections to one project, with the file system taken from the test
    // parameter. The shared bin is indexed by hostA alone, yet its clips are open to both hosts.
    void SetUp() override {
        hostA = OpenIndexer(project, "hostA/phonetic", GetParam());
        hostB = OpenIndexer(project, "hostB/phonetic", GetParam());
        ASSERT_TRUE(IndexBin(*hostA, "Bins/shared.avb", 1, {Master("s1"), Master("s2")}));
        ASSERT_TRUE(IndexBin(*hostA, "/hostA/local.avb", 2, {Master("a1")}));
        ASSERT_TRUE(IndexBin(*hostB, "/hostB/local.avb", 3, {Master("b1")}));
    }
    // Which host's indexer holds each entry: "s1:hostA,...".
    std::string Owners() {
        // Each row reads name:host:status, such as "s2:hostB:4". The join leaves out clips without
        // an entry, so a clip that was never claimed is missing from the list.
        return Query(*hostA, QStringLiteral("SELECT smpteid || ':' || host.name || ':' || statusid FROM mob, "
                                            "mobindexer, indexer, host WHERE mobindexer.id = mob.mobindexerid AND "
                                            "indexer.id = mobindexer.indexerid AND host.id = indexer.hostid "
                                            "ORDER BY smpteid"));
    }

    // Declared first so that it is destroyed last, after both connections into it are closed.
    TempProject project;
    std::unique_ptr<CKestrix> hostA;
    std::unique_ptr<CKestrix> hostB;
};

TEST_P(TwoHosts, EachSeesOnlySharedAndOwnBins) {
    std::set<std::string> seenByA;
    for (Found next; seenByA.size() < 10 && (next = FindNext(*hostA, false, false)).found;) {
        ASSERT_TRUE(hostA->BeginIndexingMob(next.smpteid, false));
        seenByA.insert(next.smpteid + "@" + next.binName);
        // s2 is left as failed on purpose: hostB needs a shared clip that it can get through the
        // retry query.
        ASSERT_TRUE(hostA->EndIndexingMob(next.smpteid == "s2" ? CKestrix::Failed : CKestrix::Completed,
                                          next.smpteid + ".pat"));
    }
    EXPECT_EQ(seenByA, (std::set<std::string>{"s1@Bins/shared.avb", "s2@Bins/shared.avb", "a1@/hostA/local.avb"}));

    // B finds its own clip first, then retries the shared failure.
    Found next = FindNext(*hostB, true, false);
    EXPECT_EQ(next.smpteid + "@" + next.binName, "b1@/hostB/local.avb");
    ASSERT_TRUE(hostB->BeginIndexingMob(next.smpteid, false));
    ASSERT_TRUE(hostB->EndIndexingMob(CKestrix::Completed, "b1.pat"));
    next = FindNext(*hostB, true, false);
    EXPECT_EQ(next.smpteid, "s2");
    EXPECT_EQ(next.status, CKestrix::Failed);
    ASSERT_TRUE(hostB->BeginIndexingMob(next.smpteid, false));
    ASSERT_TRUE(hostB->EndIndexingMob(CKestrix::Completed, "s2.pat"));
    EXPECT_FALSE(FindNext(*hostA, true, false).found);
    EXPECT_FALSE(FindNext(*hostB, true, false).found);

    // s2 was claimed by hostA first and ends up with hostB, since a claim on an existing entry
    // also takes over its owner.
    EXPECT_EQ(Owners(), "a1:hostA:4,b1:hostB:4,s1:hostA:4,s2:hostB:4");
}

// Milliseconds of the system's steady clock, which every process shares.
long long SteadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// One index service in a process of its own: says "ready" once it has its
// indexer and starts on a "go" line on stdin; then indexes every master clip
// it is handed until none is left. It prints "start", each clip it
// completed and "done", each with the steady clock's time.
KESTRIX_CHILD(index_service) {
    try {
        // The arguments are the project path, the file system as a number and the indexer name, in
        // the order the parent passes them. Each step that can fail has its own exit code from 2
        // to 7, so the code the parent reports tells which one it was.
        CKestrix db(args.value(0).toStdString(), static_cast<CKestrix::FileSystem>(args.value(1).toInt()));
        // Both processes write to the same database, so a statement can run into a lock the other
        // holds; with a long wait it gets its turn instead of failing.
        db.SetLockWaitTimeout(30000);
        if (!db.SetIndexer(args.value(2).toStdString())) return 2;
        std::printf("ready\n");
        // Output to a pipe is buffered in full, so without the flush the line could stay here
        // while the parent waits for it and this process waits for "go".
        std::fflush(stdout);
        char go[8] = {};
        if (!std::fgets(go, sizeof go, stdin)) return 7;
        std::printf("start %lld\n", SteadyMs());
        for (int round = 0; round < 10000; ++round) {
            Found next = FindNext(db, false, false);
            // A failed query also ends up here, as it finds nothing either; the check of the last
            // error after the loop tells the two apart.
            if (!next.found) break;
            if (!db.BeginIndexingMob(next.smpteid, false)) {
                // Completed by the other service in the meantime.
                if (db.GetLastError(nullptr) != 0) return 3;
                continue;
            }
            // Producing the ".pat" file takes a while, with no lock held: the
            // other service gets at the database meanwhile.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            if (!db.EndIndexingMob(CKestrix::Completed, next.smpteid + ".pat")) return 4;
            // Printed after EndIndexingMob, so the time is that of the completed clip, not of the
            // claim.
            std::printf("%s %lld\n", next.smpteid.c_str(), SteadyMs());
        }
        if (db.GetLastError(nullptr) != 0) return 5;
        std::printf("done %lld\n", SteadyMs());
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "index_service: %s\n", e.what());
        return 6;
    }
}

// Both services start at once on enough shared work for each to take part of
// it, so that selection and claim really race: a clip may be handed to both,
// yet every clip ends completed, under one entry, each host's own clip only
// by that host.
TEST_P(TwoHosts, TwoProcessesIndexEverythingTheyMayAndNothingElse) {
    std::set<std::string> shared{"s1", "s2"};  // from the set-up
    std::vector<kestrix_test::MobInBin> mobs;
    for (int i = 0; i < 120; ++i) {
        shared.insert("shared" + std::to_string(i));
        mobs.push_back(Master("shared" + std::to_string(i)));
    }
    // Done before the services start, so all 122 shared clips are there from the beginning: these
    // 120 and the two from the set-up.
    ASSERT_TRUE(IndexBin(*hostA, "Bins/many.avb", 4, mobs));
    const QString path = QString::fromStdString(project.path());
    const QString fileSystem = QString::number(GetParam());

    QProcess services[2];
    const char* const indexers[2] = {"hostA/svc", "hostB/svc"};
    for (int i = 0; i < 2; ++i) {
        kestrix_test::StartChild(services[i], QStringLiteral("index_service"),
                                 {path, fileSystem, QLatin1String(indexers[i])});
        // Ends on a complete line or when the process is gone. In the second case the line read
        // below is empty or not "ready", and the test fails there instead of waiting on.
        while (services[i].state() == QProcess::Running && !services[i].canReadLine())
            services[i].waitForReadyRead(30000);
        ASSERT_EQ(services[i].readLine().trimmed(), "ready") << indexers[i];
    }
    // Written out at once: QProcess sends only while waiting on that process.
    for (QProcess& service : services) service.write("go\n");
    for (QProcess& service : services) ASSERT_TRUE(service.waitForBytesWritten(30000));

    // What each took of the shared clips, and when: the first and last claim,
    // and its start and end.
    struct Run {
        std::set<std::string> own;
        std::set<std::string> shared;
        long long start = 0, firstShared = 0, lastShared = 0, done = 0;
    } runs[2];
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(indexers[i]);
        ASSERT_TRUE(services[i].waitForFinished(120000));
        EXPECT_EQ(services[i].exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(services[i].exitCode(), 0);
        // trimmed() removes the line break at the end, which would otherwise give an empty last
        // line that ends up among the service's own clips.
        for (const QByteArray& line : services[i].readAllStandardOutput().trimmed().split('\n')) {
            const QList<QByteArray> words = line.split(' ');
            const std::string what = words.value(0).toStdString();
            const long long when = words.value(1).toLongLong();
            if (what == "start") {
                runs[i].start = when;
            } else if (what == "done") {
                runs[i].done = when;
            } else if (shared.count(what)) {
                runs[i].shared.insert(what);
                // 0 stands for "not set yet". The times come from lines printed after a clip was
                // completed, so they lie slightly later than the claims themselves.
                if (runs[i].firstShared == 0) runs[i].firstShared = when;
                runs[i].lastShared = when;
            } else {
                // Whatever is not a shared clip is collected here without a check. A clip of the
                // other host would land here too and break the comparison with the single expected
                // name below.
                runs[i].own.insert(what);
            }
        }
        EXPECT_NE(runs[i].done, 0) << "no end reported";
    }
    EXPECT_EQ(runs[0].own, std::set<std::string>{"a1"});
    EXPECT_EQ(runs[1].own, std::set<std::string>{"b1"});
    std::set<std::string> all = runs[0].shared;
    all.insert(runs[1].shared.begin(), runs[1].shared.end());
    EXPECT_EQ(all, shared);
    // The clips counted twice: with 70 taken by one and 55 by the other, but 122 different ones in
    // all, 70 + 55 - 122 = 3 were completed by both.
    const std::size_t both = runs[0].shared.size() + runs[1].shared.size() - all.size();
    std::printf("shared clips taken: %zu by hostA, %zu by hostB, %zu by both\n", runs[0].shared.size(),
                runs[1].shared.size(), both);
    // Each took part of the shared work; or, should one have taken it all, it
    // did so while the other was running, each clip once.
    for (int i = 0; i < 2; ++i) {
        if (!runs[i].shared.empty()) continue;
        const Run& taker = runs[1 - i];
        // The service left without shared clips must have started before the other completed its
        // last one; otherwise the two never overlapped and nothing was raced for.
        EXPECT_LT(runs[i].start, taker.lastShared) << indexers[i] << " took no shared clip and started too late";
        EXPECT_EQ(both, 0u);
    }

    // Every master clip is completed, with no entry left running and none
    // without its mob.
    EXPECT_EQ(Query(*hostA, QStringLiteral("SELECT count(*) FROM mob WHERE mobindexerid IS NULL")), "0");
    EXPECT_EQ(Query(*hostA, QStringLiteral("SELECT count(*) FROM mobindexer WHERE statusid != 4")), "0");
    EXPECT_EQ(Query(*hostA, QStringLiteral("SELECT count(*) FROM mobindexer WHERE mobid NOT IN (SELECT id FROM mob)")),
              "0");
    // Who ends up with a shared clip differs from run to run, so only the two local clips are
    // looked up, each with its own host and status 4 (Completed).
    const std::string owners = Owners();
    EXPECT_NE(owners.find("a1:hostA:4"), std::string::npos) << owners;
    EXPECT_NE(owners.find("b1:hostB:4"), std::string::npos) << owners;
}

INSTANTIATE_TEST_SUITE_P(FileSystems, TwoHosts, ::testing::Values(CKestrix::DefaultFileSystem, CKestrix::DotFileSystem),
                         [](const ::testing::TestParamInfo<CKestrix::FileSystem>& info) {
                             // Becomes the last part of the test name, so FileSystemName has to
                             // return a distinct name for each value, made of characters
                             // GoogleTest accepts there.
                             return std::string(kestrix_test::FileSystemName(info.param));
                         });

}  // namespace
