// The tool waits on a database that another process has locked, paced by
// the library's back-off schedule, on default and on shared storage.
#include "support/lock_holder.h"
#include "tool_process.h"

#include <QThread>

#include <gtest/gtest.h>

namespace {

using namespace kestrix_tool_test;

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

        const ToolResult run =
            RunTool(QStringList{"index", project.db(), file, "--lock-timeout", "0"} + storage.options);
        kestrix_test::StopLockHolder(holder);

        EXPECT_EQ(run.exitCode, 1);
        EXPECT_TRUE(run.err.contains("database is locked")) << run.err.toStdString();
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
        QThread::msleep(300);
        kestrix_test::StopLockHolder(holder);

        const ToolResult run = FinishTool(index);
        EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
        EXPECT_EQ(project.raw("SELECT count(*) FROM mob"), "2");
    }
}

}  // namespace
