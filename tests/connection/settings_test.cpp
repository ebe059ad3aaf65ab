#include "support/fixtures.h"

#include <kestrix/kestrix.h>

#include <gtest/gtest.h>

using kestrix_test::Query;
using kestrix_test::TempProject;

TEST(Settings, UserVersionRoundTrip) {
    CKestrix db(":memory:", CKestrix::DefaultFileSystem);
    // Starts at a value the new database does not have, so the 0 below must have been written by
    // the call.
    long version = 99;
    EXPECT_EQ(db.GetUserVersion(version), 0);
    EXPECT_EQ(version, 0);
    // SQLite keeps the user version as a signed 32-bit number; 2147483647 is the largest that
    // fits, and -7 shows that the sign survives.
    for (long value : {3L, -7L, 2147483647L}) {
        EXPECT_EQ(db.SetUserVersion(value), 0);
        EXPECT_EQ(db.GetUserVersion(version), 0);
        EXPECT_EQ(version, value);
    }
}

TEST(Settings, SchemaVersionGrowsWithEverySchemaChange) {
    CKestrix db(":memory:", CKestrix::DefaultFileSystem);
    long before = -1;
    long after = -1;
    ASSERT_EQ(db.GetSchemaVersion(before), 0);
    ASSERT_EQ(Query(db, QStringLiteral("CREATE TABLE t(x)")), "");
    ASSERT_EQ(db.GetSchemaVersion(after), 0);
    EXPECT_EQ(after, before + 1);
}

TEST(Settings, ClosedObjectReportsPrepareFailure) {
    TempProject project;
    CKestrix db(project.path(), CKestrix::DefaultFileSystem);
    db.CloseDatabase();
    long version = 42;
    EXPECT_EQ(db.GetUserVersion(version), -1);
    // A failed read leaves the caller's variable untouched.
    EXPECT_EQ(version, 42);
    EXPECT_EQ(db.SetUserVersion(1), -1);
    bool enabled = true;
    EXPECT_FALSE(db.ForeignKeysEnabled(enabled));
    EXPECT_FALSE(db.EnableForeignKeys(true));
    EXPECT_FALSE(db.SetDatabaseChunkSize(65536));
    EXPECT_FALSE(db.SetCacheSize(1));
}

TEST(Settings, ForeignKeysSwitch) {
    CKestrix db(":memory:", CKestrix::DefaultFileSystem);
    bool enabled = false;
    // Opening has already switched foreign keys on, so the test switches them off first to see a
    // change.
    ASSERT_TRUE(db.EnableForeignKeys(false));
    ASSERT_TRUE(db.ForeignKeysEnabled(enabled));
    EXPECT_FALSE(enabled);
    ASSERT_TRUE(db.EnableForeignKeys(true));
    ASSERT_TRUE(db.ForeignKeysEnabled(enabled));
    EXPECT_TRUE(enabled);
}

// The size is given in MiB and stored as pages: 64 MiB are 67108864 bytes, which make 2048 pages
// of 32768 bytes or 65536 pages of 1024. 2047 MiB still fit a signed 32-bit byte count and give
// 65504 pages.
TEST(Settings, CacheSizeInPagesFollowsThePageSize) {
    struct Case {
        CKestrix::FileSystem fileSystem;
        const char* pageSizeStatement;
        int mebibytes;
        bool accepted;
        const char* cacheSize;  // read back when accepted
    } cases[] = {
        {CKestrix::DotFileSystem, nullptr, 64, true, "2048"},
        {CKestrix::DefaultFileSystem, "PRAGMA page_size = 1024", 64, true, "65536"},
        {CKestrix::DotFileSystem, nullptr, 1, true, "32"},
        {CKestrix::DotFileSystem, nullptr, 2047, true, "65504"},
        {CKestrix::DotFileSystem, nullptr, 2048, false, nullptr},  // bytes do not fit 32 bits
        {CKestrix::DotFileSystem, nullptr, -1, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mebibytes);
        TempProject project;
        CKestrix db(project.path(), c.fileSystem);
        if (c.pageSizeStatement) {
            // The page size can be changed this way only while the database is still empty, so it
            // comes before the table.
            ASSERT_EQ(Query(db, QString::fromLatin1(c.pageSizeStatement)), "");
        }
        ASSERT_EQ(Query(db, QStringLiteral("CREATE TABLE t(x)")), "");
        const std::string before = Query(db, QStringLiteral("PRAGMA cache_size"));
        EXPECT_EQ(db.SetCacheSize(c.mebibytes), c.accepted);
        // A refused size is reported by the return value alone and records no error, and the cache
        // keeps its previous size.
        EXPECT_EQ(db.GetLastError(nullptr), 0);
        EXPECT_EQ(Query(db, QStringLiteral("PRAGMA cache_size")), c.accepted ? c.cacheSize : before);
    }
}

TEST(Settings, ChunkSizeNeedsAFile) {
    CKestrix memory(":memory:", CKestrix::DefaultFileSystem);
    EXPECT_FALSE(memory.SetDatabaseChunkSize(65536));
    TempProject project;
    CKestrix file(project.path(), CKestrix::DefaultFileSystem);
    EXPECT_TRUE(file.SetDatabaseChunkSize(65536));
    ASSERT_EQ(Query(file, QStringLiteral("CREATE TABLE t(x)")), "");
    // Two pages of 4096 bytes would make a file of 8192 bytes; a multiple of 65536 shows that it
    // grew in whole chunks.
    EXPECT_EQ(QFileInfo(QString::fromStdString(project.path())).size() % 65536, 0);
}
