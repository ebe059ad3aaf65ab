/*
 * Checks the error number and text that a CKestrix object keeps from its latest database call. The
 * numbers are SQLite result codes, such as 19 for a broken constraint and 5 for a locked database,
 * and a later success sets them back to 0. Calls made in the wrong transaction state throw instead
 * and leave the number alone.
 */
#include "support/fixtures.h"
#include "support/lock_holder.h"

#include <kestrix/kestrix.h>

#include <gtest/gtest.h>

#include <stdexcept>

using kestrix_test::Query;
using kestrix_test::TempProject;

TEST(LastError, FreshObjectHasNoError) {
    CKestrix db(":memory:", CKestrix::DefaultFileSystem);
    std::string text = "untouched";
    EXPECT_EQ(db.GetLastError(&text), 0);
    // Without an error the text is not even cleared, so callers should go by the number.
    EXPECT_EQ(text, "untouched");
    EXPECT_FALSE(db.HadDatabaseLockedError());
}

TEST(LastError, ConstraintFailureGives19AndSuccessClearsIt) {
    CKestrix db(":memory:", CKestrix::DefaultFileSystem);
    ASSERT_TRUE(db.InitializeSchema());
    CKestrix::int64 id = 0;
    ASSERT_TRUE(db.AddBinColumn(false, "Name", id));
    EXPECT_FALSE(db.AddBinColumn(false, "Name", id));
    std::string text;
    EXPECT_EQ(db.GetLastError(&text), 19);
    EXPECT_NE(text.find("UNIQUE constraint failed"), std::string::npos) << text;
    EXPECT_FALSE(db.HadDatabaseLockedError());
    EXPECT_EQ(db.GetLastError(nullptr), 19);  // a null pointer only reads the number

    // The same name is accepted with the other flag, so the flag is part of what must be unique.
    ASSERT_TRUE(db.AddBinColumn(true, "Name", id));
    EXPECT_EQ(db.GetLastError(nullptr), 0);
}

TEST(LastError, LockedDatabaseGives5AndCountsAsLocked) {
    TempProject project;
    CKestrix db(project.path(), CKestrix::DefaultFileSystem);
    ASSERT_TRUE(db.InitializeSchema());
    QProcess holder;
    ASSERT_TRUE(kestrix_test::StartLockHolder(holder, project.path(), CKestrix::DefaultFileSystem,
                                              QStringLiteral("exclusive")));
    // Shortens the wait to 50 ms, so the expected failure comes quickly.
    db.SetLockWaitTimeout(50);
    EXPECT_FALSE(db.BeginExclusiveTransaction());
    // A begin that failed must not count as an open transaction, or the next begin would throw.
    EXPECT_FALSE(db.InTransaction());
    std::string text;
    EXPECT_EQ(db.GetLastError(&text), 5);
    EXPECT_NE(text.find("database is locked"), std::string::npos) << text;
    EXPECT_TRUE(db.HadDatabaseLockedError());
    // The write below can succeed only after the other process has let go of the lock.
    kestrix_test::StopLockHolder(holder);
    CKestrix::int64 id = 0;
    EXPECT_TRUE(db.AddBinColumn(false, "Name", id));
    EXPECT_FALSE(db.HadDatabaseLockedError());
}

TEST(LastError, MisuseThrowsWithoutTouchingTheState) {
    CKestrix db(":memory:", CKestrix::DefaultFileSystem);
    EXPECT_EQ(Query(db, QStringLiteral("CREATE TABLE t(x UNIQUE)")), "");
    ASSERT_TRUE(db.BeginTransaction());
    EXPECT_THROW(db.BeginTransaction(), std::logic_error);
    EXPECT_THROW(db.BeginExclusiveTransaction(), std::logic_error);
    EXPECT_TRUE(db.InTransaction());
    EXPECT_EQ(db.GetLastError(nullptr), 0);
    ASSERT_TRUE(db.Commit());
    // The commit above ended the transaction, so there is nothing left to commit or roll back and
    // both calls throw.
    EXPECT_THROW(db.Commit(), std::logic_error);
    EXPECT_THROW(db.Rollback(), std::logic_error);
}
