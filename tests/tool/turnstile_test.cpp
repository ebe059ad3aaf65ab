// The turnstile beside a shared database: a long waiter holds it, and the
// others see it and hold back; a command's long wait takes it and lets it go.
#include "project/lock_wait.h"
#include "project/turnstile.h"
#include "support/lock_holder.h"
#include "tool_process.h"

#include <QFile>
#include <QThread>

#include <gtest/gtest.h>

namespace {

using namespace kestrix_tool_test;

// Two objects are two open files: their locks exclude each other as two
// processes' do.
TEST(TurnstileTest, OneWaiterHoldsItAndTheOthersSeeIt) {
    ToolProject project;
    kestrix_cli::Turnstile first(project.db());
    kestrix_cli::Turnstile second(project.db());
    // Looking makes no file: nobody has announced.
    EXPECT_FALSE(second.OtherWaiting());
    EXPECT_FALSE(QFile::exists(project.db() + ".dbwait"));
    ASSERT_TRUE(first.Announce());
    EXPECT_TRUE(first.Held());
    EXPECT_FALSE(first.OtherWaiting());
    EXPECT_TRUE(second.OtherWaiting());
    EXPECT_FALSE(second.Announce());
    first.Withdraw();
    EXPECT_FALSE(second.OtherWaiting());
    ASSERT_TRUE(second.Announce());
    EXPECT_TRUE(first.OtherWaiting());
    second.Withdraw();

    // A newcomer holds back for a holder that never lets go, but not for ever.
    ASSERT_TRUE(first.Announce());
    kestrix_cli::PacedBusyHandler newcomer(60000, true);
    newcomer.UseTurnstile(project.db(), 150);
    newcomer.LetLongWaiterFirst();
    EXPECT_TRUE(first.Held());
    first.Withdraw();
}

// A file that cannot be a turnstile (a directory in its place) changes
// nothing but the order of turns.
TEST(TurnstileTest, AnUnusableTurnstileIsNeverHeldNorWaitedFor) {
    ToolProject project;
    ASSERT_TRUE(QDir().mkpath(project.db() + ".dbwait"));
    kestrix_cli::Turnstile turnstile(project.db());
    EXPECT_FALSE(turnstile.Announce());
    EXPECT_FALSE(turnstile.OtherWaiting());
    const QString file = project.writeBin("a.json", MasterClipBin("a.bin", "M", 1));
    const ToolResult run = RunTool({"index", project.db(), file, "--shared"});
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
}

// An editor's save that waits long for the lock takes the turnstile, and
// lets it go once it has had the lock.
TEST(TurnstileTest, ALongWaitOfTheIndexCommandTakesItAndLetsItGo) {
    ToolProject project;
    ASSERT_EQ(RunTool({"init", project.db(), "--shared"}).exitCode, 0);
    const QString file = project.writeBin("a.json", MasterClipBin("a.bin", "M", 1));
    QProcess holder;
    ASSERT_TRUE(kestrix_test::StartLockHolder(holder, project.path(), CKestrix::DotFileSystem, "exclusive"));
    QProcess editor;
    StartTool(editor, {"index", project.db(), file, "--shared"});
    kestrix_cli::Turnstile look(project.db());
    bool seen = false;
    for (int i = 0; i < 3000 && !seen && editor.state() == QProcess::Running; ++i) {
        seen = look.OtherWaiting();
        if (!seen) QThread::msleep(10);
    }
    EXPECT_TRUE(seen) << "the waiting editor never took the turnstile";
    kestrix_test::StopLockHolder(holder);
    const ToolResult run = FinishTool(editor);
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_FALSE(look.OtherWaiting());
    EXPECT_EQ(project.raw("SELECT count(*) FROM bin"), "1");
}

}  // namespace
