/*
 * Checks how a CKestrix object gets its host and indexer, and which rows this leaves in the
 * database. SetHost and SetIndexer each have two forms: the one-argument form succeeds once per
 * object, while the form with an id finds or inserts the row and can be repeated. SetIndexer also
 * moves the object's host, and only its one-argument form sets the object's indexer and turns
 * foreign keys off. Tests that use TEST instead of the fixture start without a schema, to see what
 * the calls create by themselves. One test lets a second connection step in during a call, using
 * SQLite's statement trace.
 */
#include "catalogue/catalogue_fixture.h"
#include "support/statement_log.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <string>

using kestrix_test::CatalogueTest;
using kestrix_test::Query;
using kestrix_test::RawQuery;
using kestrix_test::TempProject;
using kestrix_test::Thrown;

namespace {

using IdentityTest = CatalogueTest;

// Gives false both when enforcement is off and when the setting can't be read.
bool ForeignKeysOn(CKestrix& db) {
    bool enabled = false;
    return db.ForeignKeysEnabled(enabled) && enabled;
}

TEST_F(IdentityTest, SetHostOncePerObject) {
    EXPECT_EQ(db->GetHost(), 0);
    ASSERT_TRUE(db->SetHost("hostA"));
    EXPECT_EQ(db->GetHost(), 1);
    EXPECT_EQ(db->GetLastError(nullptr), 0);
    EXPECT_EQ(Sql(QStringLiteral("SELECT id, name FROM host")), "1|hostA");
    // The repeated call is detected before the empty name.
    for (const char* name : {"hostA", "hostB", ""}) {
        SCOPED_TRACE(name);
        // The type is checked separately because Thrown reports a runtime_error only as
        // "exception". Each name is therefore tried twice, and neither attempt may add a row.
        EXPECT_THROW(db->SetHost(name), std::runtime_error);
        EXPECT_EQ(Thrown([&] { db->SetHost(name); }), "exception: CKestrix::SetHost: Already called!");
    }
    EXPECT_EQ(Sql(QStringLiteral("SELECT count(*) FROM host")), "1");
}

TEST(Identity, MisuseThrowsBeforeAnyDatabaseWork) {
    TempProject project;
    CKestrix db(project.path(), CKestrix::DefaultFileSystem);
    EXPECT_EQ(Thrown([&] { db.SetHost(""); }), "invalid_argument: CKestrix::SetHost: name was not initialized!");
    CKestrix::int64 id = 42;
    EXPECT_EQ(Thrown([&] { db.SetIndexer("", id); }),
              "invalid_argument: CKestrix::SetIndexer: name was not initialized!");
    EXPECT_EQ(Thrown([&] { db.SetIndexer(""); }), "invalid_argument: CKestrix::SetIndexer: name was not initialized!");
    EXPECT_EQ(id, 42);
    // An empty sqlite_master shows that not even the schema was created before the calls were
    // refused.
    EXPECT_EQ(Query(db, QStringLiteral("SELECT count(*) FROM sqlite_master")), "0");

    // A malformed text is only found after the schema step has run.
    EXPECT_EQ(Thrown([&] { db.SetIndexer("svc"); }),
              "invalid_argument: CKestrix::SetIndexer: name not of the form 'hostName/indexerName'!");
    // The version is now 3, so the schema was set up although the name was then refused; the
    // checks below show that no host came of it.
    EXPECT_EQ(Query(db, QStringLiteral("PRAGMA user_version")), "3");
    EXPECT_EQ(Query(db, QStringLiteral("SELECT count(*) FROM host")), "0");
    EXPECT_EQ(db.GetHost(), 0);
}

TEST_F(IdentityTest, SetHostWithIdFindsOrInserts) {
    CKestrix::int64 id = 0;
    ASSERT_TRUE(db->SetHost("hostA", id));
    EXPECT_EQ(id, 1);
    ASSERT_TRUE(db->SetHost("hostB", id));
    EXPECT_EQ(id, 2);
    EXPECT_EQ(db->GetHost(), 2);
    // Finding an existing row also makes it the object's host again, so the host moves back from 2
    // to 1.
    ASSERT_TRUE(db->SetHost("hostA", id));
    EXPECT_EQ(id, 1);
    EXPECT_EQ(db->GetHost(), 1);
    // No check on the name: an empty one is a host like any other.
    ASSERT_TRUE(db->SetHost("", id));
    EXPECT_EQ(id, 3);
    EXPECT_EQ(Sql(QStringLiteral("SELECT id, name FROM host ORDER BY id")), "1|hostA,2|hostB,3|");
    // Once a host is set, the one-argument form refuses.
    EXPECT_THROW(db->SetHost("hostC"), std::runtime_error);
}

// The text is split at slashes and empty parts are dropped; exactly two parts must remain. "/a/b/"
// and "a//b" both give a and b, "hostA/" leaves one part and "a/b/c" three, so those are refused.
TEST(Identity, IndexerNames) {
    const struct {
        const char* name;
        const char* thrown;  // or the host and indexer rows afterwards
        const char* rows;
    } cases[] = {
        {"hostA/svc", nullptr, "hostA|svc"},
        {"a//b", nullptr, "a|b"},
        {"/a/b/", nullptr, "a|b"},
        {"Host A/Svc 1", nullptr, "Host A|Svc 1"},
        {"h\xc3\xb6st/sv\xc3\xa7", nullptr, "h\xc3\xb6st|sv\xc3\xa7"},
        {"svc", "invalid_argument: CKestrix::SetIndexer: name not of the form 'hostName/indexerName'!", ""},
        {"hostA/", "invalid_argument: CKestrix::SetIndexer: name not of the form 'hostName/indexerName'!", ""},
        {"/", "invalid_argument: CKestrix::SetIndexer: name not of the form 'hostName/indexerName'!", ""},
        {"a/b/c", "invalid_argument: CKestrix::SetIndexer: name not of the form 'hostName/indexerName'!", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own project, so a host that was accepted has id 1.
        TempProject project;
        CKestrix db(project.path(), CKestrix::DefaultFileSystem);
        const std::string thrown = Thrown([&] { db.SetIndexer(c.name); });
        EXPECT_EQ(thrown, c.thrown ? c.thrown : "nothing thrown");
        EXPECT_EQ(Query(db, QStringLiteral("SELECT host.name, indexer.name FROM indexer JOIN host ON host.id = "
                                           "indexer.hostid")),
                  c.rows);
        EXPECT_EQ(db.GetHost(), c.thrown ? 0 : 1);
        // Enforcement goes off only when the indexer was set; a refused name leaves it on.
        EXPECT_EQ(ForeignKeysOn(db), c.thrown != nullptr);
    }
}

TEST_F(IdentityTest, SetIndexerOncePerObject) {
    ASSERT_TRUE(db->SetIndexer("hostA/svc"));
    EXPECT_EQ(db->GetLastError(nullptr), 0);
    EXPECT_FALSE(ForeignKeysOn(*db));
    EXPECT_EQ(Sql(QStringLiteral("SELECT id, name, hostid FROM indexer")), "1|svc|1");
    // Already set is detected first, before the empty name.
    for (const char* name : {"hostA/svc", "hostB/other", "", "bad"}) {
        SCOPED_TRACE(name);
        EXPECT_THROW(db->SetIndexer(name), std::runtime_error);
        EXPECT_EQ(Thrown([&] { db->SetIndexer(name); }), "exception: CKestrix::SetIndexer: Indexer already set!");
    }
    // The indexer's host is the object's host now.
    EXPECT_EQ(db->GetHost(), 1);
    EXPECT_EQ(Thrown([&] { db->SetHost("hostB"); }), "exception: CKestrix::SetHost: Already called!");
}

TEST_F(IdentityTest, IndexerMovesTheHost) {
    ASSERT_TRUE(db->SetHost("hostA"));
    // A host set earlier doesn't stop SetIndexer, although a second one-argument SetHost would
    // throw. The object moves to host B, the second row.
    ASSERT_TRUE(db->SetIndexer("hostB/svc"));
    EXPECT_EQ(db->GetHost(), 2);
    EXPECT_EQ(Sql(QStringLiteral("SELECT id, name, hostid FROM indexer")), "1|svc|2");
}

TEST_F(IdentityTest, SetIndexerWithIdFindsOrInserts) {
    CKestrix::int64 id = 0;
    ASSERT_TRUE(db->SetIndexer("hostA/svc", id));
    EXPECT_EQ(id, 1);
    // The same indexer name under another host is another indexer, because rows are matched by
    // name and host together.
    ASSERT_TRUE(db->SetIndexer("hostB/svc", id));
    EXPECT_EQ(id, 2);
    ASSERT_TRUE(db->SetIndexer("hostA/svc", id));
    EXPECT_EQ(id, 1);
    EXPECT_EQ(db->GetHost(), 1);
    EXPECT_EQ(Sql(QStringLiteral("SELECT id, name, hostid FROM indexer ORDER BY id")), "1|svc|1,2|svc|2");
    // The two-argument form neither sets the object's indexer nor touches
    // foreign-key enforcement.
    EXPECT_TRUE(ForeignKeysOn(*db));
    EXPECT_TRUE(db->SetIndexer("hostA/svc"));
}

TEST_F(IdentityTest, TwoObjectsShareIndexers) {
    CKestrix other(project.path(), CKestrix::DefaultFileSystem);
    CKestrix::int64 first = 0;
    CKestrix::int64 second = 0;
    ASSERT_TRUE(db->SetIndexer("hostA/svc", first));
    ASSERT_TRUE(other.SetIndexer("hostA/svc", second));
    // Both objects arrive at the same row: the second finds what the first inserted instead of
    // adding a duplicate.
    EXPECT_EQ(first, second);
    ASSERT_TRUE(other.SetIndexer("hostB/svc", second));
    EXPECT_NE(first, second);
    EXPECT_EQ(RawQuery(project.path(), "SELECT count(*) FROM indexer WHERE name = 'svc'"), "2");
}

// Runs a step whenever a statement that begins with prefix starts on db's
// connection, before it takes any lock: another process's work at exactly
// that moment.
class BeforeStatement {
public:
    // The handle can be null, in which case nothing is hooked; tests must check attached() first.
    // The connection has to outlive this object, as the destructor uses the handle again.
    BeforeStatement(CKestrix& db, std::string prefix, std::function<void()> step)
        : m_handle(kestrix_test::SqliteHandleOf(db)), m_prefix(std::move(prefix)), m_step(std::move(step)) {
        // SQLite keeps one trace callback per connection, so this replaces any set before. It
        // holds the address of this object, which is why copying is ruled out.
        if (m_handle) sqlite3_trace_v2(m_handle, SQLITE_TRACE_STMT, &BeforeStatement::OnStart, this);
    }
    ~BeforeStatement() {
        // An empty mask and a null callback switch the trace off, so that no later statement calls
        // into a destroyed object.
        if (m_handle) sqlite3_trace_v2(m_handle, 0, nullptr, nullptr);
    }
    BeforeStatement(const BeforeStatement&) = delete;
    BeforeStatement& operator=(const BeforeStatement&) = delete;
    bool attached() const { return m_handle != nullptr; }

private:
    static int OnStart(unsigned, void* context, void* statement, void*) {
        auto* self = static_cast<BeforeStatement*>(context);
        // This is the text as it was prepared, with placeholders not filled in, so a prefix must
        // not rely on bound values.
        const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
        if (sql && std::string(sql).compare(0, self->m_prefix.size(), self->m_prefix) == 0) self->m_step();
        return 0;
    }
    sqlite3* m_handle = nullptr;
    std::string m_prefix;
    std::function<void()> m_step;
};

// Two services of one host that start together: the other one's host row
// comes between this one's look and its insert, which then fails on the
// name's uniqueness. The row is there all the same, and is the one found.
TEST_F(IdentityTest, AHostInsertedMeanwhileByAnotherConnectionIsTheOneFound) {
    CKestrix other(project.path(), CKestrix::DefaultFileSystem);
    bool forestalled = false;
    const BeforeStatement race(*db, "INSERT INTO host", [&] {
        // The step may run only once: another one-argument SetIndexer on the second object would
        // throw, here from inside an SQLite callback. The second object's own insert isn't traced,
        // since the hook sits on the first connection.
        if (forestalled) return;
        forestalled = true;
        EXPECT_TRUE(other.SetIndexer("hostA/svc-1"));
    });
    ASSERT_TRUE(race.attached());
    // The look finds no hostA and the insert starts; at that moment the other connection adds
    // hostA, so the insert fails and the row is looked up once more.
    EXPECT_TRUE(db->SetIndexer("hostA/svc-2"));
    EXPECT_TRUE(forestalled);
    // The failed insert is part of a call that succeeded, so its constraint error must not remain
    // visible.
    EXPECT_EQ(db->GetLastError(nullptr), 0);
    EXPECT_EQ(db->GetHost(), other.GetHost());
    EXPECT_EQ(Sql(QStringLiteral("SELECT count(*) FROM host")), "1");
    EXPECT_EQ(Sql(QStringLiteral("SELECT name FROM indexer ORDER BY id")), "svc-1,svc-2");
}

// SQL failures: false with the statement's error, ids left alone.
TEST_F(IdentityTest, FailuresReturnFalseWithTheError) {
    ASSERT_EQ(Sql(QStringLiteral("DROP TABLE indexer")), "");
    CKestrix::int64 id = 42;
    EXPECT_FALSE(db->SetIndexer("hostA/svc", id));
    std::string text;
    // 1 is SQLite's general error code, so the text is checked as well to make sure that the
    // missing table caused it.
    EXPECT_EQ(db->GetLastError(&text), 1);
    EXPECT_NE(text.find("no such table: indexer"), std::string::npos) << text;
    EXPECT_EQ(id, 42);
    EXPECT_EQ(db->GetHost(), 1);  // the host step had succeeded
    EXPECT_FALSE(db->SetIndexer("hostA/svc"));
    // The failed call leaves enforcement on; it is turned off only along with a successfully set
    // indexer.
    EXPECT_TRUE(ForeignKeysOn(*db));
    // Not set, so a later call may try again.
    EXPECT_NE(Thrown([&] { db->SetIndexer("hostA/svc"); }), "exception: CKestrix::SetIndexer: Indexer already set!");

    ASSERT_EQ(Sql(QStringLiteral("DROP TABLE host")), "");
    EXPECT_FALSE(db->SetHost("hostB", id));
    EXPECT_EQ(db->GetLastError(nullptr), 1);
    EXPECT_EQ(id, 42);
    // A failed SetHost keeps the host the object had before.
    EXPECT_EQ(db->GetHost(), 1);
}

TEST(Identity, LaterSchemaVersionFailsWithTheVersionError) {
    TempProject project;
    CKestrix db(project.path(), CKestrix::DefaultFileSystem);
    // 4 is one above the version that the schema step writes, so the database looks like one from
    // a later schema.
    ASSERT_EQ(db.SetUserVersion(4), 0);
    CKestrix::int64 id = 42;
    EXPECT_FALSE(db.SetHost("hostA"));
    EXPECT_FALSE(db.SetIndexer("hostA/svc", id));
    EXPECT_FALSE(db.SetIndexer("hostA/svc"));
    // The code is negative, which sets it apart from SQLite's own result codes.
    EXPECT_EQ(db.GetLastError(nullptr), -1);
    EXPECT_EQ(id, 42);
    EXPECT_EQ(db.GetHost(), 0);
}

}  // namespace
