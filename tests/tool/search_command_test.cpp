// "kestrix search": script bins ordered by the library's rank().
#include "tool_process.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

namespace {

using namespace kestrix_tool_test;

// Indexes four script bins with the built tool and checks what searching them prints and returns.
// SetUp fills a new project for each test, with the word "harbour" in three of the bins at
// different counts, so the expected order and scores follow from counting. The tests then read the
// JSON form for exact values and the plain form for limits and the no-match message.
class SearchCommandTest : public ::testing::Test {
protected:
    void SetUp() override {
        QStringList files;
        // "harbour" 1, 3 and 2 times: 6 hits over all rows.
        files << project.writeBin("1.json", ScriptBin("Scripts/once.bin", "the harbour at dawn"));
        files << project.writeBin("2.json", ScriptBin("Scripts/thrice.bin", "harbour lights, harbour fog, harbour"));
        files << project.writeBin("3.json", ScriptBin("Scripts/twice.bin", "a harbour and a harbour wall"));
        files << project.writeBin("4.json", ScriptBin("Scripts/none.bin", "a lighthouse"));
        // A fatal failure here keeps the test body from running against an empty project.
        ASSERT_EQ(RunTool(QStringList{"index", project.db(), "--quiet"} + files).exitCode, 0);
    }
    ToolProject project;
};

TEST_F(SearchCommandTest, OrdersTheScriptBinsByRank) {
    const ToolResult run = RunTool({"search", project.db(), "harbour", "--json"});
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    const QJsonArray hits = QJsonDocument::fromJson(run.out.toUtf8()).array();
    // Neither the order of indexing (once, thrice, twice) nor its reverse gives this order, so
    // only sorting by score passes.
    const struct {
        const char* bin;
        double score;
    } expected[] = {{"Scripts/thrice.bin", 3.0 / 6}, {"Scripts/twice.bin", 2.0 / 6}, {"Scripts/once.bin", 1.0 / 6}};
    // The lighthouse bin must be absent; the loop below also relies on three elements.
    ASSERT_EQ(hits.size(), 3);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(expected[i].bin);
        EXPECT_EQ(hits.at(i)["bin"].toString(), QString::fromUtf8(expected[i].bin));
        EXPECT_NEAR(hits.at(i)["score"].toDouble(), expected[i].score, 1e-9);
        EXPECT_TRUE(hits.at(i)["snippet"].toString().contains("[harbour]"));
    }
}

TEST_F(SearchCommandTest, LimitsAndReportsNoMatch) {
    const ToolResult limited = RunTool({"search", project.db(), "harbour", "--limit", "1"});
    EXPECT_EQ(limited.exitCode, 0);
    // The limit cuts the list but not the score: 3 of all 6 hits is still 0.500.
    EXPECT_TRUE(limited.out.contains("1. Scripts/thrice.bin  (score 0.500)")) << limited.out.toStdString();
    EXPECT_FALSE(limited.out.contains("2. "));

    // Like grep, nothing found is exit code 1, with or without --json.
    const ToolResult none = RunTool({"search", project.db(), "submarine"});
    EXPECT_EQ(none.exitCode, 1);
    // No match is a result and not an error, so stderr stays empty.
    EXPECT_EQ(none.err, QString());
    EXPECT_TRUE(none.out.contains("No script bin matches \"submarine\".")) << none.out.toStdString();
    const ToolResult noneJson = RunTool({"search", project.db(), "submarine", "--json"});
    EXPECT_EQ(noneJson.exitCode, 1);
    // simplified() folds the line break inside the printed empty array into one space.
    EXPECT_EQ(noneJson.out.simplified(), "[ ]");
}

}  // namespace
