/*
 * Opens, reopens and closes CKestrix objects and checks what becomes visible: the Qt connection
 * and its name, the root directory, the file system layer, the page size, the last error and the
 * exceptions. Two file-local helpers reduce a connection to its counter and a failed construction
 * to its message. Tests that need a file take a fresh TempProject, while the others use
 * ":memory:". Several compare counts of QSqlDatabase::connectionNames(), which is state of the
 * whole process, so they take a count first and check the difference rather than a fixed number.
 */
#include "support/fixtures.h"

#include <kestrix/kestrix.h>

#include <QDir>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <gtest/gtest.h>

#include <stdexcept>

using kestrix_test::LogCapture;
using kestrix_test::Query;
using kestrix_test::TempProject;

namespace {

// The counter value that ends a connection name ("<path><counter>").
int ConnectionNumber(CKestrix& db, const std::string& path) {
    // Cuts off as many UTF-16 units as the path has and parses the rest, so "/p/x.db12" with path
    // "/p/x.db" gives 12. A rest that is no number gives 0, so path must be the text the
    // connection was opened with.
    return db.GetDatabase().connectionName().mid(QString::fromStdString(path).size()).toInt();
}

// Only std::runtime_error is turned into text. The std::invalid_argument thrown for an empty path
// is a logic_error and passes through to the caller.
std::string ThrownMessage(const std::string& path) {
    try {
        CKestrix db(path, CKestrix::DefaultFileSystem);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(no exception)";
}

}  // namespace

TEST(Opening, MemoryDatabaseHasNoRoot) {
    CKestrix db(":memory:", CKestrix::DefaultFileSystem);
    EXPECT_TRUE(db.GetDatabase().isOpen());
    EXPECT_TRUE(db.GetDatabaseRoot().isEmpty());
    // Passing null asks for the code alone; 0 means that no error is recorded.
    EXPECT_EQ(db.GetLastError(nullptr), 0);
}

TEST(Opening, ConnectionNamesArePathPlusConsecutiveCounter) {
    TempProject project;
    CKestrix first(project.path(), CKestrix::DefaultFileSystem);
    CKestrix second(project.path(), CKestrix::DefaultFileSystem);
    const QString path = QString::fromStdString(project.path());
    ASSERT_TRUE(first.GetDatabase().connectionName().startsWith(path));
    // The difference of exactly 1 holds only while nothing else in the process opens a connection
    // between the two constructors.
    EXPECT_EQ(ConnectionNumber(second, project.path()), ConnectionNumber(first, project.path()) + 1);
    // The two connections work independently on the same file.
    ASSERT_EQ(Query(first, QStringLiteral("CREATE TABLE t(x)")), "");
    ASSERT_EQ(Query(first, QStringLiteral("INSERT INTO t VALUES(7)")), "");
    EXPECT_EQ(Query(second, QStringLiteral("SELECT x FROM t")), "7");
    // The counter belongs to the connection name only; the database name stays the bare path.
    EXPECT_EQ(first.GetDatabase().databaseName(), path);
}

TEST(Opening, InvalidNameIsRefusedWithoutTakingACounterValue) {
    TempProject project;
    CKestrix before(project.path(), CKestrix::DefaultFileSystem);
    EXPECT_EQ(ThrownMessage(":data"), "Invalid database name: \":data\"");
    CKestrix after(project.path(), CKestrix::DefaultFileSystem);
    // A refused name that had used up a number would make this difference 2.
    EXPECT_EQ(ConnectionNumber(after, project.path()), ConnectionNumber(before, project.path()) + 1);
}

TEST(Opening, ColonAfterTheFirstCharacterIsValid) {
    TempProject project;
    const std::string path = project.path(QStringLiteral("D:db.sqlite"));
    CKestrix db(path, CKestrix::DefaultFileSystem);
    EXPECT_TRUE(QFileInfo::exists(QString::fromStdString(path)));
}

TEST(Opening, UnusualCharactersInThePathReachTheFileUnchanged) {
    TempProject project;
    // In an SQLite URI file name, "?", "#" and "%" are special and would cut or decode the name;
    // the quotes would break SQL text built by pasting the path in.
    const std::string path = project.path(QStringLiteral("a ?#%&=;'\"x.db"));
    CKestrix db(path, CKestrix::DotFileSystem);
    ASSERT_EQ(Query(db, QStringLiteral("CREATE TABLE t(x)")), "");
    EXPECT_TRUE(QFileInfo::exists(QString::fromStdString(path)));
    // The layer's marker is named by appending to the whole path, so it must carry the same
    // unusual characters.
    EXPECT_TRUE(QFileInfo::exists(QString::fromStdString(path) + QLatin1String(".dbsync")));
}

TEST(Opening, RelativePathOpensUnderWorkingDirectoryWithAbsoluteRoot) {
    TempProject project;
    // The working directory belongs to the process, so it is saved here and put back below for the
    // tests that follow.
    const QString previous = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(project.dir()));
    {
        // The inner block destroys the connection before the working directory is changed back.
        CKestrix db("relative.db", CKestrix::DefaultFileSystem);
        EXPECT_EQ(db.GetDatabaseRoot(), QFileInfo(project.dir()).absoluteFilePath());
        EXPECT_FALSE(QFileInfo(db.GetDatabaseRoot()).isRelative());
    }
    QDir::setCurrent(previous);
    EXPECT_TRUE(QFileInfo::exists(QDir(project.dir()).filePath(QStringLiteral("relative.db"))));
}

// Values outside the two named layers, here 2 and -1, fall back to DefaultFileSystem, and
// GetFileSystem() reports the fallback rather than the requested number.
TEST(Opening, FileSystemChoosesLayerAndPageSize) {
    struct Case {
        int requested;
        CKestrix::FileSystem stored;
        const char* pageSize;
    } cases[] = {
        {0, CKestrix::DefaultFileSystem, "4096"},
        {1, CKestrix::DotFileSystem, "32768"},
        {2, CKestrix::DefaultFileSystem, "4096"},
        {-1, CKestrix::DefaultFileSystem, "4096"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.requested);
        TempProject project;
        CKestrix db(project.path(), static_cast<CKestrix::FileSystem>(c.requested));
        EXPECT_EQ(db.GetFileSystem(), c.stored);
        // Writing the first table puts the page size into the file and makes the dot layer create
        // its marker, so both checks below need this statement.
        ASSERT_EQ(Query(db, QStringLiteral("CREATE TABLE t(x)")), "");
        EXPECT_EQ(Query(db, QStringLiteral("PRAGMA page_size")), c.pageSize);
        EXPECT_EQ(QFileInfo::exists(QString::fromStdString(project.path()) + QLatin1String(".dbsync")),
                  c.stored == CKestrix::DotFileSystem);
    }
}

TEST(Opening, ForeignKeysAreOnAfterOpening) {
    CKestrix db(":memory:", CKestrix::DefaultFileSystem);
    // SQLite itself normally leaves foreign keys off on a new connection, so "1" shows that
    // opening switched them on.
    EXPECT_EQ(Query(db, QStringLiteral("PRAGMA foreign_keys")), "1");
    bool enabled = false;
    ASSERT_TRUE(db.ForeignKeysEnabled(enabled));
    EXPECT_TRUE(enabled);
}

TEST(Opening, FailureThrowsSqliteMessageAndPath) {
    TempProject project;
    const std::string path = project.path(QStringLiteral("missing/dir/db.sqlite"));
    // SQLite creates a missing file but no missing directories, so opening fails; the exception
    // joins its message with the quoted path.
    EXPECT_EQ(ThrownMessage(path), "unable to open database file: \"" + path + "\"");
}

TEST(Opening, EmptyPathThrowsInvalidArgument) {
    try {
        // SQLite would accept an empty name and open a private temporary database, so this refusal
        // has to come from the class itself.
        CKestrix db("", CKestrix::DefaultFileSystem);
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "CKestrix::CKestrix: utf8Path is uninitialized");
    }
}

TEST(Opening, FailedReopenLeavesConnectionErrorAndNoConnection) {
    TempProject project;
    CKestrix db(project.path(), CKestrix::DefaultFileSystem);
    // Taken while db is open, so its own connection is counted; the failed reopen must bring the
    // count down by one.
    const QStringList before = QSqlDatabase::connectionNames();
    EXPECT_THROW(db.ChangeDatabaseName(project.path(QStringLiteral("missing/db")), CKestrix::DefaultFileSystem),
                 std::runtime_error);
    std::string text;
    EXPECT_EQ(db.GetLastError(&text), -1);
    EXPECT_EQ(text, "unable to open database file");
    EXPECT_FALSE(db.GetDatabase().isOpen());
    EXPECT_EQ(QSqlDatabase::connectionNames().size(), before.size() - 1);
    // A closed object reports failures, not "nothing found".
    EXPECT_FALSE(db.SetBusyHandler(nullptr));
    long version = 0;
    // The return value is the status and the version comes back through the argument, so -1 here
    // is a failure and not a version.
    EXPECT_EQ(db.GetUserVersion(version), -1);
    EXPECT_NE(db.GetLastError(nullptr), 0);
    // And it can be reopened.
    db.ChangeDatabaseName(project.path(), CKestrix::DefaultFileSystem);
    EXPECT_EQ(db.GetUserVersion(version), 0);
}

TEST(Opening, ChangeDatabaseNameWithEmptyPathClosesThenThrows) {
    TempProject project;
    // Starting from DotFileSystem makes the reset visible: a layer left over from the old
    // connection would fail the last check.
    CKestrix db(project.path(), CKestrix::DotFileSystem);
    EXPECT_THROW(db.ChangeDatabaseName("", CKestrix::DefaultFileSystem), std::invalid_argument);
    EXPECT_FALSE(db.GetDatabase().isOpen());
    EXPECT_TRUE(db.GetDatabaseRoot().isEmpty());
    EXPECT_EQ(db.GetFileSystem(), CKestrix::DefaultFileSystem);
}

TEST(Opening, CloseIsIdempotent) {
    TempProject project;
    CKestrix db(project.path(), CKestrix::DefaultFileSystem);
    const int connections = QSqlDatabase::connectionNames().size();
    db.CloseDatabase();
    // The second close finds nothing to remove, so the count falls by one in total, not by two.
    db.CloseDatabase();
    EXPECT_EQ(QSqlDatabase::connectionNames().size(), connections - 1);
    EXPECT_TRUE(db.GetDatabaseRoot().isEmpty());
}

TEST(Opening, CloseWithPendingTransactionWarnsAndDiscardsWork) {
    TempProject project;
    {
        CKestrix db(project.path(), CKestrix::DefaultFileSystem);
        ASSERT_EQ(Query(db, QStringLiteral("CREATE TABLE t(x)")), "");
        ASSERT_TRUE(db.BeginTransaction());
        ASSERT_EQ(Query(db, QStringLiteral("INSERT INTO t VALUES(1)")), "");
        // The capture begins after the table and the insert, so the single line expected below can
        // come only from closing.
        LogCapture log;
        db.CloseDatabase();
        ASSERT_EQ(log.lines().size(), 1);
        EXPECT_EQ(log.lines().first(), QStringLiteral("CloseDatabase:  \"%1\" has a pending transaction that should have "
                                                      "been committed or rolled back.")
                                           .arg(QString::fromStdString(project.path())));
        EXPECT_EQ(log.categoryOf(QStringLiteral("has a pending transaction")), QStringLiteral("kestrix"));
        EXPECT_FALSE(db.InTransaction());
    }
    CKestrix reopened(project.path(), CKestrix::DefaultFileSystem);
    // The table was created before the transaction and survives; the row inserted inside it does
    // not, hence "0" and not an error.
    EXPECT_EQ(Query(reopened, QStringLiteral("SELECT count(*) FROM t")), "0");
}

TEST(Opening, DriverIsOfferedToTheProcessByName) {
    CKestrix db(":memory:", CKestrix::DefaultFileSystem);
    EXPECT_TRUE(QSqlDatabase::isDriverAvailable(QStringLiteral("MarlixSearchDriver")));
    {
        // Qt requires that no QSqlDatabase or QSqlQuery still uses a connection when
        // removeDatabase() is called, so both live in this inner block.
        QSqlDatabase other = QSqlDatabase::addDatabase(QStringLiteral("MarlixSearchDriver"), QStringLiteral("by-name"));
        other.setDatabaseName(QStringLiteral(":memory:"));
        ASSERT_TRUE(other.open());
        QSqlQuery query(other);
        ASSERT_TRUE(query.exec(QStringLiteral("SELECT sqlite_version()")));
        EXPECT_TRUE(query.next());
    }
    QSqlDatabase::removeDatabase(QStringLiteral("by-name"));
}
