/*
 * Takes database files of schema versions 1 and 2 through the upgrade to version 3 and checks what
 * comes out: rows, ids, references, triggers, and the state of the object that ran it. Old files
 * are written first, mostly by a CKestrix object that goes out of scope, and a second object then
 * opens the same path. The upgrade starts either from an explicit InitializeSchema or from an
 * ordinary call such as SetPreference. One shared set of version-1 rows and one shared check serve
 * the successful cases. The failing cases compare the file with snapshots taken before the
 * attempt, or check that its version number has not moved.
 */
#include "schema/schema_fixture.h"

#include <kestrix/kestrix.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <stdexcept>
#include <string>
#include <vector>

using kestrix_test::ForeignKeysOn;
using kestrix_test::Query;
using kestrix_test::RawQuery;
using kestrix_test::SchemaObjects;
using kestrix_test::TempProject;
using kestrix_test::UserVersion;

namespace {

// Expected results are written as Query returns them: columns joined by '|', rows by ','. A
// statement that succeeds without returning rows gives an empty string.
const char* const kAllStatusRows = "1|idle,2|indexing,3|pausing,4|completed,5|aborted,6|failed,7|offline";

// Rows of a version-1 file whose indexer ids (3 and 5, on two hosts) differ
// from the ids the migration hands out, with log rows pointing at both.
const char* const kVersion1Rows[] = {
    "INSERT INTO indexer VALUES(3, 'hostA/svc')",
    "INSERT INTO indexer VALUES(5, 'hostB/svc')",
    "INSERT INTO bin VALUES(1, 'b1', NULL, 0, 100, 1)",
    "INSERT INTO bin VALUES(2, 'b2', NULL, 1, 200, 2)",
    "INSERT INTO mob VALUES(1, 's1', 'm1', 7, 300, 1)",
    "INSERT INTO binindexer VALUES(1, 1, 3, 100, 't0', 't1', 4)",
    "INSERT INTO binindexer VALUES(2, 2, 5, 200, 't0', NULL, 2)",
    "INSERT INTO mobindexer VALUES(1, 1, 5, 300, 't0', 't1', 'a.pat', 4)",
    "INSERT INTO mobindexer VALUES(2, 1, 3, 300, 't0', NULL, NULL, 2)",
};

// Writes a version-1 file through the library's own creation, then the rows.
void MakeVersion1(const std::string& path, const std::vector<const char*>& rows) {
    // This object is gone when the helper returns, so the caller's own object meets the file as
    // one left by somebody else. The ASSERT macros leave the function with a plain return, which
    // is why the helper returns void.
    CKestrix db(path, CKestrix::DefaultFileSystem);
    ASSERT_TRUE(db.InitializeSchema1());
    ASSERT_TRUE(db.EnableForeignKeys(false));  // bins and mobs name their log rows before those exist
    // The failing statement is added to the message, since the rows differ from test to test.
    for (const char* row : rows) ASSERT_EQ(Query(db, QString::fromLatin1(row)), "") << row;
}

// Each call gives a fresh vector, so a test can append its own bad rows without changing the
// shared array.
std::vector<const char*> Version1Rows() { return {std::begin(kVersion1Rows), std::end(kVersion1Rows)}; }

// What a successful upgrade of kVersion1Rows leaves behind.
void ExpectUpgradedRows(CKestrix& db) {
    // The upgrade runs on to version 3 and does not stop at the intermediate version 2.
    EXPECT_EQ(UserVersion(db), 3);
    // Version 1 keeps host and indexer in one name. 'hostA/svc' is split at the slash into host 1
    // 'hostA' and an indexer 'svc' that refers to it, and 'hostB/svc' likewise gives host 2.
    EXPECT_EQ(Query(db, QStringLiteral("SELECT id, name FROM host ORDER BY id")), "1|hostA,2|hostB");
    // The indexers keep ids 3 and 5 although the hosts are numbered 1 and 2. Both are now called
    // 'svc', so a name no longer identifies an indexer without its host.
    EXPECT_EQ(Query(db, QStringLiteral("SELECT id, name, hostid FROM indexer ORDER BY id")), "3|svc|1,5|svc|2");
    // The upgrade moves the old table aside under this name, and a leftover would block a later
    // rename.
    EXPECT_EQ(Query(db, QStringLiteral("SELECT count(*) FROM sqlite_master WHERE name = 'indexer_old'")), "0");
    // Version 1 has no host for a bin, so the added column starts as NULL. ifnull spells that out
    // as a word, which keeps it apart from an empty string.
    EXPECT_EQ(Query(db, QStringLiteral("SELECT id, ifnull(hostid, 'NULL'), binindexerid FROM bin ORDER BY id")),
              "1|NULL|1,2|NULL|2");
    // Renumbering the indexers would leave these references to 3 and 5 dangling or pointing at the
    // wrong indexer.
    EXPECT_EQ(Query(db, QStringLiteral("SELECT id, binid, indexerid, statusid FROM binindexer ORDER BY id")),
              "1|1|3|4,2|2|5|2");
    // Here the order is crossed: row 1 refers to indexer 5 and row 2 to indexer 3. A migration
    // that paired log rows and indexers by position would show up.
    EXPECT_EQ(Query(db, QStringLiteral("SELECT id, mobid, indexerid, ifnull(patfile, 'NULL'), statusid FROM "
                                       "mobindexer ORDER BY id")),
              "1|1|5|a.pat|4,2|1|3|NULL|2");
    EXPECT_EQ(Query(db, QStringLiteral("SELECT id, name FROM status ORDER BY id")), kAllStatusRows);
    EXPECT_EQ(Query(db, QStringLiteral("PRAGMA foreign_key_check")), "");
    // The log tables still refer to the (new) indexer table.
    EXPECT_EQ(Query(db, QStringLiteral("SELECT name FROM sqlite_master WHERE sql LIKE '%indexer_old%'")), "");
    // Renaming a table in SQLite can rewrite the REFERENCES clauses of other tables, so the target
    // is read from the parsed schema as well. "table" and "from" are quoted because they are SQL
    // keywords.
    EXPECT_EQ(Query(db, QStringLiteral("SELECT DISTINCT \"table\" FROM pragma_foreign_key_list('binindexer') "
                                       "WHERE \"from\" = 'indexerid'")),
              "indexer");
    EXPECT_EQ(Query(db, QStringLiteral("SELECT DISTINCT \"table\" FROM pragma_foreign_key_list('mobindexer') "
                                       "WHERE \"from\" = 'indexerid'")),
              "indexer");
    // The index, table and triggers that version 3 adds must be there for a file that began at
    // version 1, too.
    EXPECT_EQ(Query(db, QStringLiteral("SELECT count(*) FROM sqlite_master WHERE name IN ('bin_type_idx', "
                                       "'patcleanup', 'save_patfile_ondelete_mobindexer', "
                                       "'save_patfile_onupdate_mobindexer', 'remove_patfile_ondelete_patcleanup')")),
              "5");
    // This is a setting of the connection and not of the file. Left on, it would change how later
    // ALTER TABLE statements on the same connection behave.
    EXPECT_EQ(Query(db, QStringLiteral("PRAGMA legacy_alter_table")), "0");
}

TEST(SchemaUpgrade, Version1KeepsEveryIdAndReference) {
    TempProject project;
    MakeVersion1(project.path(), Version1Rows());
    CKestrix db(project.path(), CKestrix::DefaultFileSystem);
    ASSERT_TRUE(db.InitializeSchema());
    EXPECT_EQ(db.GetLastError(nullptr), 0);
    ExpectUpgradedRows(db);
    // The cascades checked below depend on enforcement being on again after the upgrade.
    EXPECT_TRUE(ForeignKeysOn(db));
    EXPECT_EQ(db.GetHost(), 2);  // host of the last migrated indexer

    // The references work as declared: the added host column of bin, and the
    // log rows through their indexer.
    ASSERT_EQ(Query(db, QStringLiteral("UPDATE bin SET hostid = 2 WHERE id = 2")), "");
    // Deleting host 2 sets off a chain: indexer 5 goes with its host, and binindexer row 2 and
    // mobindexer row 1 go with indexer 5. Indexer 3, binindexer row 1 and mobindexer row 2 belong
    // to host 1 and stay.
    ASSERT_EQ(Query(db, QStringLiteral("DELETE FROM host WHERE id = 2")), "");
    EXPECT_EQ(Query(db, QStringLiteral("SELECT id FROM indexer")), "3");
    EXPECT_EQ(Query(db, QStringLiteral("SELECT id FROM binindexer")), "1");
    EXPECT_EQ(Query(db, QStringLiteral("SELECT id FROM mobindexer")), "2");
    // The bin outlives its host. Its reference is set to NULL, whereas the indexer is deleted.
    EXPECT_EQ(Query(db, QStringLiteral("SELECT ifnull(hostid, 'NULL') FROM bin WHERE id = 2")), "NULL");
    // The deleted mobindexer row 1 carried 'a.pat', and the delete trigger saved that name here.
    // This also shows that the trigger fires for rows removed by a cascade.
    EXPECT_EQ(Query(db, QStringLiteral("SELECT pat FROM patcleanup")), "a.pat");
}

TEST(SchemaUpgrade, Version1RunsUnderTheSchemaStepWithEnforcementKept) {
    // The upgrade has to give back the setting it found, so both values are tried. A version that
    // simply switched enforcement on at the end would pass for true and fail for false.
    for (bool enforced : {true, false}) {
        SCOPED_TRACE(enforced);
        TempProject project;
        MakeVersion1(project.path(), Version1Rows());
        CKestrix db(project.path(), CKestrix::DefaultFileSystem);
        ASSERT_TRUE(db.EnableForeignKeys(enforced));
        // No explicit InitializeSchema here: storing a preference needs the current schema and so
        // runs the upgrade first.
        ASSERT_TRUE(db.SetPreference("k", "v"));
        ExpectUpgradedRows(db);
        EXPECT_EQ(ForeignKeysOn(db), enforced);
    }
}

// A version-1 file as another program wrote it, without this library.
TEST(SchemaUpgrade, Version1WrittenElsewhere) {
    TempProject project;
    // The page size comes first because SQLite applies it only while the file is still empty. The
    // script row carries docid 2 to match bin 2, which is inserted later; no foreign key ties the
    // two together, only the triggers on bin do.
    const char* const script = R"sql(
PRAGMA page_size = 1024;
CREATE TABLE preference (key TEXT UNIQUE, value TEXT NOT NULL);
CREATE TABLE bin (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, uid TEXT, type INTEGER NOT NULL,
    modified INTEGER NOT NULL, binindexerid INTEGER,
    FOREIGN KEY (binindexerid) REFERENCES binindexer(id) ON DELETE SET NULL ON UPDATE CASCADE);
CREATE UNIQUE INDEX bin_name_idx ON bin (name ASC);
CREATE INDEX bin_uid_idx ON bin (uid ASC);
CREATE INDEX bin_binindexerid_idx ON bin (binindexerid DESC);
CREATE TABLE mob (id INTEGER PRIMARY KEY AUTOINCREMENT, smpteid TEXT UNIQUE, name TEXT NOT NULL,
    type INTEGER NOT NULL, modified INTEGER NOT NULL, mobindexerid INTEGER,
    FOREIGN KEY (mobindexerid) REFERENCES mobindexer(id) ON DELETE SET NULL ON UPDATE CASCADE);
CREATE INDEX mob_name_idx ON mob (name ASC);
CREATE INDEX mob_type_idx ON mob (type ASC);
CREATE INDEX mob_mobindexerid_idx ON mob (mobindexerid DESC);
CREATE TABLE mobref (mobid INTEGER, refmobid INTEGER, tracklist TEXT, offsetinsecs INTEGER NOT NULL,
    durationinsecs INTEGER NOT NULL, PRIMARY KEY (mobid, refmobid),
    FOREIGN KEY (mobid) REFERENCES mob(id) ON DELETE CASCADE ON UPDATE CASCADE,
    FOREIGN KEY (refmobid) REFERENCES mob(id) ON DELETE CASCADE ON UPDATE CASCADE);
CREATE INDEX mobref_mobid_idx ON mobref (mobid ASC);
CREATE INDEX mobref_refmobid_idx ON mobref (refmobid ASC);
CREATE TABLE binmob (id INTEGER PRIMARY KEY AUTOINCREMENT, binid INTEGER, mobid INTEGER, name TEXT,
    modified INTEGER NOT NULL,
    FOREIGN KEY (binid) REFERENCES bin(id) ON DELETE CASCADE ON UPDATE CASCADE,
    FOREIGN KEY (mobid) REFERENCES mob(id) ON DELETE CASCADE ON UPDATE CASCADE);
CREATE INDEX binmob_binid_idx ON binmob (binid ASC);
CREATE INDEX binmob_mobid_idx ON binmob (mobid ASC);
CREATE INDEX binmob_name_idx ON binmob (name ASC);
CREATE TABLE bincolumn (id INTEGER PRIMARY KEY AUTOINCREMENT, custom INTEGER NOT NULL, name TEXT NOT NULL,
    UNIQUE(custom, name));
CREATE INDEX bincolumn_name_idx ON bincolumn (name ASC);
CREATE TABLE columndata (binmobid INTEGER, bincolumnid INTEGER, value TEXT, UNIQUE (binmobid, bincolumnid),
    FOREIGN KEY (binmobid) REFERENCES binmob(id) ON DELETE CASCADE ON UPDATE CASCADE,
    FOREIGN KEY (bincolumnid) REFERENCES bincolumn(id) ON DELETE CASCADE ON UPDATE CASCADE);
CREATE INDEX columndata_binmobid_idx ON columndata (binmobid ASC);
CREATE INDEX columndata_bincolumnid_idx ON columndata (bincolumnid ASC);
CREATE INDEX columndata_value_idx ON columndata (value ASC);
CREATE TABLE status (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT UNIQUE NOT NULL);
CREATE TABLE indexer (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT UNIQUE NOT NULL);
CREATE TABLE mobindexer (id INTEGER PRIMARY KEY AUTOINCREMENT, mobid INTEGER NOT NULL,
    indexerid INTEGER NOT NULL, mobmodified INTEGER NOT NULL, starttime TEXT, stoptime TEXT, patfile TEXT,
    statusid INTEGER NOT NULL,
    FOREIGN KEY (mobid) REFERENCES mob(id) ON DELETE CASCADE ON UPDATE CASCADE,
    FOREIGN KEY (indexerid) REFERENCES indexer(id) ON DELETE CASCADE ON UPDATE CASCADE,
    FOREIGN KEY (statusid) REFERENCES status(id) ON DELETE CASCADE ON UPDATE CASCADE);
CREATE INDEX mobindexer_mobid_idx ON mobindexer (mobid ASC);
CREATE INDEX mobindexer_indexerid_idx ON mobindexer (indexerid ASC);
CREATE INDEX mobindexer_statusid_idx ON mobindexer (statusid ASC);
CREATE TABLE binindexer (id INTEGER PRIMARY KEY AUTOINCREMENT, binid INTEGER, indexerid INTEGER,
    binmodified INTEGER NOT NULL, starttime TEXT, stoptime TEXT, statusid INTEGER NOT NULL,
    FOREIGN KEY (binid) REFERENCES bin(id) ON DELETE CASCADE ON UPDATE CASCADE,
    FOREIGN KEY (indexerid) REFERENCES indexer(id) ON DELETE CASCADE ON UPDATE CASCADE,
    FOREIGN KEY (statusid) REFERENCES status(id) ON DELETE CASCADE ON UPDATE CASCADE);
CREATE INDEX binindexer_binid_idx ON binindexer (binid ASC);
CREATE INDEX binindexer_indexerid_idx ON binindexer (indexerid ASC);
CREATE INDEX binindexer_statusid_idx ON binindexer (statusid ASC);
CREATE VIRTUAL TABLE script USING fts3(content TEXT);
CREATE TRIGGER delete_bin_script DELETE ON bin BEGIN DELETE FROM script WHERE docid = old.id; END;
CREATE TRIGGER update_bin_script_docid UPDATE OF id ON bin BEGIN
    UPDATE script SET docid = new.id WHERE docid = old.id; END;
INSERT INTO status VALUES(1, 'idle'), (2, 'indexing'), (3, 'pausing'), (4, 'completed'), (5, 'aborted'),
    (6, 'failed'), (7, 'offline');
INSERT INTO script(docid, content) VALUES(2, 'the script of b2');
PRAGMA user_version = 1;
)sql";
    sqlite3* handle = nullptr;
    ASSERT_EQ(sqlite3_open(project.path().c_str(), &handle), SQLITE_OK);
    char* message = nullptr;
    int rc = sqlite3_exec(handle, script, nullptr, nullptr, &message);
    // After the first failure the remaining rows are skipped, so rc and message keep describing
    // that failure and the message is not overwritten.
    for (const char* row : kVersion1Rows)
        if (rc == SQLITE_OK) rc = sqlite3_exec(handle, row, nullptr, nullptr, &message);
    // The text is copied before SQLite's buffer is freed. The result is asserted after the handle
    // is closed, so a failure does not leave the connection open.
    const std::string error = message ? message : "";
    sqlite3_free(message);
    sqlite3_close(handle);
    ASSERT_EQ(rc, SQLITE_OK) << error;

    CKestrix db(project.path(), CKestrix::DefaultFileSystem);
    ASSERT_TRUE(db.InitializeSchema());
    ExpectUpgradedRows(db);
    // The script row must survive under its docid. Had the upgrade deleted and reinserted bin 2,
    // the trigger delete_bin_script would have removed it.
    EXPECT_EQ(Query(db, QStringLiteral("SELECT docid FROM script WHERE script MATCH 'script'")), "2");
    EXPECT_TRUE(ForeignKeysOn(db));
}

// A failed upgrade leaves the version-1 file exactly as it was, readable by
// clients of version 1 and open to a later attempt.
TEST(SchemaUpgrade, FailedVersion1UpgradeLeavesTheFileAsItWas) {
    const struct {
        const char* what;
        // Appended to the ordinary version-1 rows, so the file also holds data that would upgrade
        // well and must not be left half converted.
        std::vector<const char*> extraRows;
        // -1 stands for an error raised by the library itself, such as a name with no slash or
        // with two. Other values are SQLite's own result codes, here 1 for SQLITE_ERROR.
        long error;
        // Searched for as a part of the error text, so a fragment is enough.
        const char* errorText;
        const char* repair;  // raw SQL after which the upgrade succeeds
    } cases[] = {
        {"an indexer name without a host",
         {"INSERT INTO indexer VALUES(7, 'svc')"},
         -1,
         "CKestrix::SetIndexer: name not of the form 'hostName/indexerName'!",
         "UPDATE indexer SET name = 'hostC/svc' WHERE id = 7"},
        {"an indexer name of three pieces",
         {"INSERT INTO indexer VALUES(7, 'a/b/c')"},
         -1,
         "name not of the form",
         "DELETE FROM indexer WHERE id = 7"},
        {"a table in the way of the rename",
         {"CREATE TABLE indexer_old(x)"},
         1,
         "there is already another table or index with this name: indexer_old",
         "DROP TABLE indexer_old"},
        {"a host table of another shape",
         {"CREATE TABLE host(id INTEGER PRIMARY KEY, label TEXT)"},
         1,
         "no such column: name",
         "DROP TABLE host"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempProject project;
        std::vector<const char*> rows = Version1Rows();
        rows.insert(rows.end(), c.extraRows.begin(), c.extraRows.end());
        MakeVersion1(project.path(QStringLiteral("v1.db")), rows);
        // The snapshots are taken before the attempt and compared with the same queries
        // afterwards.
        const std::string objects = SchemaObjects(project.path(QStringLiteral("v1.db")));
        const std::string indexers =
            RawQuery(project.path(QStringLiteral("v1.db")), "SELECT * FROM indexer ORDER BY id");
        // sqlite_sequence remembers the highest id given out for each AUTOINCREMENT table. Changes
        // to it would alter the ids of later rows even if the visible rows were restored.
        const std::string sequence =
            RawQuery(project.path(QStringLiteral("v1.db")), "SELECT * FROM sqlite_sequence ORDER BY name");

        // An object that has a host already keeps it.
        CKestrix db(project.path(QStringLiteral("v3.db")), CKestrix::DefaultFileSystem);
        // The host is set in a separate file, and the object is then pointed at the version-1
        // file, which has no host of its own to offer.
        ASSERT_TRUE(db.SetHost("kept"));
        ASSERT_EQ(db.GetHost(), 1);
        db.ChangeDatabaseName(project.path(QStringLiteral("v1.db")), CKestrix::DefaultFileSystem);

        EXPECT_FALSE(db.InitializeSchema());
        std::string text;
        EXPECT_EQ(db.GetLastError(&text), c.error);
        EXPECT_NE(text.find(c.errorText), std::string::npos) << text;
        // The next three checks cover the connection: the failure path must restore both settings
        // and leave no transaction open, or later calls on this object would run under different
        // rules.
        EXPECT_TRUE(ForeignKeysOn(db));
        EXPECT_EQ(Query(db, QStringLiteral("PRAGMA legacy_alter_table")), "0");
        EXPECT_FALSE(db.InTransaction());
        // A successful upgrade of these rows leaves host 2 selected, so finding 1 here shows that
        // the failed attempt did not leak its progress into the object.
        EXPECT_EQ(db.GetHost(), 1);
        EXPECT_EQ(UserVersion(db), 1);
        EXPECT_EQ(SchemaObjects(project.path(QStringLiteral("v1.db"))), objects);
        EXPECT_EQ(RawQuery(project.path(QStringLiteral("v1.db")), "SELECT * FROM indexer ORDER BY id"), indexers);
        EXPECT_EQ(RawQuery(project.path(QStringLiteral("v1.db")), "SELECT * FROM sqlite_sequence ORDER BY name"),
                  sequence);

        // The schema step tries again, and the repaired file upgrades.
        EXPECT_FALSE(db.SetPreference("k", "v"));
        EXPECT_EQ(db.GetLastError(nullptr), c.error);
        // The repair goes to the file by path, while the object that failed stays open. That
        // object must notice the change without being reopened.
        ASSERT_EQ(RawQuery(project.path(QStringLiteral("v1.db")), c.repair), "");
        EXPECT_TRUE(db.SetPreference("k", "v"));
        // The variable still holds the text of the earlier failure, so it is emptied before asking
        // again.
        text.clear();
        db.GetLastError(&text);
        EXPECT_EQ(text, "");
        EXPECT_EQ(UserVersion(db), 3);
        // The query is limited to indexers 3 and 5 because the first case repairs row 7 instead of
        // deleting it, which leaves a third indexer on 'hostC'.
        EXPECT_EQ(Query(db, QStringLiteral("SELECT id, hostid FROM indexer WHERE id IN (3, 5) ORDER BY id")),
                  "3|1,5|2");
    }
}

// Enforcement cannot be switched off inside a transaction, and with it on the
// upgrade would lose every log row: it waits until the transaction has ended.
TEST(SchemaUpgrade, Version1WaitsForTheCallersTransaction) {
    TempProject project;
    MakeVersion1(project.path(), Version1Rows());
    const std::string objects = SchemaObjects(project.path());
    CKestrix db(project.path(), CKestrix::DefaultFileSystem);
    // Beginning a transaction does not itself run the schema step, so the file is still at version
    // 1 when InitializeSchema is called.
    ASSERT_TRUE(db.BeginTransaction());
    EXPECT_FALSE(db.InitializeSchema());
    std::string text;
    EXPECT_EQ(db.GetLastError(&text), -1);
    EXPECT_NE(text.find("inside a transaction"), std::string::npos) << text;
    EXPECT_FALSE(db.SetPreference("k", "v"));
    // The refused upgrade must leave the caller's transaction usable, so the commit succeeds and,
    // as the next checks show, changes nothing in the schema.
    ASSERT_TRUE(db.Commit());
    EXPECT_EQ(SchemaObjects(project.path()), objects);
    EXPECT_EQ(UserVersion(db), 1);

    // The refusal is not remembered: the same object upgrades the file once the transaction is
    // over.
    ASSERT_TRUE(db.InitializeSchema());
    ExpectUpgradedRows(db);
}

TEST(SchemaUpgrade, Version2GetsTheVersion3Objects) {
    TempProject project;
    {
        CKestrix db(project.path(), CKestrix::DefaultFileSystem);
        ASSERT_TRUE(db.InitializeSchema2());
        // Status 7 is removed and status 3 renamed, to tell filling in missing rows from
        // overwriting existing ones. The bin's last value is its host id, 4, which refers to the
        // host inserted just before it.
        for (const char* statement :
             {"DELETE FROM status WHERE id = 7", "UPDATE status SET name = 'waiting' WHERE id = 3",
              "INSERT INTO host VALUES(4, 'hostA')", "INSERT INTO bin VALUES(1, '/abs/b1', NULL, 0, 100, NULL, 4)"})
            ASSERT_EQ(Query(db, QString::fromLatin1(statement)), "") << statement;
    }
    CKestrix db(project.path(), CKestrix::DefaultFileSystem);
    ASSERT_TRUE(db.InitializeSchema());
    EXPECT_EQ(UserVersion(db), 3);
    // The missing row 7 is back, while row 3 keeps the name 'waiting'.
    EXPECT_EQ(Query(db, QStringLiteral("SELECT id, name FROM status ORDER BY id")),
              "1|idle,2|indexing,3|waiting,4|completed,5|aborted,6|failed,7|offline");
    // The names are listed, not counted, so a failure shows which object is missing. Sorting makes
    // the order independent of the order of creation.
    EXPECT_EQ(Query(db, QStringLiteral("SELECT name FROM sqlite_master WHERE name IN ('bin_type_idx', 'patcleanup', "
                                       "'save_patfile_ondelete_mobindexer', 'save_patfile_onupdate_mobindexer', "
                                       "'remove_patfile_ondelete_patcleanup') ORDER BY name")),
              "bin_type_idx,patcleanup,remove_patfile_ondelete_patcleanup,save_patfile_ondelete_mobindexer,"
              "save_patfile_onupdate_mobindexer");
    EXPECT_EQ(Query(db, QStringLiteral("SELECT id, name, hostid FROM bin")), "1|/abs/b1|4");
}

// The 2-to-3 upgrade lets a failure to write the status rows reach the caller.
TEST(SchemaUpgrade, Version2StatusFailureThrows) {
    TempProject project;
    {
        CKestrix db(project.path(), CKestrix::DefaultFileSystem);
        ASSERT_TRUE(db.InitializeSchema2());
        // Together with the next statement this sets up a clash: id 1 is free, but its name 'idle'
        // now belongs to id 9. Writing the standard row 1 then breaks the uniqueness of names.
        ASSERT_EQ(Query(db, QStringLiteral("DELETE FROM status WHERE id = 1")), "");
        ASSERT_EQ(Query(db, QStringLiteral("INSERT INTO status VALUES(9, 'idle')")), "");
    }
    CKestrix db(project.path(), CKestrix::DefaultFileSystem);
    // If no exception comes, the comparison below fails with this text as the actual value.
    std::string thrown = "nothing thrown";
    try {
        db.InitializeSchema();
    } catch (const std::runtime_error& e) {
        thrown = e.what();
    }
    // Unlike a failed upgrade from version 1, which returns false, this failure arrives as an
    // exception. The error number stays available as well; 19 is SQLITE_CONSTRAINT.
    EXPECT_EQ(thrown, "CKestrix::SetStatusData - unable to exec!");
    EXPECT_EQ(db.GetLastError(nullptr), 19);
    // The version number must not advance, so the file still counts as version 2 for a later
    // attempt.
    EXPECT_EQ(UserVersion(db), 2);
}

}  // namespace

// Whichever call meets the malformed name first, on a fresh object, and each
// call after it: the reason stays readable, never error 0.
TEST(SchemaUpgrade, EveryAttemptOfAFailedVersion1UpgradeCarriesTheReason) {
    const struct {
        const char* name;
        // The lambdas capture nothing, so they convert to a plain function pointer. The name
        // passed to SetIndexer below is well formed, so the reported error can only stem from the
        // row in the file.
        bool (*call)(CKestrix&);
    } calls[] = {
        {"InitializeSchema", [](CKestrix& db) { return db.InitializeSchema(); }},
        {"UpgradeSchemaSchema1To2", [](CKestrix& db) { return db.UpgradeSchemaSchema1To2(); }},
        {"SetIndexer", [](CKestrix& db) { return db.SetIndexer("hostA/svc"); }},
        {"SetPreference", [](CKestrix& db) { return db.SetPreference("k", "v"); }},
    };
    for (const auto& call : calls) {
        SCOPED_TRACE(call.name);
        // A new project for each call keeps one entry from seeing a file or an object that another
        // has already used.
        TempProject project;
        std::vector<const char*> rows = Version1Rows();
        rows.push_back("INSERT INTO indexer VALUES(7, 'svc')");
        MakeVersion1(project.path(), rows);
        CKestrix db(project.path(), CKestrix::DefaultFileSystem);
        // Both attempts use the same object, so the second shows that state kept from the first
        // neither hides the reason nor lets the call pass.
        for (int attempt = 1; attempt <= 2; ++attempt) {
            SCOPED_TRACE(attempt);
            EXPECT_FALSE(call.call(db));
            std::string text;
            EXPECT_EQ(db.GetLastError(&text), -1);
            EXPECT_EQ(text, "CKestrix::SetIndexer: name not of the form 'hostName/indexerName'!");
            EXPECT_EQ(UserVersion(db), 1);
        }
    }
}
