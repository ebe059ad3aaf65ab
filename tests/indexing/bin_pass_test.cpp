/*
 * Drives bin passes through the public calls and checks the rows they leave in the catalogue. A
 * pass runs from BeginIndexingBin() to EndIndexingBin(); in between, mobs are opened and closed
 * one at a time, take column values while open, and can be linked by references. BinPassEndToEnd
 * runs whole passes on both file systems, with and without a transaction of the caller, and reads
 * the results after reopening. BinPass covers single rules, mostly as tables of cases on fresh
 * projects, and BinPassFailure uses a trigger to make chosen statements fail.
 */
#include "indexing/indexing_fixture.h"

#include <QFileInfo>
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <stdexcept>

using kestrix_test::IndexBin;
using kestrix_test::Master;
using kestrix_test::MobId;
using kestrix_test::OpenIndexer;
using kestrix_test::Query;
using kestrix_test::TempProject;
using kestrix_test::ThrownText;

namespace {

// Six parts joined by "/": bins, entries, memberships, then the row counts of columndata, mob and
// mobref. In SQLite, group_concat() over no rows is NULL, and one NULL makes a whole "||" chain
// NULL, hence the ifnull() calls; an empty catalogue gives "///0/0/0".
const QString kRows = QStringLiteral(
    "SELECT ifnull((SELECT group_concat(id || ':' || name || ':' || modified || ':' || ifnull(binindexerid, 'NULL')) "
    "FROM bin), '') || '/' || ifnull((SELECT group_concat(id || ':' || statusid || ':' || binmodified) "
    "FROM binindexer), '') || '/' || ifnull((SELECT group_concat(binid || ':' || mobid || ':' || name) "
    "FROM binmob), '') || '/' || (SELECT count(*) FROM columndata) || '/' || (SELECT count(*) FROM mob) || '/' || "
    "(SELECT count(*) FROM mobref)");

// Everything a pass writes, in one line, to show that nothing changed.
std::string Snapshot(CKestrix& db) { return Query(db, kRows); }

struct PassCase {
    CKestrix::FileSystem fileSystem;
    bool callerTransaction;
};

// GoogleTest finds this by argument-dependent lookup and uses it to show the parameter in failure
// messages, so it must stay in the namespace of PassCase.
void PrintTo(const PassCase& c, std::ostream* out) {
    *out << kestrix_test::FileSystemName(c.fileSystem) << (c.callerTransaction ? " in a transaction" : " autocommit");
}

// Test names may not contain spaces, so the wording of PrintTo() cannot be reused here. The four
// combinations must also give four different names.
std::string PassCaseName(const ::testing::TestParamInfo<PassCase>& info) {
    return std::string(kestrix_test::FileSystemName(info.param.fileSystem)) +
           (info.param.callerTransaction ? "InTransaction" : "Autocommit");
}

// A test does its passes on db, calls Finish() once, and only then reads with Rows(). With
// callerTransaction set, all its passes share one transaction that Finish() commits.
class BinPassEndToEnd : public ::testing::TestWithParam<PassCase> {
protected:
    void SetUp() override {
        db = OpenIndexer(project, "hostA/bins", GetParam().fileSystem);
        if (GetParam().callerTransaction) {
            // Inside a transaction SQLite ignores switching foreign keys, so a
            // caller that wants the cascades switches them on beforehand.
            ASSERT_TRUE(db->EnableForeignKeys(true));
            ASSERT_TRUE(db->BeginTransaction());
        }
    }
    // Commits the caller's transaction, and reopens so that the checks read
    // what reached the file.
    void Finish() {
        if (GetParam().callerTransaction) {
            ASSERT_TRUE(db->Commit());
        }
        // The old connection is closed first; assigning directly would open the new one while the
        // old one still existed.
        db.reset();
        db = std::make_unique<CKestrix>(project.path(), GetParam().fileSystem);
    }
    std::string Rows(const char* sql) { return Query(*db, QLatin1String(sql)); }

    // Declared before db so that the connection is destroyed before the project directory.
    TempProject project;
    std::unique_ptr<CKestrix> db;
};

TEST_P(BinPassEndToEnd, NewBinWithMobsColumnsAndReferences) {
    ASSERT_TRUE(db->BeginIndexingBin("Bins/a.avb", CKestrix::Bin, 1000, false));
    EXPECT_TRUE(db->IsIndexingBin());
    EXPECT_FALSE(db->IsAddingMob());
    ASSERT_TRUE(db->BeginAddMob("smpte-1", 7, "Clip 1", 500));
    EXPECT_TRUE(db->IsAddingMob());
    ASSERT_TRUE(db->AddMobSystemColumn("Name", "Clip 1"));
    // System and custom columns of the same name are different columns, so this is no second value
    // for "Name".
    ASSERT_TRUE(db->AddMobCustomColumn("Name", "mine"));
    // An empty value is still stored, as empty text and not as NULL; the column check below shows
    // it as "Scene|text|" with nothing after it.
    ASSERT_TRUE(db->AddMobCustomColumn("Scene", ""));
    EXPECT_TRUE(db->EndAddMob());
    EXPECT_FALSE(db->IsAddingMob());
    ASSERT_TRUE(db->BeginAddMob("smpte-2", 2, "Sequence", 600));
    ASSERT_TRUE(db->AddMobSystemColumn("Name", "Sequence"));
    db->EndAddMob();
    // References take catalogue ids, not smpteids, so both mobs must have been added before they
    // can be linked. The first gets id 1 and the second id 2.
    const CKestrix::int64 clip = MobId(*db, "smpte-1");
    const CKestrix::int64 sequence = MobId(*db, "smpte-2");
    ASSERT_TRUE(db->AddMobRef(sequence, clip, 12.0, 30.5));
    ASSERT_TRUE(db->AddMobRef(clip, sequence, 0.25, 7.0));
    ASSERT_TRUE(db->EndIndexingBin(CKestrix::Completed));
    EXPECT_FALSE(db->IsIndexingBin());
    Finish();

    EXPECT_EQ(Rows("SELECT name, type, modified, binindexerid FROM bin"), "Bins/a.avb|0|1000|1");
    // The entry belongs to bin 1, carries the bin's time and has status 4, which is Completed.
    // Both start and stop time are set.
    EXPECT_EQ(Rows("SELECT binid, indexerid, binmodified, statusid, starttime IS NOT NULL, stoptime IS NOT NULL "
                   "FROM binindexer"),
              "1|1|1000|4|1|1");
    // The bin pass creates no index entries for mobs, so mobindexerid stays NULL.
    EXPECT_EQ(Rows("SELECT smpteid, type, name, modified, mobindexerid FROM mob ORDER BY id"),
              "smpte-1|7|Clip 1|500|NULL,smpte-2|2|Sequence|600|NULL");
    EXPECT_EQ(Rows("SELECT binmob.binid, mob.smpteid, binmob.name, binmob.modified FROM binmob, mob "
                   "WHERE mob.id = binmob.mobid ORDER BY binmob.id"),
              "1|smpte-1|Clip 1|500,1|smpte-2|Sequence|600");
    EXPECT_EQ(Rows("SELECT binmob.name, bincolumn.custom, bincolumn.name, typeof(value), value "
                   "FROM columndata, bincolumn, binmob WHERE bincolumn.id = bincolumnid AND binmob.id = binmobid "
                   "ORDER BY binmob.id, bincolumn.id"),
              "Clip 1|0|Name|text|Clip 1,Clip 1|1|Name|text|mine,Clip 1|1|Scene|text|,Sequence|0|Name|text|Sequence");
    // Whole seconds become integers through the columns' affinity; fractions stay.
    EXPECT_EQ(Rows("SELECT mobid, refmobid, typeof(offsetinsecs), offsetinsecs, typeof(durationinsecs), "
                   "durationinsecs FROM mobref ORDER BY mobid"),
              "1|2|real|0.25|integer|7,2|1|integer|12|real|30.5");
}

TEST_P(BinPassEndToEnd, ReindexReplacesMembershipsAndPrunesMobsWithTheirPatFiles) {
    // Bin A holds three mobs, bin B one of them; mob 2 has a finished index.
    ASSERT_TRUE(db->BeginIndexingBin("Bins/a.avb", CKestrix::Bin, 1000, false));
    for (const char* smpteid : {"m1", "m2", "m3"}) {
        ASSERT_TRUE(db->BeginAddMob(smpteid, 7, smpteid, 100));
        ASSERT_TRUE(db->AddMobSystemColumn("Name", std::string("old ") + smpteid));
        db->EndAddMob();
    }
    // The references run m1 to m2 and m3 to m1. Only the second must survive, because m1 is
    // indexed again and m2 disappears.
    ASSERT_TRUE(db->AddMobRef(MobId(*db, "m1"), MobId(*db, "m2"), 1, 2));
    ASSERT_TRUE(db->AddMobRef(MobId(*db, "m3"), MobId(*db, "m1"), 3, 4));
    ASSERT_TRUE(db->EndIndexingBin(CKestrix::Completed));
    // This second membership is what keeps m3 alive when bin A drops it.
    ASSERT_TRUE(IndexBin(*db, "Bins/b.avb", 1000, {Master("m3")}));
    ASSERT_TRUE(kestrix_test::SetMobStatus(*db, "m2", CKestrix::Completed, "m2.pat"));
    // A real file is placed where the entry of m2 points, so that its removal can be observed.
    const QString patFile = project.writeFile(QStringLiteral("PhoneticData/m2.pat"));

    // 2000 differs from the stored 1000, and not by 3600, so the bin counts as changed and the
    // pass opens without force.
    ASSERT_TRUE(db->BeginIndexingBin("Bins/a.avb", CKestrix::Bin, 2000, false));
    ASSERT_TRUE(db->BeginAddMob("m1", 7, "m1", 100));
    ASSERT_TRUE(db->AddMobSystemColumn("Name", "new m1"));
    db->EndAddMob();
    ASSERT_TRUE(db->EndIndexingBin(CKestrix::Completed));
    // With a transaction of the caller, queued ".pat" files are removed only by the commit in
    // here, so the file must not be checked any earlier.
    Finish();

    EXPECT_EQ(Rows("SELECT bin.name, mob.smpteid FROM binmob, bin, mob WHERE bin.id = binid AND mob.id = mobid "
                   "ORDER BY bin.name, mob.smpteid"),
              "Bins/a.avb|m1,Bins/b.avb|m3");
    // Old column values went with their memberships.
    EXPECT_EQ(Rows("SELECT value FROM columndata"), "new m1");
    // m2 is held by no bin any more: gone, with its entry and its file; m1's
    // references are rewritten by the pass (none), m3's stay.
    EXPECT_EQ(Rows("SELECT smpteid FROM mob ORDER BY smpteid"), "m1,m3");
    EXPECT_EQ(Rows("SELECT count(*) FROM mobindexer"), "0");
    // An empty queue together with the missing file shows that the removal was carried out and not
    // merely noted.
    EXPECT_EQ(Rows("SELECT count(*) FROM patcleanup"), "0");
    EXPECT_FALSE(QFileInfo::exists(patFile));
    EXPECT_EQ(Rows("SELECT m.smpteid, r.smpteid FROM mobref, mob m, mob r WHERE m.id = mobid AND r.id = refmobid"),
              "m3|m1");
    EXPECT_EQ(Rows("SELECT bin.modified, statusid, binmodified FROM bin, binindexer WHERE binindexer.id = "
                   "binindexerid AND bin.name = 'Bins/a.avb'"),
              "2000|4|2000");
}

TEST_P(BinPassEndToEnd, ScriptTextIsFoundByFullTextQuery) {
    // The two passes use the times 10 and 20, so the second is not turned away as up to date.
    ASSERT_TRUE(db->BeginIndexingBin("Scripts/scene.txt", CKestrix::Script, 10, false));
    ASSERT_TRUE(db->SetScriptText("The quick brown fox"));
    ASSERT_TRUE(db->EndIndexingBin(CKestrix::Completed));
    // A second pass replaces the text in the same row.
    ASSERT_TRUE(db->BeginIndexingBin("Scripts/scene.txt", CKestrix::Script, 20, false));
    ASSERT_TRUE(db->SetScriptText("jumps over the lazy dog"));
    ASSERT_TRUE(db->EndIndexingBin(CKestrix::Completed));
    Finish();

    const std::string binId = Rows("SELECT id FROM bin WHERE name = 'Scripts/scene.txt'");
    // The docid of a script row is the id of its bin, which is how a full-text hit leads back to
    // the bin.
    EXPECT_EQ(Rows("SELECT docid FROM script WHERE script MATCH 'lazy'"), binId);
    EXPECT_EQ(Rows("SELECT docid FROM script WHERE script MATCH 'fox'"), "");
    EXPECT_EQ(Rows("SELECT count(*) FROM script"), "1");
}

INSTANTIATE_TEST_SUITE_P(FileSystemsAndTransactions, BinPassEndToEnd,
                         ::testing::Values(PassCase{CKestrix::DefaultFileSystem, false},
                                           PassCase{CKestrix::DefaultFileSystem, true},
                                           PassCase{CKestrix::DotFileSystem, false},
                                           PassCase{CKestrix::DotFileSystem, true}),
                         PassCaseName);

// Fixture for single rules on the default file system in autocommit. Tests that walk a table call
// Fresh() for a case that must not see what earlier cases stored.
class BinPass : public ::testing::Test {
protected:
    void SetUp() override { Fresh(); }
    // A new project with its own indexer, for each case of a table; with
    // knownBin, Bins/a.avb (time 1, holding m1) has been indexed once.
    void Fresh(bool knownBin = false) {
        // Closes the connection before the next line destroys the old project that holds its file.
        db.reset();
        project = std::make_unique<TempProject>();
        db = OpenIndexer(*project, "hostA/bins");
        if (knownBin) {
            ASSERT_TRUE(IndexBin(*db, "Bins/a.avb", 1, {Master("m1")}));
        }
    }
    std::string Rows(const QString& sql) { return Query(*db, sql); }

    std::unique_ptr<TempProject> project;
    std::unique_ptr<CKestrix> db;
};

// A bin is skipped when its time equals the stored one or differs by exactly 3600 either way,
// unless the entry is Aborted or force is set. Failed and Indexing entries do not reopen it. The
// difference wraps at 32 bits: 4294967000 + 3600 - 4294967296 = 3304, so that case is skipped too.
TEST_F(BinPass, UpToDateRule) {
    const unsigned long kStored = 100000;
    struct Case {
        const char* name;
        unsigned long stored;
        unsigned long modified;
        CKestrix::IndexerStatus entryStatus;
        bool force;
        bool opens;
    } cases[] = {
        {"same time", kStored, kStored, CKestrix::Completed, false, false},
        {"3600 later", kStored, kStored + 3600, CKestrix::Completed, false, false},
        {"3600 earlier", kStored, kStored - 3600, CKestrix::Completed, false, false},
        {"3599 later", kStored, kStored + 3599, CKestrix::Completed, false, true},
        {"3601 later", kStored, kStored + 3601, CKestrix::Completed, false, true},
        {"3599 earlier", kStored, kStored - 3599, CKestrix::Completed, false, true},
        {"3601 earlier", kStored, kStored - 3601, CKestrix::Completed, false, true},
        {"one second later", kStored, kStored + 1, CKestrix::Completed, false, true},
        {"3600 later across 2^32", 4294967000UL, 3304, CKestrix::Completed, false, false},
        {"entry aborted", kStored, kStored, CKestrix::Aborted, false, true},
        {"entry failed", kStored, kStored, CKestrix::Failed, false, false},
        {"entry still indexing", kStored, kStored, CKestrix::Indexing, false, false},
        {"forced", kStored, kStored, CKestrix::Completed, true, true},
        {"forced, 3600 later", kStored, kStored + 3600, CKestrix::Completed, true, true},
    };
    int binNumber = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own bin and mob in the one shared project, so binNumber is also the
        // number of entries expected so far.
        const std::string bin = "Bins/" + std::to_string(++binNumber) + ".avb";
        // Stores the bin with the time and final status of the case; the call under test then
        // meets this state.
        ASSERT_TRUE(IndexBin(*db, bin, c.stored, {Master("m" + std::to_string(binNumber))}, c.entryStatus));
        const QString binRows =
            QStringLiteral(
                "SELECT bin.modified, binindexer.id, statusid, ifnull(stoptime, 'NULL'), "
                "(SELECT count(*) FROM binmob WHERE binid = bin.id), (SELECT count(*) FROM columndata) "
                "FROM bin, binindexer WHERE binindexer.id = bin.binindexerid AND bin.name = '%1'")
                .arg(QString::fromStdString(bin));
        const std::string before = Rows(binRows);

        const bool opened = db->BeginIndexingBin(bin, CKestrix::Bin, c.modified, c.force);
        EXPECT_EQ(opened, c.opens);
        // Skipping an up-to-date bin returns false without recording an error, so this code tells
        // "nothing to do" from a failure.
        EXPECT_EQ(db->GetLastError(nullptr), 0);
        EXPECT_EQ(db->IsIndexingBin(), c.opens);
        if (!opened) {
            // A skipped bin must stay as it was, with its time, entry, memberships and column
            // values unchanged.
            EXPECT_EQ(Rows(binRows), before);
            continue;
        }
        // The entry is reused: same id, running again, stop time the empty text.
        const std::string entryId =
            Rows(QStringLiteral("SELECT binindexerid FROM bin WHERE name = '%1'").arg(QString::fromStdString(bin)));
        // Times are stored as signed 32-bit numbers, hence the cast. For "3599 later" the text
        // after the id is "|2|text||103599|1": status 2 is Indexing, and the gap between the bars
        // is the empty stop time.
        EXPECT_EQ(Rows(QStringLiteral("SELECT id, statusid, typeof(stoptime), stoptime, binmodified, "
                                      "starttime IS NOT NULL FROM binindexer WHERE id = %1")
                           .arg(QString::fromStdString(entryId))),
                  entryId + "|2|text||" + std::to_string(static_cast<qint32>(c.modified)) + "|1");
        // The old memberships are removed when the pass opens, not when it ends.
        EXPECT_EQ(Rows(QStringLiteral("SELECT count(*) FROM binmob WHERE binid = "
                                      "(SELECT id FROM bin WHERE name = '%1')")
                           .arg(QString::fromStdString(bin))),
                  "0");
        // One entry for each bin so far: reopening a bin adds none.
        EXPECT_EQ(Rows(QStringLiteral("SELECT count(*) FROM binindexer")), std::to_string(binNumber));
        // Ends the pass, because the next case starts another one on the same object, which throws
        // while this one is open.
        ASSERT_TRUE(db->EndIndexingBin(CKestrix::Completed));
    }
}

TEST_F(BinPass, RolledBackPassLeavesNothing) {
    ASSERT_TRUE(IndexBin(*db, "Bins/a.avb", 1, {Master("m1")}));
    // Taken before the transaction begins, so it shows only committed work.
    const std::string before = Snapshot(*db);
    ASSERT_TRUE(db->BeginTransaction());
    // One bin is indexed again and one is new. Neither pass may commit on its own, or the rollback
    // below could not undo it.
    ASSERT_TRUE(IndexBin(*db, "Bins/a.avb", 2, {Master("m2")}));
    ASSERT_TRUE(IndexBin(*db, "Bins/b.avb", 2, {Master("m3")}));
    ASSERT_TRUE(db->Rollback());
    EXPECT_EQ(Snapshot(*db), before);
}

TEST_F(BinPass, KnownBinWithoutEntryGetsANewLinkedEntry) {
    CKestrix::int64 binId = 0;
    // AddBin() stores the bin without an entry, so the pass below opens although the time is the
    // same 50.
    ASSERT_TRUE(db->AddBin("Bins/a.avb", CKestrix::Bin, 50, binId));
    ASSERT_TRUE(db->BeginIndexingBin("Bins/a.avb", CKestrix::Bin, 50, false));
    // A new entry has NULL as its stop time, while a reused one has the empty text; code that
    // looks for running entries has to know both.
    EXPECT_EQ(Rows(QStringLiteral("SELECT binindexer.id, binid, statusid, stoptime IS NULL FROM bin, binindexer "
                                  "WHERE binindexer.id = bin.binindexerid")),
              "1|" + std::to_string(binId) + "|2|1");
    ASSERT_TRUE(db->EndIndexingBin(CKestrix::Completed));
}

TEST_F(BinPass, EntryThatNoLongerExistsIsReplaced) {
    ASSERT_TRUE(IndexBin(*db, "Bins/a.avb", 50, {Master("m1")}));
    // Deleted while foreign keys were off: the bin still names the entry.
    ASSERT_EQ(Rows(QStringLiteral("DELETE FROM binindexer")), "");
    ASSERT_EQ(Rows(QStringLiteral("SELECT binindexerid FROM bin")), "1");

    // Same time and no force: the pass opens because the entry the bin names is missing.
    ASSERT_TRUE(db->BeginIndexingBin("Bins/a.avb", CKestrix::Bin, 50, false));
    ASSERT_TRUE(db->EndIndexingBin(CKestrix::Completed));
    // The replacement has the new id 2, and the bin is linked to it instead of the lost entry 1.
    EXPECT_EQ(Rows(QStringLiteral("SELECT binindexer.id, statusid FROM bin, binindexer "
                                  "WHERE binindexer.id = bin.binindexerid")),
              "2|4");
}

TEST_F(BinPass, SameMobTwiceInOnePass) {
    struct Case {
        const char* name;
        bool knownBin;
        const char* memberships;
    } cases[] = {
        // A re-index replaces the earlier appearance, with its column values.
        {"re-indexed bin", true, "second"},
        {"new bin", false, "first,second"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // With a known bin the pass below, at time 2 against the stored 1, is a re-index;
        // otherwise it is the first pass of that bin.
        Fresh(c.knownBin);
        ASSERT_TRUE(db->BeginIndexingBin("Bins/a.avb", CKestrix::Bin, 2, false));
        for (const char* value : {"first", "second"}) {
            ASSERT_TRUE(db->BeginAddMob("m1", 7, "Clip", 100));
            ASSERT_TRUE(db->AddMobSystemColumn("Name", value));
            db->EndAddMob();
        }
        ASSERT_TRUE(db->EndIndexingBin(CKestrix::Completed));
        // One value for each surviving membership, in order of insertion: a new bin keeps both
        // appearances, a re-indexed one only the last.
        EXPECT_EQ(Query(*db, QStringLiteral("SELECT value FROM binmob, columndata WHERE binmobid = binmob.id "
                                            "ORDER BY binmob.id")),
                  c.memberships);
    }
}

TEST_F(BinPass, NewBinKeepsTheReferencesAndMembershipsOfMobsOtherBinsHold) {
    ASSERT_TRUE(db->BeginIndexingBin("Bins/a.avb", CKestrix::Bin, 1, false));
    ASSERT_TRUE(db->BeginAddMob("m1", 7, "Clip", 100));
    db->EndAddMob();
    ASSERT_TRUE(db->BeginAddMob("m2", 7, "Other", 100));
    db->EndAddMob();
    ASSERT_TRUE(db->AddMobRef(MobId(*db, "m1"), MobId(*db, "m2"), 1, 1));
    ASSERT_TRUE(db->EndIndexingBin(CKestrix::Completed));

    // Here m1 arrives through a bin seen for the first time. Its reference to m2 must stay,
    // whereas a re-index of its bin would clear it.
    ASSERT_TRUE(IndexBin(*db, "Bins/b.avb", 1, {Master("m1")}));
    EXPECT_EQ(Rows(QStringLiteral("SELECT count(*) FROM mobref")), "1");
    // m1 was added first and has id 1; it now belongs to both bins.
    EXPECT_EQ(Rows(QStringLiteral("SELECT binid FROM binmob WHERE mobid = 1 ORDER BY binid")), "1,2");
}

TEST_F(BinPass, StoredMobIsUpdatedOnlyByANewerTime) {
    struct Case {
        unsigned long modified;
        const char* stored;
    } cases[] = {
        {99, "7|Clip|100"},
        {100, "7|Clip|100"},
        {101, "2|Renamed|101"},
        // Unsigned: a time from 2^31 on is newer, though stored negative.
        {2147483648UL, "2|Renamed|-2147483648"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.modified);
        // Each case needs a mob stored with time 100, not one already updated by the case before.
        Fresh();
        ASSERT_TRUE(IndexBin(*db, "Bins/a.avb", 1, {{"m1", 7, "Clip", 100}}));
        // The same smpteid comes in through another bin. Type, name and time are replaced together
        // or not at all.
        ASSERT_TRUE(IndexBin(*db, "Bins/b.avb", 1, {{"m1", 2, "Renamed", c.modified}}));
        EXPECT_EQ(Query(*db, QStringLiteral("SELECT type, name, modified FROM mob")), c.stored);
    }
}

TEST_F(BinPass, ReferencesAreReplacedPerPairAndNeedNoOpenMob) {
    // In the fresh project these two mobs get the ids 1 and 2, which the calls below use directly.
    ASSERT_TRUE(IndexBin(*db, "Bins/a.avb", 1, {Master("m1"), Master("m2")}));
    ASSERT_TRUE(db->BeginIndexingBin("Bins/b.avb", CKestrix::Bin, 1, false));
    ASSERT_TRUE(db->AddMobRef(1, 2, 12.0, 1.0));
    // The same pair again replaces the first row, so one row remains with offset 12.5 and duration
    // 3.
    ASSERT_TRUE(db->AddMobRef(1, 2, 12.5, 3.0));
    EXPECT_EQ(Rows(QStringLiteral("SELECT typeof(offsetinsecs), offsetinsecs, durationinsecs FROM mobref")),
              "real|12.5|3");
    // Existence is left to the foreign keys: off for an indexer, so a missing
    // mob is accepted; with them on, it is refused.
    EXPECT_TRUE(db->AddMobRef(1, 99, 0, 0));
    // Works in the middle of the pass because no transaction is open; inside one, SQLite would
    // ignore the switch.
    ASSERT_TRUE(db->EnableForeignKeys(true));
    EXPECT_FALSE(db->AddMobRef(1, 98, 0, 0));
    // 19 is SQLITE_CONSTRAINT, the code for a refused foreign key, a duplicate in a unique column
    // and a trigger that aborts.
    EXPECT_EQ(db->GetLastError(nullptr), 19);
    ASSERT_TRUE(db->EndIndexingBin(CKestrix::Completed));
}

TEST_F(BinPass, SecondValueForTheSameColumnFails) {
    ASSERT_TRUE(db->BeginIndexingBin("Bins/a.avb", CKestrix::Bin, 1, false));
    ASSERT_TRUE(db->BeginAddMob("m1", 7, "Clip", 100));
    ASSERT_TRUE(db->AddMobSystemColumn("Name", "a"));
    // The second value is refused rather than overwriting the first, and the mob stays open for
    // further columns.
    EXPECT_FALSE(db->AddMobSystemColumn("Name", "b"));
    EXPECT_EQ(db->GetLastError(nullptr), 19);
    EXPECT_TRUE(db->AddMobCustomColumn("Name", "b"));  // another column
    EXPECT_TRUE(db->IsAddingMob());
    EXPECT_EQ(Rows(QStringLiteral("SELECT value FROM columndata ORDER BY value")), "a,b");
}

// Mobs held by no bin are pruned only when a known bin was indexed again and the pass ended
// Completed or Idle. The pruning covers the whole catalogue, so m3 goes as well although it was
// never in bin a. After an abort, a failure or a first pass they all stay.
TEST_F(BinPass, EndIndexingBinPrunesOnlyAfterAFinishedReindex) {
    struct Case {
        const char* name;
        bool knownBin;
        CKestrix::IndexerStatus status;
        const char* mobsLeft;
    } cases[] = {
        {"re-index completed", true, CKestrix::Completed, "m1"},
        {"re-index ended idle", true, CKestrix::Idle, "m1"},
        {"re-index aborted", true, CKestrix::Aborted, "m1,m2,m3"},
        {"re-index failed", true, CKestrix::Failed, "m1,m2,m3"},
        {"new bin completed", false, CKestrix::Completed, "m1,m2,m3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        // m3 belongs to no bin from the start; in the re-index m2 leaves bin a.
        CKestrix::int64 id = 0;
        ASSERT_TRUE(db->AddMob("m3", 7, "Loose", 1, id));
        // For the new-bin case the first pass goes to bin b, so that bin a is still unknown when
        // the next line indexes it.
        ASSERT_TRUE(IndexBin(*db, c.knownBin ? "Bins/a.avb" : "Bins/b.avb", 1, {Master("m1"), Master("m2")}));
        ASSERT_TRUE(IndexBin(*db, "Bins/a.avb", 2, {Master("m1")}, c.status, false));
        EXPECT_EQ(Rows(QStringLiteral("SELECT smpteid FROM mob ORDER BY smpteid")), c.mobsLeft);
    }
}

TEST_F(BinPass, CallsWithoutAPassLeaveTheErrorAlone) {
    CKestrix::int64 id = 0;
    ASSERT_TRUE(db->AddBinColumn(false, "Name", id));
    // Adding the same column twice records error 19 on purpose; the calls below must leave it in
    // place.
    ASSERT_FALSE(db->AddBinColumn(false, "Name", id));
    ASSERT_EQ(db->GetLastError(nullptr), 19);
    EXPECT_FALSE(db->EndIndexingBin(CKestrix::Completed));
    EXPECT_FALSE(db->SetScriptText("text"));
    EXPECT_EQ(db->GetLastError(nullptr), 19);
    // Unlike the two calls above, ending a mob when none is open counts as success.
    EXPECT_TRUE(db->EndAddMob());
    EXPECT_EQ(db->GetLastError(nullptr), 19);
    EXPECT_EQ(Rows(QStringLiteral("SELECT count(*) FROM script")), "0");
}

TEST_F(BinPass, MobLeftOpenOutlivesThePass) {
    ASSERT_TRUE(db->BeginIndexingBin("Bins/a.avb", CKestrix::Bin, 1, false));
    ASSERT_TRUE(db->BeginAddMob("m1", 7, "Clip", 100));
    // Ending the pass does not end the mob, so the two states are independent.
    ASSERT_TRUE(db->EndIndexingBin(CKestrix::Completed));
    EXPECT_FALSE(db->IsIndexingBin());
    EXPECT_TRUE(db->IsAddingMob());
    ASSERT_TRUE(db->BeginIndexingBin("Bins/b.avb", CKestrix::Bin, 1, false));
    // The forgotten mob blocks the next one even in a later pass, until EndAddMob() is called.
    EXPECT_EQ(ThrownText<std::runtime_error>([&] { db->BeginAddMob("m2", 7, "Clip", 100); }),
              "CKestrix::BeginAddMob: Already indexing a mob!");
    db->EndAddMob();
    EXPECT_TRUE(db->BeginAddMob("m2", 7, "Clip", 100));
}

// Each case brings a fresh object into some state with setUp and then makes one wrong call. The
// table also fixes the order of the checks: AddMobRef() looks for the pass before the ids, and at
// fromMobid before toMobid.
TEST_F(BinPass, MisuseThrowsBeforeAnyWork) {
    struct Case {
        const char* name;
        std::function<void(CKestrix&)> setUp;
        std::function<void(CKestrix&)> call;
        const char* message;
    } cases[] = {
        {"second BeginIndexingBin", [](CKestrix& db) { db.BeginIndexingBin("Bins/a.avb", CKestrix::Bin, 1, false); },
         [](CKestrix& db) { db.BeginIndexingBin("Bins/b.avb", CKestrix::Bin, 1, false); },
         "CKestrix::BeginIndexingBin: Already indexing a bin!"},
        {"BeginAddMob without pass", [](CKestrix&) {}, [](CKestrix& db) { db.BeginAddMob("m1", 7, "Clip", 1); },
         "CKestrix::BeginAddMob: BeginIndexingBin must be called successfully first!"},
        {"BeginAddMob with a mob open",
         [](CKestrix& db) {
             db.BeginIndexingBin("Bins/a.avb", CKestrix::Bin, 1, false);
             db.BeginAddMob("m1", 7, "Clip", 1);
         },
         [](CKestrix& db) { db.BeginAddMob("m2", 7, "Clip", 1); }, "CKestrix::BeginAddMob: Already indexing a mob!"},
        {"BeginAddMob with a mob entry open",
         [](CKestrix& db) {
             // A finished pass first puts m9 into the catalogue, so that there is a mob whose own
             // index entry can be opened.
             IndexBin(db, "Bins/z.avb", 1, {Master("m9")});
             db.BeginIndexingMob("m9", false);
             db.BeginIndexingBin("Bins/a.avb", CKestrix::Bin, 1, false);
         },
         [](CKestrix& db) { db.BeginAddMob("m2", 7, "Clip", 1); }, "CKestrix::BeginAddMob: Already indexing a mob!"},
        {"system column without mob", [](CKestrix& db) { db.BeginIndexingBin("Bins/a.avb", CKestrix::Bin, 1, false); },
         [](CKestrix& db) { db.AddMobSystemColumn("Name", "x"); },
         "CKestrix::AddMobColumn: BeginAddMob must be called successfully first!"},
        {"custom column without mob", [](CKestrix&) {}, [](CKestrix& db) { db.AddMobCustomColumn("Name", "x"); },
         "CKestrix::AddMobColumn: BeginAddMob must be called successfully first!"},
        {"reference without pass", [](CKestrix&) {}, [](CKestrix& db) { db.AddMobRef(0, 0, 1, 1); },
         "CKestrix::AddMobRef: BeginIndexingBin must be called successfully first!"},
        {"reference from 0", [](CKestrix& db) { db.BeginIndexingBin("Bins/a.avb", CKestrix::Bin, 1, false); },
         [](CKestrix& db) { db.AddMobRef(0, 0, 1, 1); }, "CKestrix::AddMobRef: fromMobid is not valid!"},
        {"reference from -1", [](CKestrix& db) { db.BeginIndexingBin("Bins/a.avb", CKestrix::Bin, 1, false); },
         [](CKestrix& db) { db.AddMobRef(-1, 1, 1, 1); }, "CKestrix::AddMobRef: fromMobid is not valid!"},
        {"reference to 0", [](CKestrix& db) { db.BeginIndexingBin("Bins/a.avb", CKestrix::Bin, 1, false); },
         [](CKestrix& db) { db.AddMobRef(1, 0, 1, 1); }, "CKestrix::AddMobRef: toMobid is not valid!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        c.setUp(*db);
        // The setups leave different states behind, so the flags are compared with their values
        // before the call and not with fixed ones.
        const bool indexing = db->IsIndexingBin();
        const bool adding = db->IsAddingMob();
        const std::string before = Snapshot(*db);
        EXPECT_EQ(ThrownText<std::runtime_error>([&] { c.call(*db); }), c.message);
        EXPECT_EQ(Snapshot(*db), before);
        EXPECT_EQ(db->IsIndexingBin(), indexing);
        EXPECT_EQ(db->IsAddingMob(), adding);
    }
}

TEST(BinPassMisuse, NoPassNeedsNoSchema) {
    CKestrix db(":memory:", CKestrix::DefaultFileSystem);
    // There are no tables here, so these exceptions must come from checks made before any SQL
    // runs.
    EXPECT_THROW(db.BeginAddMob("m1", 7, "Clip", 1), std::runtime_error);
    EXPECT_THROW(db.AddMobRef(1, 1, 1, 1), std::runtime_error);
    EXPECT_THROW(db.AddMobSystemColumn("Name", "x"), std::runtime_error);
    // The refused calls must not have created any table either.
    EXPECT_EQ(Query(db, QStringLiteral("SELECT count(*) FROM sqlite_master")), "0");
}

TEST_F(BinPass, ExceptionsOfTheCatalogueReachTheCaller) {
    // The messages name the inner method that refused the argument, because BeginIndexingBin() and
    // BeginAddMob() let its exception through unchanged.
    EXPECT_EQ(ThrownText<std::invalid_argument>([&] { db->BeginIndexingBin("", CKestrix::Bin, 1, false); }),
              "CKestrix::SetBinIndexer: name not initialized!");
    EXPECT_EQ(ThrownText<std::out_of_range>(
                  [&] { db->BeginIndexingBin("Bins/a.avb", static_cast<CKestrix::BinType>(2), 1, false); }),
              "CKestrix::AddBin: type is invalid!");
    // An exception on the way in leaves no open pass, so the next BeginIndexingBin() is allowed.
    EXPECT_FALSE(db->IsIndexingBin());
    ASSERT_TRUE(db->BeginIndexingBin("Bins/a.avb", CKestrix::Bin, 1, false));
    EXPECT_EQ(ThrownText<std::invalid_argument>([&] { db->BeginAddMob("", 7, "Clip", 1); }),
              "CKestrix::FindMob: smpteid not initialized!");
    EXPECT_FALSE(db->IsAddingMob());
}

// Statements that fail through a trigger that refuses the change.
class BinPassFailure : public BinPass {
protected:
    // The event is pasted in as SQL, such as "INSERT ON bin". RAISE(ABORT) undoes the statement
    // and reports error 19 with the text "refused". The trigger name is fixed, so Allow() must run
    // before a second Refuse() on the same database.
    void Refuse(const char* event) {
        ASSERT_EQ(Rows(QStringLiteral("CREATE TRIGGER refuse BEFORE %1 BEGIN SELECT RAISE(ABORT, 'refused'); END")
                           .arg(QLatin1String(event))),
                  "");
    }
    void Allow() { ASSERT_EQ(Rows(QStringLiteral("DROP TRIGGER refuse")), ""); }
};

// Once the bin row is stored, a failure while writing its entry returns false but leaves the pass
// open. The caller must still end it before starting another.
TEST_F(BinPassFailure, FailedLogEntryLeavesThePassHalfOpen) {
    struct Case {
        const char* name;
        bool knownBin;
        const char* event;
        const char* entriesAfterEnd;  // id|status of every binindexer row
    } cases[] = {
        {"entry insert fails", false, "INSERT ON binindexer", ""},
        {"entry link fails", false, "UPDATE OF binindexerid ON bin", "1|6"},
        {"entry reuse fails", true, "UPDATE ON binindexer", "1|4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh(c.knownBin);
        Refuse(c.event);
        EXPECT_FALSE(db->BeginIndexingBin("Bins/a.avb", CKestrix::Bin, 2, false));
        std::string error;
        EXPECT_EQ(db->GetLastError(&error), 19);
        EXPECT_NE(error.find("refused"), std::string::npos) << error;
        // False from BeginIndexingBin() can thus mean up to date, failed, or failed with the pass
        // open; GetLastError() and IsIndexingBin() tell them apart.
        EXPECT_TRUE(db->IsIndexingBin());
        EXPECT_EQ(ThrownText<std::runtime_error>([&] { db->BeginIndexingBin("Bins/a.avb", CKestrix::Bin, 2, false); }),
                  "CKestrix::BeginIndexingBin: Already indexing a bin!");
        Allow();
        // Closing writes a status only into an entry the pass holds.
        EXPECT_TRUE(db->EndIndexingBin(CKestrix::Failed));
        EXPECT_FALSE(db->IsIndexingBin());
        // After a failed insert there is no entry. After a failed link the pass holds entry 1 and
        // marks it 6, Failed. After a failed reuse it holds none, and the old 4 stays.
        EXPECT_EQ(Rows(QStringLiteral("SELECT id, statusid FROM binindexer")), c.entriesAfterEnd);
        // Forced, because the failed attempt used the same time 2 and the retry might otherwise be
        // skipped as up to date.
        ASSERT_TRUE(db->BeginIndexingBin("Bins/a.avb", CKestrix::Bin, 2, true));
        EXPECT_TRUE(db->EndIndexingBin(CKestrix::Completed));
        EXPECT_EQ(Rows(QStringLiteral("SELECT statusid FROM binindexer, bin WHERE binindexer.id = binindexerid")), "4");
    }
}

// Storing the bin and clearing its old memberships come before the pass opens, so a failure there
// needs no EndIndexingBin(), which then returns false. The delete case needs the known bin, since
// the trigger fires only for a row that exists.
TEST_F(BinPassFailure, FailuresBeforeThePassOpensLeaveNoPass) {
    struct Case {
        const char* name;
        bool knownBin;
        const char* event;
    } cases[] = {
        {"bin insert fails", false, "INSERT ON bin"},
        {"bin update fails", true, "UPDATE OF modified ON bin"},
        {"membership delete fails", true, "DELETE ON binmob"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh(c.knownBin);
        Refuse(c.event);
        EXPECT_FALSE(db->BeginIndexingBin("Bins/a.avb", CKestrix::Bin, 2, false));
        EXPECT_EQ(db->GetLastError(nullptr), 19);
        EXPECT_FALSE(db->IsIndexingBin());
        EXPECT_FALSE(db->EndIndexingBin(CKestrix::Completed));
    }
}

TEST_F(BinPassFailure, FailedEndKeepsThePassOpenForARetry) {
    ASSERT_TRUE(db->BeginIndexingBin("Bins/a.avb", CKestrix::Bin, 1, false));
    // The status is written by an UPDATE when the pass ends, so the trigger is set up only now,
    // with the pass already open.
    Refuse("UPDATE OF statusid ON binindexer");
    EXPECT_FALSE(db->EndIndexingBin(CKestrix::Completed));
    EXPECT_EQ(db->GetLastError(nullptr), 19);
    EXPECT_TRUE(db->IsIndexingBin());
    Allow();
    // The same call can simply be repeated; it then writes status 4 and the stop time.
    EXPECT_TRUE(db->EndIndexingBin(CKestrix::Completed));
    EXPECT_EQ(Rows(QStringLiteral("SELECT statusid, stoptime IS NOT NULL FROM binindexer")), "4|1");
}

TEST_F(BinPassFailure, FailedMobStepsKeepTheStateAndReportTheError) {
    ASSERT_TRUE(db->BeginIndexingBin("Bins/a.avb", CKestrix::Bin, 1, false));
    Refuse("INSERT ON binmob");
    EXPECT_FALSE(db->BeginAddMob("m1", 7, "Clip", 1));
    EXPECT_EQ(db->GetLastError(nullptr), 19);
    // The mob counts as open only once its membership is stored, so after this failure
    // BeginAddMob() can be repeated at once.
    EXPECT_FALSE(db->IsAddingMob());
    Allow();
    ASSERT_TRUE(db->BeginAddMob("m1", 7, "Clip", 1));
    Refuse("INSERT ON columndata");
    EXPECT_FALSE(db->AddMobSystemColumn("Name", "x"));
    EXPECT_EQ(db->GetLastError(nullptr), 19);
    EXPECT_TRUE(db->IsAddingMob());
    Allow();
    // The retry is no second value for the column, because the refused insert left nothing behind.
    EXPECT_TRUE(db->AddMobSystemColumn("Name", "x"));
}

}  // namespace
