/*
 * Sets two connections on the same file against each other, and once a second process, to check
 * who may read, write or commit. A ReadLock is a copyable handle on one running read statement,
 * and the lock lasts until the last copy is gone. The fixture runs its tests once for each file
 * system layer, and the plain ReadLock tests below it use the default layer only. Error code 5 in
 * the checks is SQLITE_BUSY.
 */
#include "support/fixtures.h"
#include "support/lock_holder.h"

#include <kestrix/kestrix.h>

#include <gtest/gtest.h>

#include <stdexcept>

using kestrix_test::Query;
using kestrix_test::TempProject;

namespace {

class Transactions : public ::testing::TestWithParam<CKestrix::FileSystem> {
protected:
    // Both connections are open before the table is made. With a wait of 0 a locked database is
    // reported at once instead of after a timeout.
    void SetUp() override {
        writer = std::make_unique<CKestrix>(project.path(), GetParam());
        reader = std::make_unique<CKestrix>(project.path(), GetParam());
        ASSERT_EQ(Query(*writer, QStringLiteral("CREATE TABLE t(x)")), "");
        reader->SetLockWaitTimeout(0);
        writer->SetLockWaitTimeout(0);
    }
    // Query() gives an empty text for a statement that succeeds without rows, so empty means
    // inserted.
    bool Insert(CKestrix& db) { return Query(db, QStringLiteral("INSERT INTO t VALUES(1)")).empty(); }

    // Declared before the connections and therefore destroyed after them, so both are closed when
    // the project goes.
    TempProject project;
    std::unique_ptr<CKestrix> writer;
    std::unique_ptr<CKestrix> reader;
};

}  // namespace

TEST_P(Transactions, CommitKeepsAndRollbackDiscards) {
    ASSERT_TRUE(writer->BeginTransaction());
    ASSERT_TRUE(Insert(*writer));
    ASSERT_TRUE(writer->Commit());
    ASSERT_TRUE(writer->BeginExclusiveTransaction());
    ASSERT_TRUE(Insert(*writer));
    ASSERT_TRUE(writer->Rollback());
    EXPECT_FALSE(writer->InTransaction());
    // Counted through the other connection, so the 1 is the committed row as others see it.
    EXPECT_EQ(Query(*reader, QStringLiteral("SELECT count(*) FROM t")), "1");
}

TEST_P(Transactions, ReadLockKeepsOtherWritersOutUntilTheLastCopyGoes) {
    CKestrix::ReadLock lock;
    ASSERT_TRUE(reader->GetReadLock(lock));
    // The copy shares the read statement of the original instead of starting a second one.
    auto copy = std::make_unique<CKestrix::ReadLock>(lock);
    EXPECT_FALSE(writer->BeginExclusiveTransaction());
    EXPECT_EQ(writer->GetLastError(nullptr), 5);

    lock = CKestrix::ReadLock();  // one copy still holds the statement
    EXPECT_FALSE(writer->BeginExclusiveTransaction());
    EXPECT_EQ(writer->GetLastError(nullptr), 5);

    copy.reset();
    ASSERT_TRUE(writer->BeginExclusiveTransaction());
    ASSERT_TRUE(Insert(*writer));
    EXPECT_TRUE(writer->Commit());
}

TEST_P(Transactions, ExclusiveTransactionWaitsOutAnotherProcessesReadLock) {
    QProcess holder;
    ASSERT_TRUE(kestrix_test::StartLockHolder(holder, project.path(), GetParam()));
    // The holder keeps its lock throughout, so even a wait of 100 has to end in the busy error.
    writer->SetLockWaitTimeout(100);
    EXPECT_FALSE(writer->BeginExclusiveTransaction());
    EXPECT_EQ(writer->GetLastError(nullptr), 5);
    EXPECT_TRUE(writer->HadDatabaseLockedError());
    // The other process must let go before the retry, which would otherwise fail in the same way.
    kestrix_test::StopLockHolder(holder);
    ASSERT_TRUE(writer->BeginExclusiveTransaction());
    EXPECT_TRUE(writer->Commit());
}

TEST_P(Transactions, FailedCommitLeavesTheTransactionOpen) {
    if (GetParam() == CKestrix::DotFileSystem) {
        // The writer's marker keeps every other connection out, readers too.
        ASSERT_TRUE(writer->BeginTransaction());
        ASSERT_TRUE(Insert(*writer));
        CKestrix::ReadLock lock;
        EXPECT_FALSE(reader->GetReadLock(lock));
        EXPECT_EQ(reader->GetLastError(nullptr), 5);
        EXPECT_TRUE(writer->Commit());
        return;
    }
    // On the default layer a reader may still enter after the insert, but the commit needs the
    // file to itself. It fails with 5, keeps the transaction and its row, and succeeds when
    // repeated once the reader has gone.
    CKestrix::ReadLock lock;
    ASSERT_TRUE(writer->BeginTransaction());
    ASSERT_TRUE(Insert(*writer));
    ASSERT_TRUE(reader->GetReadLock(lock));
    EXPECT_FALSE(writer->Commit());
    EXPECT_EQ(writer->GetLastError(nullptr), 5);
    EXPECT_TRUE(writer->InTransaction());
    lock = CKestrix::ReadLock();
    EXPECT_TRUE(writer->Commit());
    EXPECT_FALSE(writer->InTransaction());
}

INSTANTIATE_TEST_SUITE_P(FileSystems, Transactions,
                         ::testing::Values(CKestrix::DefaultFileSystem, CKestrix::DotFileSystem));

TEST(ReadLock, DefaultLockHoldsNothing) {
    TempProject project;
    CKestrix db(project.path(), CKestrix::DefaultFileSystem);
    { CKestrix::ReadLock nothing; }
    CKestrix::ReadLock lock;
    // Assigning an empty lock to itself must neither release nor acquire anything.
    lock = lock;
    EXPECT_TRUE(db.BeginExclusiveTransaction());
    EXPECT_TRUE(db.Commit());
}

TEST(ReadLock, KeepsAnEarlierErrorAndFailsOnAClosedObject) {
    TempProject project;
    CKestrix db(project.path(), CKestrix::DefaultFileSystem);
    CKestrix other(project.path(), CKestrix::DefaultFileSystem);
    db.SetLockWaitTimeout(0);
    ASSERT_TRUE(other.BeginExclusiveTransaction());
    // Leaves error 5 in db, which the successful read lock below must not clear.
    EXPECT_FALSE(db.BeginExclusiveTransaction());
    ASSERT_TRUE(other.Rollback());

    CKestrix::ReadLock lock;
    EXPECT_TRUE(db.GetReadLock(lock));
    EXPECT_EQ(db.GetLastError(nullptr), 5);  // the earlier failure is still readable

    // The read statement is let go before closing, so db closes with no lock outstanding.
    lock = CKestrix::ReadLock();
    db.CloseDatabase();
    EXPECT_FALSE(db.GetReadLock(lock));
    EXPECT_NE(db.GetLastError(nullptr), 0);
}
