// "kestrix demo": the sample project, indexed end to end.
#include "tool_process.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

namespace {

using namespace kestrix_tool_test;

TEST(DemoCommandTest, IndexesEveryMasterClipAndShowsARankedSearch) {
    kestrix_test::TempProject dir;
    const QString project = dir.dir() + "/demo";
    // A guard against a hang, not a time limit: under sanitizers every engine
    // the services start pays for forking an instrumented process.
    const ToolResult run = RunTool({"demo", project}, QString(), 600000);
    ASSERT_EQ(run.exitCode, 0) << run.out.toStdString() << run.err.toStdString();
    EXPECT_TRUE(run.out.contains("Every master clip is indexed.")) << run.out.toStdString();
    EXPECT_TRUE(run.out.contains("1. Scripts/Episode 1 - The Harbour.bin  (score ")) << run.out.toStdString();
    EXPECT_TRUE(run.err.isEmpty()) << run.err.toStdString();

    const ToolResult status = RunTool({"status", project + "/project.db", "--json"});
    ASSERT_EQ(status.exitCode, 0);
    const QJsonObject clips = QJsonDocument::fromJson(status.out.toUtf8()).object()["masterClips"].toObject();
    EXPECT_EQ(clips["notIndexed"].toInteger(), 0);
    EXPECT_EQ(clips["completed"].toInteger(), clips["all"].toInteger());
    EXPECT_GT(clips["all"].toInteger(), 100);

    const ToolResult again = RunTool({"demo", project});
    EXPECT_EQ(again.exitCode, 2);
    EXPECT_TRUE(again.err.contains("is not empty; name a new directory")) << again.err.toStdString();
}

}  // namespace
