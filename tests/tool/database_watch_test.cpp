// The change watch of an idle service and of the page's server reads the
// database file beside connections that hold locks on it, on other threads.
#include "service/database_watch.h"
#include "support/child.h"
#include "support/fixtures.h"

#include <kestrix/kestrix.h>

#include <QSqlQuery>
#include <gtest/gtest.h>

#include <sqlite3.h>

namespace {

// try_write PATH: 0 when a write lock can be had at once, 5 when another
// process holds a lock on the file.
KESTRIX_CHILD(try_write) {
    sqlite3* connection = nullptr;
    if (sqlite3_open_v2(args.value(0).toUtf8().constData(), &connection, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
        return 2;
    const int result = sqlite3_exec(connection, "BEGIN EXCLUSIVE; COMMIT;", nullptr, nullptr, nullptr);
    sqlite3_close(connection);
    return result == SQLITE_OK ? 0 : result;
}

TEST(DatabaseWatch, LooksWithoutDroppingTheReadLocksOfTheProcess) {
    kestrix_test::TempProject project;
    CKestrix db(project.path(), CKestrix::DefaultFileSystem);
    ASSERT_TRUE(db.InitializeSchema());
    const kestrix_cli::DatabaseWatch watch(kestrix_cli::DatabaseOptions{QString::fromStdString(project.path())});
    const kestrix_cli::ChangeStamp before = watch.Read();
    ASSERT_TRUE(before.present);

    {
        CKestrix::ReadLock lock;
        ASSERT_TRUE(db.GetReadLock(lock));
        ASSERT_EQ(kestrix_test::RunChild(QStringLiteral("try_write"), {QString::fromStdString(project.path())}),
                  SQLITE_BUSY);
        // Looks while the lock is held: another process must still be kept out.
        EXPECT_EQ(watch.Read(), before);
        EXPECT_EQ(watch.Read(), before);
        EXPECT_EQ(kestrix_test::RunChild(QStringLiteral("try_write"), {QString::fromStdString(project.path())}),
                  SQLITE_BUSY)
            << "a look at the file dropped the read lock of this process";
    }
    ASSERT_EQ(kestrix_test::RunChild(QStringLiteral("try_write"), {QString::fromStdString(project.path())}), 0);
    ASSERT_TRUE(db.SetIndexer("host/watch"));
    EXPECT_NE(watch.Read(), before) << "a commit of this process left the stamp as it was";
}

}  // namespace
