/*
 * Checks how a database file gets its schema: what a complete creation yields for versions 1 to 3,
 * what happens when the file is already current, has an unknown version or holds objects
 * beforehand, and what a failed attempt leaves. Creation is started through InitializeSchema, its
 * numbered variants, or SetPreference, which runs the same step on demand. The results are read
 * back as text from sqlite_master, the status rows and two numbers: user_version names the schema
 * and stays 0 until creation succeeds, while the schema version is SQLite's own change counter.
 */
#include "schema/schema_fixture.h"

#include <kestrix/kestrix.h>

#include <QRegularExpression>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

using kestrix_test::ForeignKeysOn;
using kestrix_test::LogCapture;
using kestrix_test::Query;
using kestrix_test::RawQuery;
using kestrix_test::SchemaVersion;
using kestrix_test::TempProject;
using kestrix_test::UserVersion;

namespace {

const char* const kAllStatusRows = "1|idle,2|indexing,3|pausing,4|completed,5|aborted,6|failed,7|offline";

// The sql filter drops the indexes SQLite makes by itself for UNIQUE columns, whose sql is NULL,
// so the index list holds only those created by name. sqlite_sequence has sql and therefore stays
// in the table list.
std::string Names(CKestrix& db, const char* type) {
    return Query(db, QStringLiteral("SELECT name FROM sqlite_master WHERE type = '%1' AND sql IS NOT NULL "
                                    "ORDER BY name")
                         .arg(QLatin1String(type)));
}

class SchemaCreationOn : public ::testing::TestWithParam<CKestrix::FileSystem> {};

INSTANTIATE_TEST_SUITE_P(FileSystems, SchemaCreationOn,
                         ::testing::Values(CKestrix::DefaultFileSystem, CKestrix::DotFileSystem));

TEST_P(SchemaCreationOn, NewFileGetsCurrentVersion) {
    TempProject project;
    CKestrix db(project.path(), GetParam());
    ASSERT_TRUE(db.InitializeSchema());
    // The one expectation here that depends on the file system; the objects and version numbers
    // must be the same on both.
    EXPECT_EQ(Query(db, QStringLiteral("PRAGMA page_size")), GetParam() == CKestrix::DotFileSystem ? "32768" : "4096");
    EXPECT_EQ(db.GetLastError(nullptr), 0);
    EXPECT_EQ(UserVersion(db), 3);
    EXPECT_EQ(SchemaVersion(db), 44);
    // Includes the three script_ shadow tables that the full-text module makes for script, and
    // sqlite_sequence, which SQLite adds for AUTOINCREMENT columns.
    EXPECT_EQ(Names(db, "table"),
              "bin,bincolumn,binindexer,binmob,columndata,host,indexer,mob,mobindexer,mobref,patcleanup,preference,"
              "script,script_content,script_segdir,script_segments,sqlite_sequence,status");
    EXPECT_EQ(Names(db, "index"),
              "bin_binindexerid_idx,bin_name_idx,bin_type_idx,bin_uid_idx,bincolumn_name_idx,binindexer_binid_idx,"
              "binindexer_indexerid_idx,binindexer_statusid_idx,binmob_binid_idx,binmob_mobid_idx,binmob_name_idx,"
              "columndata_bincolumnid_idx,columndata_binmobid_idx,columndata_value_idx,mob_mobindexerid_idx,"
              "mob_name_idx,mob_type_idx,mobindexer_indexerid_idx,mobindexer_mobid_idx,mobindexer_statusid_idx,"
              "mobref_mobid_idx,mobref_refmobid_idx");
    EXPECT_EQ(Query(db, QStringLiteral("SELECT name || ' ON ' || tbl_name FROM sqlite_master WHERE type = 'trigger' "
                                       "ORDER BY name")),
              "delete_bin_script ON bin,remove_patfile_ondelete_patcleanup ON patcleanup,"
              "save_patfile_ondelete_mobindexer ON mobindexer,save_patfile_onupdate_mobindexer ON mobindexer,"
              "update_bin_script_docid ON bin");
    EXPECT_EQ(Query(db, QStringLiteral("SELECT id, name FROM status ORDER BY id")), kAllStatusRows);
    EXPECT_EQ(Query(db, QStringLiteral("SELECT name FROM pragma_table_info('bin') ORDER BY cid")),
              "id,name,uid,type,modified,binindexerid,hostid");
    EXPECT_EQ(Query(db, QStringLiteral("SELECT name FROM pragma_table_info('indexer') ORDER BY cid")),
              "id,name,hostid");
    // SQLite keeps enforcement per connection and not in the file, so it has to be on here without
    // the test having asked for it.
    EXPECT_TRUE(ForeignKeysOn(db));
}

// The constants are what a complete creation yields on this SQLite.
TEST(SchemaCreation, EachVersionYieldsItsInitialSchemaVersion) {
    const struct {
        long version;
        bool (CKestrix::*initialize)();
        long constant;
        // Written out as a number, so that a constant changed together with the creation
        // statements still shows up as a difference.
        long expected;
        const char* tables;  // besides sqlite_sequence and the full-text shadow tables
    } cases[] = {
        {1, &CKestrix::InitializeSchema1, CKestrix::InitialSchemaVersion1(), 38,
         "bin,bincolumn,binindexer,binmob,columndata,indexer,mob,mobindexer,mobref,preference,script,status"},
        {2, &CKestrix::InitializeSchema2, CKestrix::InitialSchemaVersion2(), 39,
         "bin,bincolumn,binindexer,binmob,columndata,host,indexer,mob,mobindexer,mobref,preference,script,status"},
        {3, &CKestrix::InitializeSchema3, CKestrix::InitialSchemaVersion3(), 44,
         "bin,bincolumn,binindexer,binmob,columndata,host,indexer,mob,mobindexer,mobref,patcleanup,preference,script,"
         "status"},
    };
    EXPECT_EQ(CKestrix::InitialSchemaVersion(), CKestrix::InitialSchemaVersion3());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        TempProject project;
        CKestrix db(project.path(), CKestrix::DefaultFileSystem);
        // The parentheses around db.*c.initialize are required, because a call binds tighter than
        // the .* operator.
        ASSERT_TRUE((db.*c.initialize)());
        EXPECT_EQ(c.constant, c.expected);
        EXPECT_EQ(SchemaVersion(db), c.constant);
        EXPECT_EQ(UserVersion(db), c.version);
        EXPECT_EQ(Query(db, QStringLiteral("SELECT id, name FROM status ORDER BY id")), kAllStatusRows);
        // The inner query sorts and the outer one joins the names into a single string. LIKE
        // 'script_%' needs at least one character after "script", so the shadow tables drop out
        // while script itself stays.
        EXPECT_EQ(Query(db, QStringLiteral("SELECT group_concat(name) FROM (SELECT name FROM sqlite_master WHERE "
                                           "type = 'table' AND name NOT LIKE 'sqlite_%' AND name NOT LIKE 'script_%' "
                                           "ORDER BY name)")),
                  c.tables);
    }
}

TEST(SchemaCreation, OlderVersionsHaveTheirOwnShapes) {
    TempProject project;
    CKestrix v1(project.path(QStringLiteral("v1.db")), CKestrix::DefaultFileSystem);
    ASSERT_TRUE(v1.InitializeSchema1());
    EXPECT_EQ(Query(v1, QStringLiteral("PRAGMA page_size")), "1024");
    EXPECT_EQ(Query(v1, QStringLiteral("SELECT name FROM pragma_table_info('bin') ORDER BY cid")),
              "id,name,uid,type,modified,binindexerid");
    EXPECT_EQ(Query(v1, QStringLiteral("SELECT name FROM pragma_table_info('indexer') ORDER BY cid")), "id,name");
    EXPECT_EQ(Query(v1, QStringLiteral("SELECT count(*) FROM sqlite_master WHERE name = 'bin_type_idx'")), "0");

    CKestrix v2(project.path(QStringLiteral("v2.db")), CKestrix::DefaultFileSystem);
    ASSERT_TRUE(v2.InitializeSchema2());
    EXPECT_EQ(Query(v2, QStringLiteral("SELECT name FROM pragma_table_info('bin') ORDER BY cid")),
              "id,name,uid,type,modified,binindexerid,hostid");
    // AND binds tighter than OR, so this counts the index by its name plus the triggers on the two
    // listed tables; 0 rules out both.
    EXPECT_EQ(Query(v2, QStringLiteral("SELECT count(*) FROM sqlite_master WHERE name = 'bin_type_idx' OR type = "
                                       "'trigger' AND tbl_name IN ('mobindexer', 'patcleanup')")),
              "0");
}

TEST(SchemaCreation, CurrentFileIsOnlyNoted) {
    TempProject project;
    {
        // The inner scope closes the creating connection, so the one opened below has to recognise
        // the schema from the file alone.
        CKestrix creator(project.path(), CKestrix::DefaultFileSystem);
        ASSERT_TRUE(creator.InitializeSchema());
    }
    const std::string before = kestrix_test::SchemaObjects(project.path());
    CKestrix db(project.path(), CKestrix::DefaultFileSystem);
    EXPECT_TRUE(db.InitializeSchema());
    // The second call covers a connection that has already been through the check.
    EXPECT_TRUE(db.InitializeSchema());
    EXPECT_EQ(SchemaVersion(db), 44);
    EXPECT_EQ(kestrix_test::SchemaObjects(project.path()), before);
}

// The schema step follows the file that is open, not the one opened before.
TEST(SchemaCreation, ReopeningOnANewFileCreatesItsSchema) {
    TempProject project;
    CKestrix db(project.path(QStringLiteral("first.db")), CKestrix::DefaultFileSystem);
    // InitializeSchema is not called anywhere in this test: SetPreference creates the schema
    // before it stores the value.
    ASSERT_TRUE(db.SetPreference("k", "first"));
    db.ChangeDatabaseName(project.path(QStringLiteral("second.db")), CKestrix::DefaultFileSystem);
    // This would fail for want of a preference table if the object still counted the schema as
    // done because of first.db.
    EXPECT_TRUE(db.SetPreference("k", "second"));
    EXPECT_EQ(db.GetLastError(nullptr), 0);
    EXPECT_EQ(UserVersion(db), 3);
    EXPECT_EQ(RawQuery(project.path(QStringLiteral("first.db")), "SELECT value FROM preference"), "first");
}

TEST(SchemaCreation, LaterVersionIsLeftAlone) {
    // 4 is the first number after the current version, 100 lies far beyond it, and -1 shows that
    // negative numbers are refused as well.
    for (long version : {4L, 100L, -1L}) {
        SCOPED_TRACE(version);
        TempProject project;
        CKestrix db(project.path(), CKestrix::DefaultFileSystem);
        ASSERT_EQ(db.SetUserVersion(version), 0);
        EXPECT_FALSE(db.InitializeSchema());
        EXPECT_EQ(db.GetLastError(nullptr), -1);
        // The write is refused with the same error, instead of creating tables under a version
        // number the library does not know.
        EXPECT_FALSE(db.SetPreference("k", "v"));
        EXPECT_EQ(db.GetLastError(nullptr), -1);
        EXPECT_EQ(UserVersion(db), version);
        EXPECT_EQ(Query(db, QStringLiteral("SELECT count(*) FROM sqlite_master")), "0");
    }
}

// Creation over a file that already holds objects: what is there is kept,
// the result depends on whether the schema count still comes out right, and
// a failed creation leaves nothing of its own behind.
TEST(SchemaCreation, FileWithObjectsBeforeCreation) {
    const QString statusTable =
        QStringLiteral("CREATE TABLE status (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT UNIQUE NOT NULL)");
    // Creation keeps status rows it finds. With (3, 'waiting') and (9, 'spare') present, id 3
    // keeps its name and the six missing ids are added. With (9, 'pausing') present, adding id 3
    // as 'pausing' breaks the unique name, so creation fails with 19, SQLite's constraint error,
    // and is undone down to that one row.
    const struct {
        const char* what;
        std::vector<QString> setup;
        bool created;
        long error;              // GetLastError afterwards
        const char* errorText;   // part of the error text
        const char* loggedWhat;  // the exception text of the critical line, or null
        // Also null in the last case, where the table exists but has no name column to select.
        const char* status;      // status rows afterwards, when there is a status table to read
    } cases[] = {
        {"an object of someone else",
         {QStringLiteral("CREATE TABLE foo(x)")},
         false,
         -1,
         "the file holds objects that are not of the schema: table foo",
         nullptr,
         nullptr},
        {"objects of someone else beside a table of the schema",
         {QStringLiteral("CREATE TABLE preference (key TEXT UNIQUE, value TEXT NOT NULL)"),
          QStringLiteral("CREATE TABLE notes(x)"), QStringLiteral("CREATE INDEX notes_x ON notes(x)"),
          QStringLiteral("CREATE VIEW v AS SELECT 1")},
         false,
         -1,
         "not of the schema: index notes_x, table notes, view v",
         nullptr,
         nullptr},
        {"the full-text table",
         {QStringLiteral("CREATE VIRTUAL TABLE script USING fts3(content TEXT)")},
         false,
         1,
         "already exists",
         nullptr,
         nullptr},
        {"a table of an interrupted creation",
         {QStringLiteral("CREATE TABLE preference (key TEXT UNIQUE, value TEXT NOT NULL)"),
          QStringLiteral("INSERT INTO preference VALUES('kept', 'yes')")},
         true,
         0,
         "",
         nullptr,
         kAllStatusRows},
        {"status rows with other names",
         {statusTable, QStringLiteral("INSERT INTO status VALUES(3, 'waiting')"),
          QStringLiteral("INSERT INTO status VALUES(9, 'spare')")},
         true,
         0,
         "",
         nullptr,
         "1|idle,2|indexing,3|waiting,4|completed,5|aborted,6|failed,7|offline,9|spare"},
        {"a status name held by another id",
         {statusTable, QStringLiteral("INSERT INTO status VALUES(9, 'pausing')")},
         false,
         19,
         "UNIQUE",
         "CKestrix::SetStatusData - unable to exec!",
         "9|pausing"},
        {"a status table of another shape",
         {QStringLiteral("CREATE TABLE status (id INTEGER PRIMARY KEY AUTOINCREMENT, label TEXT)")},
         false,
         1,
         "no column named name",
         "CKestrix::SetStatusData - unable to prepare!",
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempProject project;
        CKestrix db(project.path(), CKestrix::DefaultFileSystem);
        for (const QString& statement : c.setup) ASSERT_EQ(Query(db, statement), "");
        LogCapture log;
        EXPECT_EQ(db.InitializeSchema(), c.created);
        std::string text;
        EXPECT_EQ(db.GetLastError(&text), c.error);
        EXPECT_NE(text.find(c.errorText), std::string::npos) << text;
        EXPECT_EQ(UserVersion(db), c.created ? 3 : 0);
        if (c.created) {
            // A table made beforehand has already raised the counter by its share and creation
            // does not make it again, so the total still comes to 44.
            EXPECT_EQ(SchemaVersion(db), 44);
            EXPECT_EQ(Query(db, QStringLiteral("SELECT count(*) FROM sqlite_master WHERE name = 'patcleanup'")), "1");
        }
        if (c.status) {
            EXPECT_EQ(Query(db, QStringLiteral("SELECT id, name FROM status ORDER BY id")), c.status);
        }
        // None of the setups makes a bin table, so finding one would mean that the failed creation
        // was not rolled back.
        if (!c.created) {
            EXPECT_EQ(Query(db, QStringLiteral("SELECT count(*) FROM sqlite_master WHERE name = 'bin'")), "0");
        }
        // Only failures while filling in the status rows are logged. The other refusals reach the
        // caller through GetLastError alone, and a success logs nothing.
        if (!c.loggedWhat) {
            EXPECT_TRUE(log.lines().isEmpty()) << log.lines().join(QLatin1Char('\n')).toStdString();
        } else {
            ASSERT_EQ(log.lines().size(), 1);
            // The exception text is escaped so that its punctuation matches literally. The
            // directory and the line number are left open, because they change with the build
            // location and with edits to that source.
            const QRegularExpression line(
                QStringLiteral("^SetStatusData\\(\\) failed: %1 , file: \\S*schema_versions\\.cpp "
                               ", line: [0-9]+$")
                    .arg(QRegularExpression::escape(QLatin1String(c.loggedWhat))));
            EXPECT_TRUE(line.match(log.lines().at(0)).hasMatch()) << log.lines().at(0).toStdString();
            EXPECT_EQ(log.categoryOf(QStringLiteral("SetStatusData() failed")), QStringLiteral("kestrix"));
        }
        // Every operation that needs the schema fails the same way, never as
        // if it had found nothing.
        if (!c.created) {
            EXPECT_FALSE(db.SetPreference("k", "v"));
            // Emptied so that the text checked below can only come from the second failure.
            text.clear();
            EXPECT_EQ(db.GetLastError(&text), c.error);
            EXPECT_NE(text.find(c.errorText), std::string::npos) << text;
        }
    }
}

// A failed creation leaves the file as it was, user_version 0 and none of
// its own objects: once the obstacle is gone, the next attempt creates the
// whole schema.
TEST(SchemaCreation, FailedCreationLeavesTheFileAsItWasAndCanBeRetried) {
    TempProject project;
    CKestrix db(project.path(), CKestrix::DefaultFileSystem);
    ASSERT_EQ(Query(db, QStringLiteral("CREATE TABLE status (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT UNIQUE "
                                       "NOT NULL)")),
              "");
    // Takes the name that creation wants to give to id 1, so filling in the status rows runs into
    // the unique constraint.
    ASSERT_EQ(Query(db, QStringLiteral("INSERT INTO status VALUES(9, 'idle')")), "");
    LogCapture quiet;
    EXPECT_FALSE(db.SetPreference("k", "v"));
    EXPECT_EQ(db.GetLastError(nullptr), 19);
    // All three names stem from the one CREATE TABLE above: the table, the automatic index for its
    // UNIQUE column and the sequence table for AUTOINCREMENT.
    EXPECT_EQ(Query(db, QStringLiteral("SELECT group_concat(name) FROM sqlite_master")),
              "status,sqlite_autoindex_status_1,sqlite_sequence");
    EXPECT_EQ(UserVersion(db), 0);

    ASSERT_EQ(Query(db, QStringLiteral("DELETE FROM status WHERE id = 9")), "");
    // Uses the same connection as the failed attempt, so that failure must not be remembered once
    // the conflicting row is gone.
    EXPECT_TRUE(db.SetPreference("k", "v"));
    EXPECT_EQ(UserVersion(db), 3);
}

}  // namespace
