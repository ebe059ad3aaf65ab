/*
 * Checks how a CKestrix object waits for a lock that another process holds: through a busy
 * handler, through a time-out, or by the default wait. A helper process takes the exclusive lock,
 * and the tests then try a read or write and look at the result, the error number and the
 * handler's calls. The object is opened before the lock is taken, and the holder is stopped before
 * checks that need the file again.
 */
#include "support/fixtures.h"
#include "support/lock_holder.h"

#include <kestrix/kestrix.h>

#include <gtest/gtest.h>

#include <QElapsedTimer>

#include <stdexcept>
#include <string>
#include <vector>

using kestrix_test::TempProject;

namespace {

// Answers true for the first `patience` calls, recording every count.
class CountingHandler : public CKestrix::BusyHandler {
public:
    explicit CountingHandler(int patience, bool throws = false) : m_patience(patience), m_throws(throws) {}
    bool OnBusy(int count) override {
        // Recorded before the throw, so a call that throws is counted too.
        counts.push_back(count);
        if (m_throws) throw std::runtime_error("handler failure");
        // Counts start at 0: with a patience of 3 the calls 0, 1 and 2 answer true and call 3
        // answers false, which makes four entries.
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
    // This runs even if the test has already stopped the holder, so stopping it twice must work.
    void TearDown() override { kestrix_test::StopLockHolder(holder); }
    // A statement that needs the lock the holder keeps.
    bool TryWrite() { return db->BeginExclusiveTransaction(); }

    // Members are destroyed in reverse order, so the connection closes before the project goes.
    TempProject project;
    QProcess holder;
    std::unique_ptr<CKestrix> db;
};

}  // namespace

TEST(DefaultTimeoutDelay, FollowsTheBackOffSchedule) {
    struct Case {
        long attempt;
        unsigned long delay;
    } cases[] = {{0, 1},  {1, 2},  {2, 5},   {3, 10},   {4, 15},   {5, 20},   {6, 25},       {7, 25},
                 {8, 25}, {9, 50}, {10, 50}, {11, 100}, {12, 100}, {-1, 100}, {1000000, 100}};
    // From attempt 11 on the delay stays at 100, and a negative attempt gets 100 as well.
    for (const Case& c : cases) EXPECT_EQ(CKestrix::GetDefaultTimeoutDelay(c.attempt), c.delay) << c.attempt;
}

TEST_F(LockWaiting, HandlerSeesEachRetryUntilItGivesUp) {
    CountingHandler handler(3);
    ASSERT_TRUE(db->SetBusyHandler(&handler));
    EXPECT_FALSE(TryWrite());
    EXPECT_EQ(db->GetLastError(nullptr), 5);
    EXPECT_EQ(handler.counts, (std::vector<int>{0, 1, 2, 3}));
}

// An exception from the handler does not reach the caller: it counts as a refusal, with one call
// and the same error 5.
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
    // With this much patience the handler would be called if it were still installed, so an empty
    // list shows that the time-out took its place.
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
            // The lock goes away during the third call, and the true returned right after makes
            // the waiting call try again and succeed.
            if (count == 2) kestrix_test::StopLockHolder(*holder);
            // The limit ends the test with a failure, should the lock stay.
            return count < 1000;
        }
    } handler;
    handler.holder = &holder;
    ASSERT_TRUE(db->SetBusyHandler(&handler));
    EXPECT_TRUE(TryWrite());
    EXPECT_TRUE(db->Commit());
}

// An object given neither a handler nor a time-out of its own waits up to
// 5000 ms for another process's lock: it outlasts a lock held about 2 s, and
// gives up on a longer one with the busy error after the whole 5 s, the file
// unchanged and writable again once the lock goes.
TEST(DefaultLockWait, OutlastsAShortLockAndGivesUpOnALongOneAfterFiveSeconds) {
    const struct {
        const char* what;
        CKestrix::FileSystem fileSystem;
        // How long the holder keeps the lock: 2000 ms is well inside the 5000 ms wait and 60000 ms
        // far beyond it.
        int holdMs;
        bool write;
    } cases[] = {
        {"a write through a short lock", CKestrix::DefaultFileSystem, 2000, true},
        {"a read through a short lock", CKestrix::DefaultFileSystem, 2000, false},
        {"a write through a short lock on the marker file", CKestrix::DotFileSystem, 2000, true},
        {"a write against a long lock", CKestrix::DefaultFileSystem, 60000, true},
        {"a read against a long lock on the marker file", CKestrix::DotFileSystem, 60000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempProject project;
        CKestrix db(project.path(), c.fileSystem);
        // Done while the file is still free, so the schema exists and there is a known value to
        // compare with later.
        ASSERT_TRUE(db.SetPreference("k", "before"));
        QProcess holder;
        ASSERT_TRUE(
            kestrix_test::StartLockHolder(holder, project.path(), c.fileSystem, QStringLiteral("exclusive"), c.holdMs));
        QElapsedTimer waited;
        waited.start();
        std::string value;
        const bool done = c.write ? db.SetPreference("k", "during") : db.GetPreference("k", value);
        const qint64 waitedMs = waited.elapsed();
        std::string text;
        // Read before any further call on db, because the next success would reset the error to 0.
        const long error = db.GetLastError(&text);
        // The holder goes first, so that a failed expectation leaves no lock.
        kestrix_test::StopLockHolder(holder);
        if (c.holdMs < 5000) {
            EXPECT_TRUE(done) << "after " << waitedMs << " ms: " << text;
            EXPECT_EQ(error, 0);
            // A write never fills value, so it stays empty; a read has to return the stored text.
            EXPECT_EQ(value, c.write ? "" : "before");
            continue;
        }
        EXPECT_FALSE(done);
        EXPECT_EQ(error, 5) << text;
        // Leaves 100 ms of slack below the 5000 ms for timer differences.
        EXPECT_GE(waitedMs, 4900) << "gave up before the default time-out";
        std::string kept;
        ASSERT_TRUE(db.GetPreference("k", kept));
        // Shows that the refused write left nothing behind; the holder is already stopped, so this
        // read does not wait.
        EXPECT_EQ(kept, "before");
        EXPECT_TRUE(db.SetPreference("k", "after"));
    }
}

// A handler belongs to an open connection, so installing one after CloseDatabase returns false and
// does not throw.
TEST(LockWaitingClosed, HandlerCannotBeInstalledWithoutConnection) {
    TempProject project;
    CKestrix db(project.path(), CKestrix::DefaultFileSystem);
    db.CloseDatabase();
    CountingHandler handler(1);
    EXPECT_FALSE(db.SetBusyHandler(&handler));
    db.SetLockWaitTimeout(10);  // does nothing, and does not crash
}
