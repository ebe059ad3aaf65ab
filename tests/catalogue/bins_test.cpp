/*
 * Exercises how CKestrix stores, finds, lists and deletes bins, and checks the rows behind the
 * calls with plain SQL, so that a wrong write can't be masked by an equally wrong read. The
 * fixture gives each BinsTest case its own project database with the schema in place; ids
 * therefore start at 1 and several tests rely on that. A host has to be set before a bin with an
 * absolute name is added, and that host later decides which bins the listing calls show. The error
 * code is shared state too: some calls reset it and others leave the code of an earlier call, so
 * its checks depend on the order of calls.
 */
#include "catalogue/catalogue_fixture.h"

#include <QFile>

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

using kestrix_test::CatalogueTest;
using kestrix_test::StatementLog;
using kestrix_test::Thrown;

namespace {

class BinsTest : public CatalogueTest {
protected:
    // ASSERT macros need a function that returns void, so a failed add is only recorded here and
    // the test goes on with the id that AddBin left.
    CKestrix::int64 Add(const std::string& name, CKestrix::BinType type = CKestrix::Bin, unsigned long modified = 0) {
        CKestrix::int64 id = 0;
        EXPECT_TRUE(db->AddBin(name, type, modified, id)) << name;
        return id;
    }
    // The id comes back as text, and a bin without a host reads as "NULL".
    std::string HostIdOf(CKestrix::int64 binId) {
        return Sql(QStringLiteral("SELECT hostid FROM bin WHERE id = %1").arg(binId));
    }
    // A unique-constraint failure, to see whether a later call keeps it.
    void RecordConstraintError() {
        CKestrix::int64 id = 0;
        // The result is ignored on purpose: on a second use within one test "taken" is already
        // there, and both calls fail with the same error. The row stays behind and counts in later
        // totals.
        db->AddBin("taken", CKestrix::Bin, 0, id);
        db->AddBin("taken", CKestrix::Bin, 0, id);
        // 19 is SQLite's primary result code for a constraint violation.
        ASSERT_EQ(db->GetLastError(nullptr), 19);
    }
};

// A name counts as absolute if it starts with a slash or backslash, or with an ASCII letter
// followed directly by a colon. "d:x.bin" and "Z:" qualify although no separator follows, while
// "x/D:y.bin" doesn't, because its colon isn't the second character.
TEST_F(BinsTest, AbsoluteNamesNeedAHostAndCarryIt) {
    // The same text rule on every platform: the file is shared by hosts of
    // different systems.
    const struct {
        const char* name;
        bool absolute;
    } cases[] = {
        {"Bins/Clips.bin", false},
        {"clip.bin", false},
        {"./up/x.bin", false},
        {"x/D:y.bin", false},
        {"D", false},
        {"1:x.bin", false},
        {"_:x.bin", false},
        {":x.bin", false},
        {"\xC3\xA9:x.bin", false},  // a non-ASCII letter before the colon
        {"/Volumes/Media/x.bin", true},
        {"\\x.bin", true},
        {"\\\\server\\share\\x.bin", true},
        {"D:/Media/x.bin", true},
        {"d:x.bin", true},
        {"Z:", true},
    };
    // This pass runs before any host is set, so absolute names must be refused and relative ones
    // stored without a host.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CKestrix::int64 id = 0;
        if (c.absolute) {
            EXPECT_EQ(Thrown([&] { db->AddBin(c.name, CKestrix::Bin, 0, id); }),
                      "invalid_argument: CKestrix::AddBin: m_hostId invalid for absolute bin path");
            // The count shows that the exception came before the insert and left no row.
            EXPECT_EQ(Sql(QStringLiteral("SELECT count(*) FROM bin WHERE name = '%1'").arg(QString::fromUtf8(c.name))),
                      "0");
        } else {
            ASSERT_TRUE(db->AddBin(c.name, CKestrix::Bin, 0, id));
            EXPECT_EQ(HostIdOf(id), "NULL");
        }
    }

    CKestrix::int64 hostId = 0;
    ASSERT_TRUE(db->SetHost("workstation", hostId));
    // Relative names are skipped because the first pass has stored them already, and adding them
    // again would break the uniqueness of names.
    for (const auto& c : cases) {
        if (!c.absolute) continue;
        SCOPED_TRACE(c.name);
        const CKestrix::int64 id = Add(c.name);
        EXPECT_EQ(HostIdOf(id), std::to_string(hostId));
    }
}

// The type is checked before the host: "/abs.bin" with type 2 reports the type, and only with a
// valid type does the absent host come up.
TEST_F(BinsTest, AddBinRefusesBadArgumentsAndLeavesEverythingAlone) {
    const struct {
        const char* name;
        // Held as int so that the table can carry values outside the enum; the call casts them.
        int type;
        const char* thrown;
    } cases[] = {
        {"", CKestrix::Bin, "invalid_argument: CKestrix::AddBin: name == NULL!"},
        {"", 2, "invalid_argument: CKestrix::AddBin: name == NULL!"},
        {"a.bin", 2, "out_of_range: CKestrix::AddBin: type is invalid!"},
        {"a.bin", -1, "out_of_range: CKestrix::AddBin: type is invalid!"},
        {"/abs.bin", 2, "out_of_range: CKestrix::AddBin: type is invalid!"},
        {"/abs.bin", CKestrix::Script, "invalid_argument: CKestrix::AddBin: m_hostId invalid for absolute bin path"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " type " + std::to_string(c.type));
        // 42 is a marker: it must survive, since a refused call doesn't write its output id.
        CKestrix::int64 id = 42;
        EXPECT_EQ(Thrown([&] { db->AddBin(c.name, static_cast<CKestrix::BinType>(c.type), 0, id); }), c.thrown);
        EXPECT_EQ(id, 42);
        EXPECT_EQ(Sql(QStringLiteral("SELECT count(*) FROM bin")), "0");
    }
}

TEST_F(BinsTest, AddBinOfAPresentNameFailsWithTheConstraintError) {
    const CKestrix::int64 first = Add("Bins/a.bin");
    CKestrix::int64 id = 42;
    EXPECT_FALSE(db->AddBin("Bins/a.bin", CKestrix::Script, 7, id));
    // Unlike a refused argument, a failed insert does write the id and sets it to 0.
    EXPECT_EQ(id, 0);
    std::string text;
    EXPECT_EQ(db->GetLastError(&text), 19);
    EXPECT_NE(text.find("UNIQUE"), std::string::npos) << text;
    // The row still has type 0 and time 0, not the 1 and 7 of the second call, so a duplicate add
    // neither replaces nor updates the bin.
    EXPECT_EQ(Sql(QStringLiteral("SELECT id, type, modified FROM bin")), std::to_string(first) + "|0|0");
    // Names compare exactly: another case is another bin.
    EXPECT_NE(Add("bins/A.bin"), 0);
}

TEST_F(BinsTest, FindBinReportsTheBinAndTheStatusOfItsLogEntry) {
    // These start values differ from what a lookup without a result would write, which makes a
    // reset distinguishable from an untouched output.
    CKestrix::int64 id = 9;
    CKestrix::BinType type = CKestrix::Script;
    unsigned long modified = 77;
    CKestrix::int64 binIndexerId = 9;
    CKestrix::IndexerStatus status = CKestrix::Failed;
    EXPECT_EQ(Thrown([&] { db->FindBin("", id, type, modified, binIndexerId, status); }),
              "invalid_argument: CKestrix::SetBinIndexer: name not initialized!");

    // Missing: the ids and status are reset, type and modified are not.
    EXPECT_FALSE(db->FindBin("Bins/missing.bin", id, type, modified, binIndexerId, status));
    // A bin that isn't found gives false without an error; callers need the error code to tell
    // this from a failed query.
    EXPECT_EQ(db->GetLastError(nullptr), 0);
    EXPECT_EQ(id, 0);
    EXPECT_EQ(binIndexerId, 0);
    EXPECT_EQ(status, CKestrix::NoStatus);
    EXPECT_EQ(type, CKestrix::Script);
    EXPECT_EQ(modified, 77u);

    // A bin that has no log entry is still found, with link 0 and NoStatus.
    const CKestrix::int64 never = Add("Bins/never.bin", CKestrix::Bin, 1000);
    ASSERT_TRUE(db->FindBin("Bins/never.bin", id, type, modified, binIndexerId, status));
    EXPECT_EQ(id, never);
    EXPECT_EQ(type, CKestrix::Bin);
    EXPECT_EQ(modified, 1000u);
    EXPECT_EQ(binIndexerId, 0);
    EXPECT_EQ(status, CKestrix::NoStatus);

    const CKestrix::int64 indexed = Add("Bins/indexed.bin", CKestrix::Script, 2000);
    // Host, indexer and log entry are inserted in the order of their references, because foreign
    // keys are enforced here. Both parent rows are the first in their tables, hence the literal id
    // 1.
    ASSERT_EQ(Sql(QStringLiteral("INSERT INTO host(name) VALUES('h')")), "");
    ASSERT_EQ(Sql(QStringLiteral("INSERT INTO indexer(name, hostid) VALUES('i', 1)")), "");
    ASSERT_EQ(Sql(QStringLiteral("INSERT INTO binindexer(binid, indexerid, binmodified, starttime, statusid) "
                                 "VALUES(%1, 1, 2000, datetime('now'), 4)")
                      .arg(indexed)),
              "");
    const std::string entry = Sql(QStringLiteral("SELECT max(id) FROM binindexer"));
    // The log entry names its bin, but FindBin goes by the link in the opposite direction, from
    // the bin to the entry, so that has to be set as well.
    ASSERT_EQ(Sql(QStringLiteral("UPDATE bin SET binindexerid = %1 WHERE id = %2")
                      .arg(QString::fromStdString(entry))
                      .arg(indexed)),
              "");
    ASSERT_TRUE(db->FindBin("Bins/indexed.bin", id, type, modified, binIndexerId, status));
    EXPECT_EQ(id, indexed);
    EXPECT_EQ(type, CKestrix::Script);
    EXPECT_EQ(std::to_string(binIndexerId), entry);
    // The status id 4 written above reads back as Completed.
    EXPECT_EQ(status, CKestrix::Completed);

    // A link to a log entry that is gone: the link is reported, no status.
    ASSERT_TRUE(db->EnableForeignKeys(false));
    ASSERT_EQ(Sql(QStringLiteral("UPDATE bin SET binindexerid = 999 WHERE id = %1").arg(indexed)), "");
    ASSERT_TRUE(db->FindBin("Bins/indexed.bin", id, type, modified, binIndexerId, status));
    EXPECT_EQ(binIndexerId, 999);
    // The bin's real log entry still exists, yet its status isn't reported: the status is looked
    // up through the link, not by searching for entries of the bin.
    EXPECT_EQ(status, CKestrix::NoStatus);
}

// Times are unsigned 32-bit values kept in the column as signed ones. From 2147483648 on, the
// stored number is the value minus 4294967296: 2147483648 becomes -2147483648 and 4294967295
// becomes -1. Reading has to undo this.
TEST_F(BinsTest, ModificationTimesRoundTripThroughTheirSignedStorage) {
    const struct {
        unsigned long modified;
        const char* stored;
    } cases[] = {
        {0ul, "0"}, {1ul, "1"}, {2147483647ul, "2147483647"}, {2147483648ul, "-2147483648"}, {4294967295ul, "-1"},
    };
    // Collects what was added, so that the two bulk readers below can be held against the same
    // values as FindBin.
    std::map<std::string, unsigned long> expected;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.modified);
        const std::string name = "Bins/" + std::to_string(c.modified) + ".bin";
        const CKestrix::int64 id = Add(name, CKestrix::Bin, c.modified);
        EXPECT_EQ(Sql(QStringLiteral("SELECT modified FROM bin WHERE id = %1").arg(id)), c.stored);
        CKestrix::int64 foundId = 0, binIndexerId = 0;
        CKestrix::BinType type = CKestrix::Bin;
        unsigned long modified = 0;
        CKestrix::IndexerStatus status = CKestrix::NoStatus;
        ASSERT_TRUE(db->FindBin(name, foundId, type, modified, binIndexerId, status));
        EXPECT_EQ(modified, c.modified);
        expected[name] = c.modified;
    }
    std::map<std::string, unsigned long> all;
    ASSERT_TRUE(db->GetAllBins(all));
    EXPECT_EQ(all, expected);

    std::map<std::string, CKestrix::BinData> loaded;
    // The lambda captures nothing and so converts to a plain function pointer, as MakeKey does
    // elsewhere. The third argument is the caller's context, which isn't needed here.
    ASSERT_TRUE(db->LoadBinDataMap(
        [](CKestrix::BinData& bin, std::string& key, void*) {
            key = bin.name;
            return true;
        },
        nullptr, loaded));
    // Reduced to name and time, the loaded bins compare directly with the expected map.
    std::map<std::string, unsigned long> loadedTimes;
    for (const auto& entry : loaded) loadedTimes[entry.first] = entry.second.modified;
    EXPECT_EQ(loadedTimes, expected);

    // UpdateBin stores the same form.
    const CKestrix::int64 id = Add("Bins/updated.bin");
    ASSERT_TRUE(db->UpdateBin(id, "Bins/updated.bin", CKestrix::Bin, 4294967295ul));
    EXPECT_EQ(Sql(QStringLiteral("SELECT modified FROM bin WHERE id = %1").arg(id)), "-1");
}

// The id is checked first, then the name, then the type; the entries with several bad arguments
// pin down that order.
TEST_F(BinsTest, UpdateBinRefusesBadArgumentsAndLeavesTheRowAlone) {
    const CKestrix::int64 id = Add("Bins/a.bin", CKestrix::Bin, 5);
    const struct {
        CKestrix::int64 binid;
        const char* name;
        int type;
        const char* thrown;
    } cases[] = {
        {0, "Bins/b.bin", CKestrix::Bin, "out_of_range: CKestrix::UpdateBin: binid is invalid!"},
        {-1, "Bins/b.bin", CKestrix::Bin, "out_of_range: CKestrix::UpdateBin: binid is invalid!"},
        {0, "", 2, "out_of_range: CKestrix::UpdateBin: binid is invalid!"},
        {id, "", CKestrix::Bin, "invalid_argument: CKestrix::UpdateBin: name not initialized!"},
        {id, "", 2, "invalid_argument: CKestrix::UpdateBin: name not initialized!"},
        {id, "Bins/b.bin", 2, "out_of_range: CKestrix::UpdateBin: type is invalid!"},
        {id, "Bins/b.bin", -1, "out_of_range: CKestrix::UpdateBin: type is invalid!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.binid) + " '" + c.name + "' " + std::to_string(c.type));
        EXPECT_EQ(Thrown([&] { db->UpdateBin(c.binid, c.name, static_cast<CKestrix::BinType>(c.type), 9); }), c.thrown);
        // Name, type and time are compared after each refusal, so even a partial update, such as
        // the new time 9, would show.
        EXPECT_EQ(Sql(QStringLiteral("SELECT name, type, modified FROM bin")), "Bins/a.bin|0|5");
    }
}

TEST_F(BinsTest, UpdateBinChangesNameTypeAndTimeButNotTheHost) {
    CKestrix::int64 hostId = 0;
    ASSERT_TRUE(db->SetHost("workstation", hostId));
    // The absolute name ties this bin to the workstation's host id, which the rename below must
    // leave in place.
    const CKestrix::int64 local = Add("/local/a.bin", CKestrix::Bin, 5);
    const CKestrix::int64 other = Add("Bins/b.bin");

    // The new name is relative, yet the bin keeps its host: UpdateBin doesn't work the host out
    // again from the name. As a result a relative name can belong to a host.
    ASSERT_TRUE(db->UpdateBin(local, "Bins/renamed.bin", CKestrix::Script, 6));
    EXPECT_EQ(Sql(QStringLiteral("SELECT name, type, modified, hostid FROM bin WHERE id = %1").arg(local)),
              "Bins/renamed.bin|1|6|" + std::to_string(hostId));

    // No such row: nothing changes, and that is no error.
    ASSERT_TRUE(db->UpdateBin(local + other + 10, "Bins/ghost.bin", CKestrix::Bin, 1));
    EXPECT_EQ(db->GetLastError(nullptr), 0);
    EXPECT_EQ(Sql(QStringLiteral("SELECT count(*) FROM bin")), "2");

    // Renaming onto a name in use breaks its uniqueness; the call fails and the row keeps its old
    // name.
    EXPECT_FALSE(db->UpdateBin(other, "Bins/renamed.bin", CKestrix::Bin, 1));
    EXPECT_EQ(db->GetLastError(nullptr), 19);
    EXPECT_EQ(Sql(QStringLiteral("SELECT name FROM bin WHERE id = %1").arg(other)), "Bins/b.bin");
}

TEST_F(BinsTest, DeletingNothingIsNoError) {
    RecordConstraintError();
    // An empty list runs nothing and keeps the error of the call before.
    EXPECT_FALSE(db->DeleteBins({}));
    EXPECT_EQ(db->GetLastError(nullptr), 19);

    Add("Bins/a.bin");
    // The statement runs but matches no row: the result is false, yet the error is reset to 0.
    // That separates it from the empty list above, which leaves the old error standing.
    EXPECT_FALSE(db->DeleteBin(1000));
    EXPECT_EQ(db->GetLastError(nullptr), 0);
    RecordConstraintError();
    EXPECT_FALSE(db->DeleteBins({1000, 1001}));
    EXPECT_EQ(db->GetLastError(nullptr), 0);
    // The two rows are "taken", left by RecordConstraintError, and "Bins/a.bin".
    EXPECT_EQ(Sql(QStringLiteral("SELECT count(*) FROM bin")), "2");
}

TEST_F(BinsTest, DeleteBinsRemovesEveryIdInOneStatement) {
    // The fresh table hands out ids 1 to 9 in order, which lets the lists below use literal
    // numbers.
    for (int i = 1; i <= 9; ++i) ASSERT_EQ(Add("Bins/" + std::to_string(i) + ".bin"), i);
    {
        StatementLog log(*db);
        // Without this check a log that couldn't attach would look like a delete that ran no
        // statement.
        ASSERT_TRUE(log.attached());
        ASSERT_TRUE(db->DeleteBins({5, 7, 9}));
        // The space at the end of the prefix keeps out tables whose names merely begin with "bin",
        // such as binmob. Comparing the whole vector also proves that one statement did the work.
        EXPECT_EQ(log.startingWith("DELETE FROM bin "),
                  std::vector<std::string>{"DELETE FROM bin WHERE id IN (5,7,9)"});
    }
    EXPECT_EQ(Sql(QStringLiteral("SELECT id FROM bin ORDER BY id")), "1,2,3,4,6,8");
    {
        // Duplicates and ids without row are written as they come.
        StatementLog log(*db);
        // Only id 2 has a row. Removing that one is enough for success, although the list holds
        // three numbers.
        ASSERT_TRUE(db->DeleteBins({-1, 2, 2}));
        EXPECT_EQ(log.startingWith("DELETE FROM bin "),
                  std::vector<std::string>{"DELETE FROM bin WHERE id IN (-1,2,2)"});
    }
    EXPECT_EQ(Sql(QStringLiteral("SELECT id FROM bin ORDER BY id")), "1,3,4,6,8");
    ASSERT_TRUE(db->DeleteBin(3));
    EXPECT_EQ(Sql(QStringLiteral("SELECT id FROM bin ORDER BY id")), "1,4,6,8");
}

// Bin one holds mobs a and b, bin two holds b and c. Deleting one must take a with it, as no other
// bin holds it, and leave b and c with their data. SQLite runs foreign-key actions only while
// enforcement is on, so the case is repeated on an indexer connection, where it is off, and must
// end with the same rows.
TEST(BinDeletion, RemovesWhatHangsOnTheBinAndTheMobsNoBinHolds) {
    const struct {
        const char* connection;
        bool indexer;
        const char* foreignKeysAfter;
    } cases[] = {
        {"plain connection", false, "1"},
        {"indexer connection (foreign keys off)", true, "0"},
    };
    for (const auto& setup : cases) {
        SCOPED_TRACE(setup.connection);
        kestrix_test::TempProject project;
        CKestrix db(project.path(), CKestrix::DefaultFileSystem);
        ASSERT_TRUE(db.InitializeSchema());
        auto sql = [&db](const QString& statement) { return kestrix_test::Query(db, statement); };
        if (setup.indexer) {
            // SetIndexer creates the host and indexer rows itself and turns enforcement off; the
            // other branch inserts the same rows by hand to keep it on.
            ASSERT_TRUE(db.SetIndexer("hostA/indexer"));
            ASSERT_EQ(sql(QStringLiteral("PRAGMA foreign_keys")), "0");
        } else {
            ASSERT_EQ(sql(QStringLiteral("INSERT INTO host(name) VALUES('hostA')")), "");
            ASSERT_EQ(sql(QStringLiteral("INSERT INTO indexer(name, hostid) VALUES('indexer', 1)")), "");
        }
        // Either branch leaves exactly one indexer row, so this query yields a single id.
        const QString indexer = QString::fromStdString(sql(QStringLiteral("SELECT id FROM indexer")));

        CKestrix::int64 one = 0, two = 0, a = 0, b = 0, c = 0, column = 0;
        ASSERT_TRUE(db.AddBin("Bins/one.bin", CKestrix::Script, 1, one));
        ASSERT_TRUE(db.AddBin("Bins/two.bin", CKestrix::Bin, 2, two));
        ASSERT_TRUE(db.AddScript(one, "the script of bin one"));
        // a only in one, b in both, c only in two.
        ASSERT_TRUE(db.AddMob("smpte-a", 7, "A", 1, a));
        ASSERT_TRUE(db.AddMob("smpte-b", 7, "B", 1, b));
        ASSERT_TRUE(db.AddMob("smpte-c", 7, "C", 1, c));
        ASSERT_TRUE(db.AddBinColumn(false, "Name", column));
        // Each pair is a bin and a mob; b appears twice because both bins share it.
        const CKestrix::int64 memberships[][2] = {{one, a}, {one, b}, {two, b}, {two, c}};
        for (const auto& m : memberships) {
            ASSERT_EQ(sql(QStringLiteral("INSERT INTO binmob(binid, mobid, name, modified) VALUES(%1, %2, 'm', 0)")
                              .arg(m[0])
                              .arg(m[1])),
                      "");
            // last_insert_rowid() refers to the binmob row just inserted, so no other insert may
            // come between the two statements.
            ASSERT_EQ(sql(QStringLiteral("INSERT INTO columndata(binmobid, bincolumnid, value) "
                                         "VALUES(last_insert_rowid(), %1, 'v')")
                              .arg(column)),
                      "");
        }
        for (CKestrix::int64 bin : {one, two})
            ASSERT_EQ(sql(QStringLiteral("INSERT INTO binindexer(binid, indexerid, binmodified, starttime, stoptime, "
                                         "statusid) VALUES(%1, %2, 0, datetime('now'), datetime('now'), 4)")
                              .arg(bin)
                              .arg(indexer)),
                      "");
        // References in both directions of a, and one that stays.
        const CKestrix::int64 refs[][2] = {{a, b}, {c, a}, {b, c}};
        for (const auto& r : refs)
            ASSERT_EQ(sql(QStringLiteral("INSERT INTO mobref(mobid, refmobid, offsetinsecs, durationinsecs) "
                                         "VALUES(%1, %2, 0, 10)")
                              .arg(r[0])
                              .arg(r[1])),
                      "");
        // Real files are written because the deletion has to reach the disk too. The database
        // keeps their paths relative to PhoneticData, as "a/A.pat".
        const QString patA = project.writeFile(QStringLiteral("PhoneticData/a/A.pat"));
        const QString patB = project.writeFile(QStringLiteral("PhoneticData/b/B.pat"));
        const struct {
            CKestrix::int64 mob;
            const char* pat;
        } entries[] = {{a, "a/A.pat"}, {b, "b/B.pat"}};
        for (const auto& e : entries) {
            ASSERT_EQ(sql(QStringLiteral("INSERT INTO mobindexer(mobid, indexerid, mobmodified, starttime, stoptime, "
                                         "patfile, statusid) VALUES(%1, %2, 1, '2024-01-01 10:00:00.000', "
                                         "'2024-01-01 10:01:00.000', '%3', 4)")
                              .arg(e.mob)
                              .arg(indexer)
                              .arg(QLatin1String(e.pat))),
                      "");
            // Completes the link from the mob to its log entry; it must follow the insert
            // directly, since it uses last_insert_rowid().
            ASSERT_EQ(sql(QStringLiteral("UPDATE mob SET mobindexerid = last_insert_rowid() WHERE id = %1").arg(e.mob)),
                      "");
        }

        ASSERT_TRUE(db.DeleteBin(one));
        EXPECT_EQ(db.GetLastError(nullptr), 0);

        const std::string bId = std::to_string(b), cId = std::to_string(c), twoId = std::to_string(two);
        EXPECT_EQ(sql(QStringLiteral("SELECT id FROM bin")), twoId);
        EXPECT_EQ(sql(QStringLiteral("SELECT binid, mobid FROM binmob ORDER BY id")),
                  twoId + "|" + bId + "," + twoId + "|" + cId);
        // Four memberships had one value each; the two that belonged to bin one are gone.
        EXPECT_EQ(sql(QStringLiteral("SELECT count(*) FROM columndata")), "2");
        EXPECT_EQ(sql(QStringLiteral("SELECT binid FROM binindexer")), twoId);
        EXPECT_EQ(sql(QStringLiteral("SELECT count(*) FROM script")), "0");
        EXPECT_EQ(sql(QStringLiteral("SELECT id FROM mob ORDER BY id")), bId + "," + cId);
        EXPECT_EQ(sql(QStringLiteral("SELECT mobid, refmobid FROM mobref")), bId + "|" + cId);
        EXPECT_EQ(sql(QStringLiteral("SELECT mobid FROM mobindexer")), bId);
        // No clean-up entry is left waiting once the call has returned.
        EXPECT_EQ(sql(QStringLiteral("SELECT count(*) FROM patcleanup")), "0");
        // The file of the removed mob is gone from disk, while that of the shared mob b stays.
        EXPECT_FALSE(QFile::exists(patA));
        EXPECT_TRUE(QFile::exists(patB));
        // Whatever the deletion does with enforcement in between, the connection must end in the
        // mode it started in.
        EXPECT_EQ(sql(QStringLiteral("PRAGMA foreign_keys")), setup.foreignKeysAfter);
    }
}

// Visible bins are those without a host and those of the object's own host. GetAllBins adds them
// to the caller's map but doesn't overwrite a key that is already there.
TEST_F(BinsTest, GetAllBinsListsBinsWithoutHostAndOfThisHostKeepingPresentKeys) {
    CKestrix::int64 hostId = 0;
    ASSERT_TRUE(db->SetHost("hostA", hostId));
    Add("Bins/a.bin", CKestrix::Bin, 10);
    Add("/local/b.bin", CKestrix::Bin, 20);
    // Host B is added by SQL because SetHost would also make it the host of db.
    ASSERT_EQ(Sql(QStringLiteral("INSERT INTO host(name) VALUES('hostB')")), "");
    ASSERT_EQ(Sql(QStringLiteral("INSERT INTO bin(name, type, modified, hostid) "
                                 "SELECT '/other/c.bin', 0, 30, id FROM host WHERE name = 'hostB'")),
              "");

    // "Bins/a.bin" is stored with time 10 but preset to 99, and 99 must survive. "zzz" is no bin
    // at all and shows that the map isn't cleared.
    std::map<std::string, unsigned long> bins{{"Bins/a.bin", 99}, {"zzz", 1}};
    ASSERT_TRUE(db->GetAllBins(bins));
    EXPECT_EQ(bins, (std::map<std::string, unsigned long>{{"/local/b.bin", 20}, {"Bins/a.bin", 99}, {"zzz", 1}}));

    // Without a host only the bins without host are seen.
    CKestrix noHost(project.path(), CKestrix::DefaultFileSystem);
    std::map<std::string, unsigned long> visible;
    ASSERT_TRUE(noHost.GetAllBins(visible));
    EXPECT_EQ(visible, (std::map<std::string, unsigned long>{{"Bins/a.bin", 10}}));
}

// Unlike GetAllBins, this call leaves out bins without a host and overwrites a present key with
// the stored id.
TEST_F(BinsTest, GetHostBinsListsOnlyThisHostsBinsReplacingPresentIds) {
    CKestrix::int64 hostId = 0;
    ASSERT_TRUE(db->SetHost("hostA", hostId));
    Add("Bins/a.bin");
    const CKestrix::int64 local = Add("/local/b.bin");
    const CKestrix::int64 drive = Add("D:/c.bin");
    ASSERT_EQ(Sql(QStringLiteral("INSERT INTO host(name) VALUES('hostB')")), "");
    ASSERT_EQ(Sql(QStringLiteral("INSERT INTO bin(name, type, modified, hostid) "
                                 "SELECT '/other/c.bin', 0, 30, id FROM host WHERE name = 'hostB'")),
              "");

    // The 999 must give way to the real id, while the unrelated key stays.
    QMap<QString, CKestrix::int64> bins{{QStringLiteral("/local/b.bin"), 999}, {QStringLiteral("keep"), 5}};
    ASSERT_TRUE(db->GetHostBins(bins));
    const QMap<QString, CKestrix::int64> expected{
        {QStringLiteral("/local/b.bin"), local}, {QStringLiteral("D:/c.bin"), drive}, {QStringLiteral("keep"), 5}};
    EXPECT_EQ(bins, expected);

    CKestrix noHost(project.path(), CKestrix::DefaultFileSystem);
    QMap<QString, CKestrix::int64> none{{QStringLiteral("keep"), 5}};
    // An object without a host succeeds and adds nothing, so true doesn't mean that a bin was
    // found.
    ASSERT_TRUE(noHost.GetHostBins(none));
    EXPECT_EQ(none, (QMap<QString, CKestrix::int64>{{QStringLiteral("keep"), 5}}));
}

// The key function of the LoadBinDataMap tests: keys by name or by type,
// marks each bin it accepts and refuses the call numbered refuseCall.
struct KeyContext {
    bool byType = false;
    // Counted from 1. MakeKey raises calls before it compares, so 0 never matches and refuses
    // nothing.
    int refuseCall = 0;
    int calls = 0;
};

bool MakeKey(CKestrix::BinData& bin, std::string& key, void* context) {
    auto* keys = static_cast<KeyContext*>(context);
    if (++keys->calls == keys->refuseCall) return false;
    key = keys->byType ? std::to_string(bin.type) : bin.name;
    // The mark is set after the key has been taken, so keys stay bare. Finding "a!" in the map
    // proves that the bin is stored as the function left it.
    bin.name += "!";
    return true;
}

// The names run against the ids, d being 1 and a being 4, so id order can't be mistaken for name
// order.
TEST_F(BinsTest, LoadBinDataMapOffersEveryBinInIdOrder) {
    Add("d", CKestrix::Script);
    Add("c", CKestrix::Bin);
    Add("b", CKestrix::Script);
    Add("a", CKestrix::Bin);
    const struct {
        const char* what;
        bool byType;
        int refuseCall;
        bool result;
        const char* entries;  // key=id:name
    } cases[] = {
        {"every bin accepted", false, 0, true, "a=4:a! b=3:b! c=2:c! d=1:d!"},
        {"third refused", false, 3, false, "c=2:c! d=1:d!"},
        {"first refused", false, 1, false, ""},
        {"same key twice keeps the lower id", true, 0, true, "0=2:c! 1=1:d!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new context for each case, because calls keeps counting across loads.
        KeyContext context{c.byType, c.refuseCall};
        // The stale entry appears in no expected list: the map is emptied at the start, even if
        // the load is then refused.
        std::map<std::string, CKestrix::BinData> bins{{"stale", CKestrix::BinData{}}};
        EXPECT_EQ(db->LoadBinDataMap(&MakeKey, &context, bins), c.result);
        std::string entries;
        for (const auto& entry : bins) {
            if (!entries.empty()) entries += " ";
            entries += entry.first + "=" + std::to_string(entry.second.id) + ":" + entry.second.name;
        }
        EXPECT_EQ(entries, c.entries);
    }
}

TEST_F(BinsTest, LoadBinDataMapFillsEveryFieldForTheVisibleBins) {
    CKestrix::int64 hostId = 0;
    ASSERT_TRUE(db->SetHost("hostA", hostId));
    const CKestrix::int64 relative = Add("Bins/a.bin", CKestrix::Script, 4294967295ul);
    const CKestrix::int64 local = Add("/local/b.bin", CKestrix::Bin, 20);
    ASSERT_EQ(Sql(QStringLiteral("INSERT INTO host(name) VALUES('hostB')")), "");
    ASSERT_EQ(Sql(QStringLiteral("INSERT INTO bin(name, type, modified, hostid) "
                                 "SELECT '/other/c.bin', 0, 30, id FROM host WHERE name = 'hostB'")),
              "");

    std::map<std::string, CKestrix::BinData> bins;
    KeyContext context;
    ASSERT_TRUE(db->LoadBinDataMap(&MakeKey, &context, bins));
    // Three bins are stored, but the one of host B isn't visible to this object.
    ASSERT_EQ(bins.size(), 2u);
    const CKestrix::BinData& a = bins.at("Bins/a.bin");
    EXPECT_EQ(a.id, relative);
    EXPECT_EQ(a.type, CKestrix::Script);
    EXPECT_EQ(a.modified, 4294967295ul);
    // A bin without a host has NULL in the column and 0 in the structure.
    EXPECT_EQ(a.hostId, 0);
    const CKestrix::BinData& b = bins.at("/local/b.bin");
    EXPECT_EQ(b.id, local);
    EXPECT_EQ(b.type, CKestrix::Bin);
    EXPECT_EQ(b.modified, 20ul);
    EXPECT_EQ(b.hostId, hostId);
}

TEST_F(BinsTest, LoadBinDataMapKeepsAnEarlierErrorAndPassesExceptionsOn) {
    Add("a");
    Add("b");
    std::map<std::string, CKestrix::BinData> bins{{"stale", CKestrix::BinData{}}};
    EXPECT_EQ(Thrown([&] { db->LoadBinDataMap(nullptr, nullptr, bins); }),
              "invalid_argument: CKestrix::LoadBinDataMap: createKeyFunc is NULL!");
    // The missing function is noticed before the map is cleared, so the caller's entries survive
    // this mistake.
    EXPECT_EQ(bins.count("stale"), 1u);

    RecordConstraintError();
    KeyContext context;
    ASSERT_TRUE(db->LoadBinDataMap(&MakeKey, &context, bins));
    // A successful load leaves the error of an earlier call in place, so success has to be judged
    // by the return value and not by GetLastError.
    EXPECT_EQ(db->GetLastError(nullptr), 19);

    auto throwing = [](CKestrix::BinData& bin, std::string& key, void*) -> bool {
        if (bin.name == "b") throw std::runtime_error("no key for b");
        key = bin.name;
        return true;
    };
    EXPECT_EQ(Thrown([&] { db->LoadBinDataMap(throwing, nullptr, bins); }), "exception: no key for b");
    // The map was cleared and then filled up to the exception: a, with the lower id, is in, and b
    // stopped the load. Callers that catch must expect a partial map.
    ASSERT_EQ(bins.size(), 1u);
    EXPECT_EQ(bins.begin()->first, "a");
}

TEST_F(BinsTest, OperationsOnAClosedConnectionFailWithAnError) {
    Add("a");
    db->CloseDatabase();
    kestrix_test::LogCapture quiet;  // Qt warns about every query on a closed connection
    std::map<std::string, CKestrix::BinData> bins{{"stale", CKestrix::BinData{}}};
    KeyContext context;
    EXPECT_FALSE(db->LoadBinDataMap(&MakeKey, &context, bins));
    EXPECT_NE(db->GetLastError(nullptr), 0);
    // The map is emptied even though the query fails, and the key function isn't called once.
    EXPECT_TRUE(bins.empty());
    EXPECT_EQ(context.calls, 0);

    EXPECT_FALSE(db->UpdateBin(1, "b", CKestrix::Bin, 0));
    EXPECT_NE(db->GetLastError(nullptr), 0);
    EXPECT_FALSE(db->DeleteBin(1));
    EXPECT_NE(db->GetLastError(nullptr), 0);
}

}  // namespace
