// The tool waits on a database that another process has locked, on default
// and on shared storage: it gives up at --lock-timeout, goes on once the lock
// is free, tells a person at a terminal that it waits, and a stop signal ends
// the wait at once with the signal's exit code.
#include "support/lock_holder.h"
#include "terminal_process.h"
#include "tool_process.h"

#include <QThread>

#include <csignal>
#include <gtest/gtest.h>

namespace {

using namespace kestrix_tool_test;

// Each row pairs the storage the lock holder opens with the tool options that select the same one.
// Holder and tool have to lock by the same scheme, or the tool might not notice the lock at all.
const struct {
    CKestrix::FileSystem fileSystem;
    QStringList options;
} kStorages[] = {{CKestrix::DefaultFileSystem, {}}, {CKestrix::DotFileSystem, {QStringLiteral("--shared")}}};

TEST(LockWaitTest, GivesUpAfterTheLockTimeoutWithTheLibrarysError) {
    for (const auto& storage : kStorages) {
        SCOPED_TRACE(storage.options.join(' ').toStdString());
        ToolProject project;
        const QString file = project.writeBin("a.json", MasterClipBin("a.bin", "M", 1));
        QProcess holder;
        ASSERT_TRUE(kestrix_test::StartLockHolder(holder, project.path(), storage.fileSystem, "exclusive"));

        // With a limit of 0 the tool gives up without waiting. RunTool returns only when the tool
        // has ended, so the lock is held for the whole run; stopping the holder earlier would let
        // the index succeed.
        const ToolResult run =
            RunTool(QStringList{"index", project.db(), file, "--lock-timeout", "0"} + storage.options);
        kestrix_test::StopLockHolder(holder);

        EXPECT_EQ(run.exitCode, 4);
        EXPECT_TRUE(run.err.contains("database is locked")) << run.err.toStdString();
        // An exclusive lock keeps readers out too, so the count is taken after the holder has
        // stopped.
        EXPECT_EQ(project.raw("SELECT count(*) FROM bin"), "0");
    }
}

TEST(LockWaitTest, GoesOnOnceTheLockIsReleased) {
    for (const auto& storage : kStorages) {
        SCOPED_TRACE(storage.options.join(' ').toStdString());
        ToolProject project;
        const QString file = project.writeBin("a.json", MasterClipBin("a.bin", "M", 2));
        QProcess holder;
        ASSERT_TRUE(kestrix_test::StartLockHolder(holder, project.path(), storage.fileSystem, "exclusive"));
        QProcess index;
        StartTool(index, QStringList{"index", project.db(), file} + storage.options);
        // The pause lets the tool start and run into the lock. A slower start only means that it
        // finds the file free, so the expected result does not depend on the timing.
        QThread::msleep(300);
        kestrix_test::StopLockHolder(holder);

        const ToolResult run = FinishTool(index);
        EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
        EXPECT_EQ(project.raw("SELECT count(*) FROM mob"), "2");
    }
}

const QString kWaitingNotice = QStringLiteral("waiting for the database lock held by another process...");

TEST(LockWaitTest, SaysOnceOnATerminalThatItWaitsAndNothingWhenNotATerminal) {
    for (const auto& storage : kStorages) {
        SCOPED_TRACE(storage.options.join(' ').toStdString());
        ToolProject project;
        const QString file = project.writeBin("a.json", MasterClipBin("a.bin", "M", 1));
        QProcess holder;
        ASSERT_TRUE(kestrix_test::StartLockHolder(holder, project.path(), storage.fileSystem, "exclusive"));
        // The same arguments run twice against one held lock, first on a terminal and then piped,
        // so the notice can differ only because of where the output goes.
        const QStringList args = QStringList{"index", project.db(), file, "--lock-timeout", "2"} + storage.options;

        TerminalProcess terminal;
        ASSERT_TRUE(terminal.start(args));
        const int terminalExit = terminal.finish();
        const ToolResult piped = RunTool(args);
        kestrix_test::StopLockHolder(holder);

        // Two seconds of waiting give one notice, then the time limit's error.
        EXPECT_EQ(terminalExit, 4) << terminal.output().toStdString();
        // Counting instead of searching makes a notice repeated on every retry fail the test.
        EXPECT_EQ(terminal.output().count(kWaitingNotice), 1) << terminal.output().toStdString();
        EXPECT_TRUE(terminal.output().contains("database is locked")) << terminal.output().toStdString();
        EXPECT_EQ(piped.exitCode, 4);
        EXPECT_FALSE(piped.err.contains(kWaitingNotice)) << piped.err.toStdString();
        EXPECT_TRUE(piped.err.contains("database is locked")) << piped.err.toStdString();
        EXPECT_EQ(project.raw("SELECT count(*) FROM bin"), "0");
    }
}

// Every command that opens a database waits the same way; a stop ends the
// wait long before the lock timeout, and the exit code names the signal.
TEST(LockWaitTest, AStopSignalEndsTheWaitOfEveryCommandWithItsExitCode) {
    // The exit codes are 128 plus the signal number: SIGINT is 2 and gives 130, SIGTERM is 15 and
    // gives 143.
    const struct {
        int signalNumber;
        int exitCode;
    } stops[] = {{SIGINT, 130}, {SIGTERM, 143}};
    for (const auto& storage : kStorages) {
        ToolProject project;
        const QString file = project.writeBin("a.json", MasterClipBin("a.bin", "M", 1));
        const QStringList commands[] = {
            {"index", project.db(), file},
            {"work", project.db(), "--indexer", "h/w"},
            {"status", project.db()},
            {"cleanup", project.db()},
            {"optimize", project.db()},
            {"init", project.db()},
        };
        QProcess holder;
        ASSERT_TRUE(kestrix_test::StartLockHolder(holder, project.path(), storage.fileSystem, "exclusive"));
        int round = 0;
        for (const QStringList& command : commands) {
            // The signals alternate by position: index, status and optimize get SIGINT, while
            // work, cleanup and init get SIGTERM. The counter restarts for each storage, so the
            // pairing is the same on both.
            const auto& stop = stops[round++ % 2];
            SCOPED_TRACE((command.first() + ' ' + storage.options.join(' ')).toStdString() + " signal " +
                         std::to_string(stop.signalNumber));
            TerminalProcess terminal;
            ASSERT_TRUE(terminal.start(command + QStringList{"--lock-timeout", "600"} + storage.options));
            // The signal goes out only once the notice shows that the tool is waiting. Sent
            // earlier, it could arrive during start-up and say nothing about the wait. The limit
            // of 600 seconds keeps a timeout from ending the run first.
            ASSERT_TRUE(terminal.waitForOutput(kWaitingNotice)) << terminal.output().toStdString();
            terminal.signal(stop.signalNumber);
            EXPECT_EQ(terminal.finish(), stop.exitCode) << terminal.output().toStdString();
            EXPECT_TRUE(terminal.output().contains("Stopped by SIG")) << terminal.output().toStdString();
        }
        kestrix_test::StopLockHolder(holder);
        EXPECT_EQ(project.raw("SELECT count(*) FROM bin"), "0");
        // A work run that got past the lock would have registered its host, so an empty table
        // shows that the stopped command wrote nothing.
        EXPECT_EQ(project.raw("SELECT count(*) FROM host"), "0");
    }
}

}  // namespace
