#include "support/fixtures.h"
#include "support/lock_holder.h"

#include <kestrix/kestrix.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

using kestrix_test::TempProject;

namespace {

// Answers true for the first `patience` calls, recording every count.
class CountingHandler : public CKestrix::BusyHandler {
public:
    explicit CountingHandler(int patience, bool throws = false) : m_patience(patience), m_throws(throws) {}
    bool OnBusy(int count) override {
        counts.push_back(count);
        if (m_throws) throw std::runtime_error("handler failure");
        return count < m_patience;
    }
    std::vector<int> counts;

private:
    int m_patience;
    bool m_throws;
};

class LockWaiting : public ::testing::Test {
protected:
    void SetUp() override {
        db = std::make_unique<CKestrix>(project.path(), CKestrix::DefaultFileSystem);
        ASSERT_TRUE(kestrix_test::StartLockHolder(holder, project.path(), CKestrix::DefaultFileSystem,
                                                  QStringLiteral("exclusive")));
    }
    void TearDown() override { kestrix_test::StopLockHolder(holder); }
    // A statement that needs the lock the holder keeps.
    bool TryWrite() { return db->BeginExclusiveTransaction(); }

    TempProject project;
    QProcess holder;
    std::unique_ptr<CKestrix> db;
};

}  // namespace

TEST(DefaultTimeoutDelay, FollowsTheBackOffSchedule) {
    struct Case {
        long attempt;
        unsigned long delay;
    } cases[] = {{0, 1}, {1, 2}, {2, 5}, {3, 10}, {4, 15}, {5, 20}, {6, 25}, {7, 25}, {8, 25},
                 {9, 50}, {10, 50}, {11, 100}, {12, 100}, {-1, 100}, {1000000, 100}};
    for (const Case& c : cases) EXPECT_EQ(CKestrix::GetDefaultTimeoutDelay(c.attempt), c.delay) << c.attempt;
}

TEST_F(LockWaiting, HandlerSeesEachRetryUntilItGivesUp) {
    CountingHandler handler(3);
    ASSERT_TRUE(db->SetBusyHandler(&handler));
    EXPECT_FALSE(TryWrite());
    EXPECT_EQ(db->GetLastError(nullptr), 5);
    EXPECT_EQ(handler.counts, (std::vector<int>{0, 1, 2, 3}));
}

TEST_F(LockWaiting, HandlerThatRefusesOrThrowsStopsAtOnce) {
    for (bool throws : {false, true}) {
        SCOPED_TRACE(throws);
        CountingHandler handler(0, throws);
        ASSERT_TRUE(db->SetBusyHandler(&handler));
        EXPECT_FALSE(TryWrite());
        EXPECT_EQ(db->GetLastError(nullptr), 5);
        EXPECT_EQ(handler.counts, std::vector<int>{0});
    }
}

TEST_F(LockWaiting, TimeoutReplacesTheHandlerAndNullRemovesBoth) {
    CountingHandler handler(1000000);
    ASSERT_TRUE(db->SetBusyHandler(&handler));
    db->SetLockWaitTimeout(20);
    EXPECT_FALSE(TryWrite());
    EXPECT_TRUE(handler.counts.empty());

    ASSERT_TRUE(db->SetBusyHandler(nullptr));
    EXPECT_FALSE(TryWrite());
    EXPECT_TRUE(db->HadDatabaseLockedError());
}

TEST_F(LockWaiting, WaitingHandlerGetsTheLockOnceReleased) {
    struct ReleasingHandler : CKestrix::BusyHandler {
        QProcess* holder;
        bool OnBusy(int count) override {
            if (count == 2) kestrix_test::StopLockHolder(*holder);
            return count < 1000;
        }
    } handler;
    handler.holder = &holder;
    ASSERT_TRUE(db->SetBusyHandler(&handler));
    EXPECT_TRUE(TryWrite());
    EXPECT_TRUE(db->Commit());
}

TEST(LockWaitingClosed, HandlerCannotBeInstalledWithoutConnection) {
    TempProject project;
    CKestrix db(project.path(), CKestrix::DefaultFileSystem);
    db.CloseDatabase();
    CountingHandler handler(1);
    EXPECT_FALSE(db.SetBusyHandler(&handler));
    db.SetLockWaitTimeout(10);  // does nothing, and does not crash
}
