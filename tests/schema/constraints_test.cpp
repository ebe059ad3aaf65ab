/*
 * Checks what the version-3 schema does by itself when rows are deleted, renumbered or inserted:
 * which dependents follow, which statements are refused and how pat files are queued for removal.
 * Plain SQL goes in and short texts come back for comparison. The two table-driven tests rebuild
 * the seeded database for each case and run their table with foreign-key enforcement on and off,
 * which separates referential actions from triggers. The other two run with enforcement off, as
 * seeding leaves it, and follow completed mobindexer rows to patcleanup and the disk.
 */
#include "schema/schema_fixture.h"

#include <kestrix/kestrix.h>

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using kestrix_test::Query;
using kestrix_test::TempProject;

namespace {

// A version-3 file with one of everything: host 1 with indexer 1; bin 1 (a
// script of host 1, logged by binindexer 1) and bin 2; mobs 1 and 2 referring
// to each other, one in each bin; a column value for each; mobindexer 1
// (completed, "a.pat") for mob 1 and mobindexer 2 (indexing, "b.pat") for mob 2.
class SchemaConstraints : public ::testing::Test {
protected:
    void SetUp() override { Fresh(); }
    // Starts over on a new file.
    void Fresh() {
        // Closes the old connection before the next line destroys the project that holds its file.
        db.reset();
        project = std::make_unique<TempProject>();
        db = std::make_unique<CKestrix>(project->path(), CKestrix::DefaultFileSystem);
        ASSERT_TRUE(db->InitializeSchema());
        // Seeding needs enforcement off: bin 1 names binindexer 1 and binindexer 1 names bin 1, so
        // neither row could go in first with its reference set. The setting stays off until a test
        // changes it.
        ASSERT_TRUE(db->EnableForeignKeys(false));
        for (const char* statement : {
                 "INSERT INTO host VALUES(1, 'hostA')",
                 "INSERT INTO indexer VALUES(1, 'svc', 1)",
                 "INSERT INTO bin VALUES(1, 'b1', NULL, 1, 10, 1, 1)",
                 "INSERT INTO bin VALUES(2, 'b2', NULL, 0, 20, NULL, NULL)",
                 "INSERT INTO mob VALUES(1, 's1', 'm1', 7, 30, 1)",
                 "INSERT INTO mob VALUES(2, 's2', 'm2', 7, 40, NULL)",
                 "INSERT INTO mobref VALUES(1, 2, NULL, 0, 5)",
                 "INSERT INTO mobref VALUES(2, 1, NULL, 0, 5)",
                 "INSERT INTO binmob VALUES(1, 1, 1, 'm1', 30)",
                 "INSERT INTO binmob VALUES(2, 2, 2, 'm2', 40)",
                 "INSERT INTO bincolumn VALUES(1, 0, 'Name')",
                 "INSERT INTO columndata VALUES(1, 1, 'x')",
                 "INSERT INTO columndata VALUES(2, 1, 'y')",
                 "INSERT INTO mobindexer VALUES(1, 1, 1, 30, NULL, NULL, 'a.pat', 4)",
                 "INSERT INTO mobindexer VALUES(2, 2, 1, 40, NULL, NULL, 'b.pat', 2)",
                 "INSERT INTO binindexer VALUES(1, 1, 1, 10, NULL, NULL, 4)",
                 "INSERT INTO script(docid, content) VALUES(1, 'text of b1')",
             })
            ASSERT_EQ(Sql(statement), "") << statement;
        ASSERT_EQ(Sql("PRAGMA foreign_key_check"), "");
    }
    // Rows come back joined by commas. A statement without rows gives an empty string, a failing
    // one a text with "ERROR: " and SQLite's message, so an empty result can mean "it ran" as well
    // as "nothing found".
    std::string Sql(const char* sql) { return Query(*db, QString::fromLatin1(sql)); }

    // Declared before db and so destroyed after it: the connection closes while the project around
    // its file still exists.
    std::unique_ptr<TempProject> project;
    std::unique_ptr<CKestrix> db;
};

// Referential actions run only with enforcement on; the triggers always fire.
TEST_F(SchemaConstraints, DeletesAndUpdatesWithAndWithoutEnforcement) {
    struct Check {
        const char* sql;
        const char* enforced;
        // Where this equals the enforced text, foreign keys play no part in the result. Script
        // rows follow their bin in both modes through triggers, while binmob rows do so only when
        // enforced.
        const char* unenforced;
    };
    // Deleting host 1 is the longest chain. Enforced, indexer 1 goes with it, then binindexer 1
    // and both mobindexer rows, and the references to them in bin and mob become NULL. Mobindexer
    // 1 was completed, so its trigger queues a.pat; mobindexer 2 was still indexing, so b.pat is
    // not queued. Unenforced, only the host row goes.
    const struct {
        const char* action;
        // For updates of mobindexer, the status before the change decides about queueing. Writing
        // 4 over 4 in row 1 queues a.pat, while moving row 2 from 2 to 5 queues nothing. Changing
        // only patfile queues nothing either.
        std::vector<Check> checks;
    } cases[] = {
        {"DELETE FROM bin WHERE id = 1",
         {{"SELECT docid FROM script", "", ""},
          {"SELECT id FROM binmob ORDER BY id", "2", "1,2"},
          {"SELECT binmobid FROM columndata ORDER BY binmobid", "2", "1,2"},
          {"SELECT id FROM binindexer", "", "1"}}},
        {"UPDATE bin SET id = 10 WHERE id = 1",
         {{"SELECT docid FROM script", "10", "10"},
          {"SELECT binid FROM binmob ORDER BY id", "10,2", "1,2"},
          {"SELECT binid FROM binindexer", "10", "1"}}},
        {"DELETE FROM mob WHERE id = 1",
         {{"SELECT mobid || '>' || refmobid FROM mobref", "", "1>2,2>1"},
          {"SELECT id FROM binmob ORDER BY id", "2", "1,2"},
          {"SELECT id FROM mobindexer ORDER BY id", "2", "1,2"},
          {"SELECT pat FROM patcleanup", "a.pat", ""}}},
        {"UPDATE mob SET id = 5 WHERE id = 2",
         {{"SELECT mobid || '>' || refmobid FROM mobref ORDER BY mobid", "1>5,5>1", "1>2,2>1"},
          {"SELECT mobid FROM binmob ORDER BY id", "1,5", "1,2"},
          {"SELECT mobid FROM mobindexer ORDER BY id", "1,5", "1,2"}}},
        {"DELETE FROM host WHERE id = 1",
         {{"SELECT id || ':' || ifnull(hostid, 'NULL') || ':' || ifnull(binindexerid, 'NULL') FROM bin ORDER BY id",
           "1:NULL:NULL,2:NULL:NULL", "1:1:1,2:NULL:NULL"},
          {"SELECT count(*) FROM indexer", "0", "1"},
          {"SELECT count(*) FROM binindexer", "0", "1"},
          {"SELECT id || ':' || ifnull(mobindexerid, 'NULL') FROM mob ORDER BY id", "1:NULL,2:NULL", "1:1,2:NULL"},
          {"SELECT pat FROM patcleanup", "a.pat", ""}}},
        {"UPDATE host SET id = 7 WHERE id = 1",
         {{"SELECT hostid FROM bin WHERE id = 1", "7", "1"}, {"SELECT hostid FROM indexer", "7", "1"}}},
        {"UPDATE indexer SET id = 3 WHERE id = 1",
         {{"SELECT indexerid FROM binindexer", "3", "1"},
          {"SELECT indexerid FROM mobindexer ORDER BY id", "3,3", "1,1"}}},
        {"DELETE FROM binindexer WHERE id = 1",
         {{"SELECT ifnull(binindexerid, 'NULL') FROM bin WHERE id = 1", "NULL", "1"}}},
        {"UPDATE binindexer SET id = 4 WHERE id = 1", {{"SELECT binindexerid FROM bin WHERE id = 1", "4", "1"}}},
        {"DELETE FROM mobindexer WHERE id = 1",
         {{"SELECT ifnull(mobindexerid, 'NULL') FROM mob WHERE id = 1", "NULL", "1"},
          {"SELECT pat FROM patcleanup", "a.pat", "a.pat"}}},
        {"DELETE FROM mobindexer WHERE id = 2", {{"SELECT count(*) FROM patcleanup", "0", "0"}}},
        {"UPDATE mobindexer SET statusid = 4 WHERE id = 1", {{"SELECT pat FROM patcleanup", "a.pat", "a.pat"}}},
        {"UPDATE mobindexer SET statusid = 5 WHERE id = 2", {{"SELECT count(*) FROM patcleanup", "0", "0"}}},
        {"UPDATE mobindexer SET patfile = 'c.pat' WHERE id = 1", {{"SELECT count(*) FROM patcleanup", "0", "0"}}},
        {"DELETE FROM bincolumn WHERE id = 1", {{"SELECT count(*) FROM columndata", "0", "2"}}},
        {"DELETE FROM binmob WHERE id = 1", {{"SELECT binmobid FROM columndata", "2", "1,2"}}},
        {"DELETE FROM status WHERE id = 4",
         {{"SELECT id FROM mobindexer ORDER BY id", "2", "1,2"}, {"SELECT id FROM binindexer", "", "1"}}},
    };
    for (bool enforced : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.action) + (enforced ? " (enforced)" : " (not enforced)"));
            Fresh();
            // Has to follow Fresh, which opens a new connection and switches enforcement off for
            // seeding.
            ASSERT_TRUE(db->EnableForeignKeys(enforced));
            ASSERT_EQ(Sql(c.action), "");
            for (const Check& check : c.checks)
                EXPECT_EQ(Sql(check.sql), enforced ? check.enforced : check.unenforced) << check.sql;
        }
    }
}

// "ok" when the statement ran, otherwise the start of SQLite's message.
TEST_F(SchemaConstraints, KeysAndNotNullAreEnforced) {
    // Two mobs without an smpteid are accepted because SQLite treats NULLs in a unique column as
    // distinct. A bincolumn name may repeat when custom differs, so (1, 'Name') fits beside the
    // seeded (0, 'Name'). A second mobref from 1 to 2 is refused although its last two values
    // differ from the seeded row's.
    const struct {
        const char* statement;
        const char* enforced;    // outcome with foreign-key enforcement on
        // Differs from the enforced outcome just for references to rows that do not exist, such as
        // bin 99 or status 9.
        const char* unenforced;  // and off
    } cases[] = {
        {"INSERT INTO bin(name, type, modified) VALUES('b1', 0, 0)", "UNIQUE constraint failed: bin.name",
         "UNIQUE constraint failed: bin.name"},
        {"INSERT INTO mob(name, type, modified) VALUES('n1', 7, 0), ('n2', 7, 0)", "ok", "ok"},
        {"INSERT INTO mob(smpteid, name, type, modified) VALUES('s1', 'n', 7, 0)",
         "UNIQUE constraint failed: mob.smpteid", "UNIQUE constraint failed: mob.smpteid"},
        {"INSERT INTO bincolumn(custom, name) VALUES(1, 'Name')", "ok", "ok"},
        {"INSERT INTO bincolumn(custom, name) VALUES(0, 'Name')", "UNIQUE constraint failed",
         "UNIQUE constraint failed"},
        {"INSERT INTO columndata VALUES(1, 1, 'again')", "UNIQUE constraint failed", "UNIQUE constraint failed"},
        {"INSERT INTO mobref VALUES(1, 2, NULL, 1, 1)", "UNIQUE constraint failed", "UNIQUE constraint failed"},
        {"INSERT INTO host(name) VALUES('hostA')", "UNIQUE constraint failed: host.name",
         "UNIQUE constraint failed: host.name"},
        {"INSERT INTO preference(key, value) VALUES('k', NULL)", "NOT NULL constraint failed: preference.value",
         "NOT NULL constraint failed: preference.value"},
        {"INSERT INTO status VALUES(8, 'idle')", "UNIQUE constraint failed: status.name",
         "UNIQUE constraint failed: status.name"},
        {"INSERT INTO binmob(binid, mobid, modified) VALUES(99, 1, 0)", "FOREIGN KEY constraint failed", "ok"},
        {"INSERT INTO indexer(name, hostid) VALUES('svc2', 99)", "FOREIGN KEY constraint failed", "ok"},
        {"INSERT INTO mobindexer(mobid, indexerid, mobmodified, statusid) VALUES(1, 1, 0, 9)",
         "FOREIGN KEY constraint failed", "ok"},
        {"UPDATE bin SET hostid = 99 WHERE id = 2", "FOREIGN KEY constraint failed", "ok"},
        {"INSERT INTO indexer(name) VALUES('svc2')", "NOT NULL constraint failed: indexer.hostid",
         "NOT NULL constraint failed: indexer.hostid"},
    };
    for (bool enforced : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.statement) + (enforced ? " (enforced)" : " (not enforced)"));
            Fresh();
            ASSERT_TRUE(db->EnableForeignKeys(enforced));
            const std::string outcome = Sql(c.statement);
            const std::string expected = enforced ? c.enforced : c.unenforced;
            // Success must be exactly the empty text. A failure is matched by the start of its
            // message, so an entry may stop at "UNIQUE constraint failed" without saying which
            // column.
            if (expected == "ok")
                EXPECT_EQ(outcome, "");
            else
                EXPECT_NE(outcome.find("ERROR: " + expected), std::string::npos) << outcome;
        }
    }
}

// A completed row without a pat file cannot be queued, so it cannot go.
TEST_F(SchemaConstraints, CompletedLogRowWithoutPatFileStays) {
    ASSERT_EQ(Sql("UPDATE mobindexer SET patfile = NULL WHERE id = 1"), "");
    // The delete trigger copies the old patfile into patcleanup, whose pat column refuses NULL,
    // and that error undoes the delete as well.
    EXPECT_NE(Sql("DELETE FROM mobindexer WHERE id = 1").find("NOT NULL constraint failed: patcleanup.pat"),
              std::string::npos);
    // Leaving the completed status queues the file too, so this update fails at the same insert.
    EXPECT_NE(Sql("UPDATE mobindexer SET statusid = 5 WHERE id = 1").find("NOT NULL constraint failed"),
              std::string::npos);
    EXPECT_EQ(Sql("SELECT id || ':' || statusid FROM mobindexer ORDER BY id"), "1:4,2:2");
}

// Follows a pat file through its two steps: deleting the completed log row only queues the name,
// and deleting the queue row removes the file. With enforcement off, this rests on the triggers
// alone.
TEST_F(SchemaConstraints, DeletingAQueuedPatFileRemovesIt) {
    const QString patFile = QDir(project->dir()).filePath(QStringLiteral("PhoneticData/a.pat"));
    project->writeFile(QStringLiteral("PhoneticData/a.pat"));
    ASSERT_EQ(Sql("DELETE FROM mobindexer WHERE id = 1"), "");
    ASSERT_TRUE(QFile::exists(patFile));
    EXPECT_EQ(Sql("DELETE FROM patcleanup"), "");
    EXPECT_FALSE(QFile::exists(patFile));

    // The function runs before the row goes: when it refuses, the row stays.
    ASSERT_EQ(Sql("INSERT INTO patcleanup(pat) VALUES('notes.txt')"), "");
    // The name lacks the .pat ending, and the error raised inside the trigger aborts the whole
    // DELETE.
    EXPECT_NE(Sql("DELETE FROM patcleanup").find("remove_patfile() will only remove .pat files."), std::string::npos);
    EXPECT_EQ(Sql("SELECT pat FROM patcleanup"), "notes.txt");
}

}  // namespace
