/*
 * Checks how mobs are added, updated, found and followed through their references, comparing what
 * each call reports with rows read back by SQL. Mobs are seeded through AddMob, while log entries
 * and references go in as plain SQL, since the tests need links that point at nothing. A
 * StatementLog attached just before a call shows which queries it issues, so the tests pin the
 * number of statements as well as the result. Output variables start with marker values, so that
 * an output left alone can be told from one that was filled.
 */
#include "catalogue/catalogue_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using kestrix_test::CatalogueTest;
using kestrix_test::StatementLog;
using kestrix_test::Thrown;

namespace {

class MobsTest : public CatalogueTest {
protected:
    // Names are built as "mob " plus the smpteid, and later checks rely on that, such as "mob
    // present". A failed insert is reported without stopping the test, which then goes on with
    // whatever id AddMob left.
    CKestrix::int64 Add(const std::string& smpteid, long type = 7, unsigned long modified = 0) {
        CKestrix::int64 id = 0;
        EXPECT_TRUE(db->AddMob(smpteid, type, "mob " + smpteid, modified, id)) << smpteid;
        return id;
    }
    // Gives the mob a log entry with the status, or links it to a missing one.
    void LinkEntry(CKestrix::int64 mob, int status) {
        // Foreign keys go off because the entry names indexer 1, which no test in this file adds.
        // They stay off for the rest of the test, and the dangling case needs that to delete an
        // entry its mob still points to.
        ASSERT_TRUE(db->EnableForeignKeys(false));
        ASSERT_EQ(Sql(QStringLiteral("INSERT INTO mobindexer(mobid, indexerid, mobmodified, statusid) "
                                     "VALUES(%1, 1, 0, %2)")
                          .arg(mob)
                          .arg(status)),
                  "");
        // last_insert_rowid() gives the connection's latest insert, so no other insert may come
        // between these two statements.
        ASSERT_EQ(Sql(QStringLiteral("UPDATE mob SET mobindexerid = last_insert_rowid() WHERE id = %1").arg(mob)), "");
    }
};

// The cases also fix the order of the checks: with several bad arguments the smpteid is reported
// first, then the type, then the name. UpdateMob throws with AddMob's name in the text.
TEST_F(MobsTest, AddAndUpdateRefuseBadArgumentsAndLeaveEverythingAlone) {
    const CKestrix::int64 present = Add("present", 7, 5);
    // This is 2^31, one more than a signed 32-bit integer can hold; cut to 32 bits it would read
    // as -2147483648. The variable needs a 64-bit long.
    const long tooWide = 2147483648L;  // would be stored as another type
    const struct {
        const char* what;
        bool add;
        const char* smpteid;
        long type;
        const char* name;
        const char* thrown;
    } cases[] = {
        {"add without smpteid", true, "", 7, "n", "invalid_argument: CKestrix::AddMob: smpteid not initialized!"},
        {"add without smpteid, bad type", true, "", -1, "",
         "invalid_argument: CKestrix::AddMob: smpteid not initialized!"},
        {"add with type -1", true, "s", -1, "n", "out_of_range: CKestrix::AddMob: type is invalid!"},
        {"add with type -1, no name", true, "s", -1, "", "out_of_range: CKestrix::AddMob: type is invalid!"},
        {"add with a type wider than 32 bits", true, "s", tooWide, "n",
         "out_of_range: CKestrix::AddMob: type is invalid!"},
        {"add without name", true, "s", 0, "", "invalid_argument: CKestrix::AddMob: name not initialized!"},
        {"update with type -1", false, "", -1, "n", "out_of_range: CKestrix::AddMob: type is invalid!"},
        {"update with a type wider than 32 bits", false, "", tooWide, "n",
         "out_of_range: CKestrix::AddMob: type is invalid!"},
        {"update without name", false, "", 7, "", "invalid_argument: CKestrix::AddMob: name not initialized!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Bad arguments must throw before the output is reset, so 42 has to survive. A refused
        // duplicate, by contrast, sets the id to 0.
        CKestrix::int64 id = 42;
        EXPECT_EQ(Thrown([&] {
                      if (c.add)
                          db->AddMob(c.smpteid, c.type, c.name, 0, id);
                      else
                          db->UpdateMob(present, c.type, c.name, 0);
                  }),
                  c.thrown);
        EXPECT_EQ(id, 42);
        // One unchanged row covers both calls: a bad add that got through would show as a second
        // row, and a bad update would alter this one, since it aims at an existing id.
        EXPECT_EQ(Sql(QStringLiteral("SELECT smpteid, type, name, modified FROM mob")), "present|7|mob present|5");
    }
}

TEST_F(MobsTest, AddMobStoresTheMobAndRefusesAPresentSmpteId) {
    CKestrix::int64 id = 0;
    ASSERT_TRUE(db->AddMob("smpte-1", 0, "Clip", 4294967295ul, id));
    EXPECT_GT(id, 0);
    // The time is stored as a signed 32-bit number: 4294967295 has all 32 bits set and so appears
    // as -1. A mob without a log entry has NULL in the last column.
    EXPECT_EQ(Sql(QStringLiteral("SELECT id, smpteid, type, name, modified, mobindexerid FROM mob")),
              std::to_string(id) + "|smpte-1|0|Clip|-1|NULL");

    CKestrix::int64 again = 42;
    EXPECT_FALSE(db->AddMob("smpte-1", 7, "Other", 0, again));
    // The refused add overwrites the 42 with 0, so a caller cannot go on with an old id by
    // mistake.
    EXPECT_EQ(again, 0);
    // 19 is SQLITE_CONSTRAINT: the refusal comes from the database, not from an argument check,
    // and so it is a return value and no exception.
    EXPECT_EQ(db->GetLastError(nullptr), 19);
    EXPECT_EQ(Sql(QStringLiteral("SELECT count(*) FROM mob")), "1");
}

// An empty smpteid throws and leaves the id alone. An unknown one returns false, sets the id to 0
// and the status to NoStatus, and keeps type, name and modified, so those three mean something
// only after a true result.
TEST_F(MobsTest, FindMobOfAMissingMobReportsNothingAndKeepsTheOutputs) {
    Add("other");
    long type = 3;
    std::string name = "kept";
    unsigned long modified = 8;
    CKestrix::int64 id = 9;
    CKestrix::IndexerStatus status = CKestrix::Failed;
    EXPECT_EQ(Thrown([&] { db->FindMob("", type, name, modified, id, &status); }),
              "invalid_argument: CKestrix::FindMob: smpteid not initialized!");
    EXPECT_EQ(id, 9);

    EXPECT_FALSE(db->FindMob("missing", type, name, modified, id, &status));
    // Error 0 is what tells "not found" from a failed query, as both return false.
    EXPECT_EQ(db->GetLastError(nullptr), 0);
    EXPECT_EQ(id, 0);
    EXPECT_EQ(status, CKestrix::NoStatus);
    EXPECT_EQ(type, 3);
    EXPECT_EQ(name, "kept");
    EXPECT_EQ(modified, 8u);
}

// Covers a mob that never had a log entry, one whose entry exists, and one whose entry was deleted
// while the mob still points to it. The first and the last both report NoStatus, and the broken
// link does not make the lookup fail.
TEST_F(MobsTest, FindMobReportsTheMobAndTheStatusOfItsLogEntry) {
    const CKestrix::int64 never = Add("never", 7, 4294967295ul);
    const CKestrix::int64 completed = Add("completed", 2, 100);
    const CKestrix::int64 dangling = Add("dangling");
    LinkEntry(completed, CKestrix::Completed);
    LinkEntry(dangling, CKestrix::Indexing);
    ASSERT_EQ(Sql(QStringLiteral("DELETE FROM mobindexer WHERE mobid = %1").arg(dangling)), "");

    const struct {
        const char* smpteid;
        CKestrix::int64 id;
        long type;
        unsigned long modified;
        CKestrix::IndexerStatus status;
    } cases[] = {
        {"never", never, 7, 4294967295ul, CKestrix::NoStatus},
        {"completed", completed, 2, 100, CKestrix::Completed},
        {"dangling", dangling, 7, 0, CKestrix::NoStatus},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.smpteid);
        // These starting values differ from every expected result in the table, so an output that
        // FindMob fails to fill is noticed.
        long type = -5;
        std::string name;
        unsigned long modified = 1;
        CKestrix::int64 id = 0;
        CKestrix::IndexerStatus status = CKestrix::Failed;
        ASSERT_TRUE(db->FindMob(c.smpteid, type, name, modified, id, &status));
        EXPECT_EQ(id, c.id);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(name, std::string("mob ") + c.smpteid);
        // For "never" the stored time is -1 and must come back as 4294967295. Widening the -1
        // straight to a 64-bit unsigned long would give 18446744073709551615 instead.
        EXPECT_EQ(modified, c.modified);
        EXPECT_EQ(status, c.status);

        // Without a status to fill, the log entry is not looked up.
        StatementLog log(*db);
        // A log that is not attached stays empty, and the check for no "SELECT statusid" would
        // then pass without proving anything.
        ASSERT_TRUE(log.attached());
        ASSERT_TRUE(db->FindMob(c.smpteid, type, name, modified, id, nullptr));
        EXPECT_EQ(id, c.id);
        EXPECT_TRUE(log.startingWith("SELECT statusid").empty());
    }
}

TEST_F(MobsTest, UpdateMobChangesNameTypeAndTimeOnly) {
    const CKestrix::int64 id = Add("smpte-1", 7, 1);
    LinkEntry(id, CKestrix::Completed);
    // The entry's id is read back instead of assumed, so the comparison below holds whatever row
    // number it got.
    const std::string entry = Sql(QStringLiteral("SELECT mobindexerid FROM mob"));
    // 2147483648 is the smallest time that turns negative in a signed 32-bit column: 2147483648 -
    // 4294967296 = -2147483648.
    ASSERT_TRUE(db->UpdateMob(id, 0, "Renamed", 2147483648ul));
    EXPECT_EQ(Sql(QStringLiteral("SELECT smpteid, type, name, modified, mobindexerid FROM mob")),
              "smpte-1|0|Renamed|-2147483648|" + entry);

    // No such row: true, and nothing changes.
    ASSERT_TRUE(db->UpdateMob(id + 100, 7, "Ghost", 0));
    EXPECT_EQ(db->GetLastError(nullptr), 0);
    EXPECT_EQ(Sql(QStringLiteral("SELECT name FROM mob")), "Renamed");
}

std::string Describe(const std::vector<CKestrix::MobIDOffsetSecsPair>& refs) {
    std::string out;
    for (const auto& ref : refs) {
        if (!out.empty()) out += " ";
        out += std::to_string(ref.mobId) + "@" + QString::number(ref.offsetInSecs).toStdString() + "+" +
               QString::number(ref.durationInSecs).toStdString();
    }
    return out;
}

// The search starts at the mobs that refer to mob 1, then asks who refers to those, until a level
// brings no new mob. Each mob is listed once, with the offset and duration of the reference that
// reached it first.
TEST_F(MobsTest, FindMobRefsToWalksUpTheReferencesLevelByLevel) {
    // Mobs 1 (A), 2 (B), 3 (C); {2, 1} means mob 2 refers to mob 1, at the
    // offset 2.1, so each row's offset names it.
    const struct {
        const char* graph;
        std::vector<std::vector<int>> refs;  // {from, to}, in insertion order
        const char* found;                   // mob@offset+duration, in walk order
        // Counts one statement per level, including the last one that finds nothing new. For the
        // chain these ask for mobs referring to 1, to 2 and to 3, which makes three.
        size_t statements;
    } cases[] = {
        {"chain C>B>A", {{2, 1}, {3, 2}}, "2@2.1+10 3@3.2+10", 3},
        {"cycle A<>B", {{2, 1}, {1, 2}}, "2@2.1+10 1@1.2+10", 3},
        {"diamond C>A, C>B, B>A", {{2, 1}, {3, 1}, {3, 2}}, "2@2.1+10 3@3.1+10", 2},
        {"nothing refers to A", {{1, 2}}, "", 1},
        {"a referring mob without row is ignored", {{9, 1}}, "", 1},
    };
    // In the cycle the start mob is itself reported when B leads back to it; the third statement
    // then finds only B, which is known, and the walk ends. In the diamond C is met at the first
    // level, so it keeps 3.1 and its reference 3.2 to B is dropped.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.graph);
        // The cases name mobs by the ids 1 to 3, so each one needs a new database, filled in the
        // order A, B, C.
        kestrix_test::TempProject project;
        CKestrix mobs(project.path(), CKestrix::DefaultFileSystem);
        ASSERT_TRUE(mobs.InitializeSchema());
        // The last case inserts a reference from mob 9, which has no row; with foreign keys on,
        // that insert could be refused.
        ASSERT_TRUE(mobs.EnableForeignKeys(false));
        for (const char* smpteid : {"A", "B", "C"}) {
            CKestrix::int64 id = 0;
            ASSERT_TRUE(mobs.AddMob(smpteid, 7, smpteid, 0, id));
        }
        // %1 and %2 are used twice, so {2, 1} becomes VALUES(2, 1, 2.1, 10).
        for (const auto& ref : c.refs)
            ASSERT_EQ(kestrix_test::Query(mobs, QStringLiteral("INSERT INTO mobref(mobid, refmobid, offsetinsecs, "
                                                               "durationinsecs) VALUES(%1, %2, %1.%2, 10)")
                                                    .arg(ref[0])
                                                    .arg(ref[1])),
                      "");
        // Entries already in the vector stay in front.
        std::vector<CKestrix::MobIDOffsetSecsPair> refs{{77, 0.0, 1.0}};
        StatementLog log(mobs);
        ASSERT_TRUE(log.attached());
        ASSERT_TRUE(mobs.FindMobRefsTo(1, refs));
        // The separating space is expected only if something was found; otherwise the text is just
        // "77@0+1".
        EXPECT_EQ(Describe(refs), std::string("77@0+1") + (*c.found ? " " : "") + c.found);
        EXPECT_EQ(log.startingWith("SELECT mobref.mobid").size(), c.statements);
        EXPECT_EQ(mobs.GetLastError(nullptr), 0);
    }
}

// D is reached through both B and C but must be listed once. The IN list holds the whole level, so
// the number of statements grows with the depth of the graph and not with its number of mobs.
TEST_F(MobsTest, FindMobRefsToPutsAWholeLevelIntoOneStatement) {
    for (const char* smpteid : {"A", "B", "C", "D"}) Add(smpteid);
    // B and C refer to A, D refers to both.
    for (const char* ref : {"2, 1", "3, 1", "4, 2", "4, 3"})
        ASSERT_EQ(Sql(QStringLiteral("INSERT INTO mobref(mobid, refmobid, offsetinsecs, durationinsecs) "
                                     "VALUES(%1, 0, 1)")
                          .arg(QLatin1String(ref))),
                  "");
    std::vector<CKestrix::MobIDOffsetSecsPair> refs;
    StatementLog log(*db);
    ASSERT_TRUE(db->FindMobRefsTo(1, refs));
    EXPECT_EQ(Describe(refs), "2@0+1 3@0+1 4@0+1");
    const std::vector<std::string> statements = log.startingWith("SELECT mobref.mobid");
    ASSERT_EQ(statements.size(), 3u);
    const char* const prefix =
        "SELECT mobref.mobid, mobref.offsetinsecs, mobref.durationinsecs FROM mobref, mob WHERE mobref.refmobid IN (";
    // The full text is compared, down to the comma without a space in "2,3" and the order of the
    // ids, so a reworded query in FindMobRefsTo has to be changed here too.
    EXPECT_EQ(statements[0], std::string(prefix) + "1) AND mobref.mobid = mob.id");
    EXPECT_EQ(statements[1], std::string(prefix) + "2,3) AND mobref.mobid = mob.id");
    // Nothing refers to D, but only this last statement can show that.
    EXPECT_EQ(statements[2], std::string(prefix) + "4) AND mobref.mobid = mob.id");
}

TEST_F(MobsTest, FindMobRefsToFailsWithAnErrorOnAClosedConnection) {
    std::vector<CKestrix::MobIDOffsetSecsPair> refs{{5, 0.0, 0.0}};
    db->CloseDatabase();
    kestrix_test::LogCapture quiet;  // Qt warns about every query on a closed connection
    EXPECT_FALSE(db->FindMobRefsTo(1, refs));
    EXPECT_NE(db->GetLastError(nullptr), 0);
    // A failed search leaves the caller's entry in place and adds none.
    EXPECT_EQ(refs.size(), 1u);
}

}  // namespace
