// "kestrix status --json", checked against the rows of the database.
#include "tool_process.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

namespace {

using namespace kestrix_tool_test;

class StatusCommandTest : public ::testing::Test {
protected:
    void SetUp() override {
        QStringList files;
        files << project.writeBin(QStringLiteral("a.json"), MasterClipBin(QStringLiteral("Reels/a.bin"), "A", 3));
        kestrix_cli::BinDescription b = MasterClipBin(QStringLiteral("Reels/b.bin"), "B", 2);
        b.mobs.push_back(Mob(QStringLiteral("BS"), 2));
        b.modified += 100;
        files << project.writeBin(QStringLiteral("b.json"), b);
        files << project.writeBin(QStringLiteral("s.json"), ScriptBin(QStringLiteral("Scripts/s.bin"), "text"));
        files << project.writeBin(QStringLiteral("local.json"),
                                  MasterClipBin(QStringLiteral("/mnt/local.bin"), "L", 1));
        ASSERT_EQ(RunTool(QStringList{"index", project.db(), "--indexer", "edit-1/binner"} + files).exitCode, 0);
        // Two clips completed, one failed; the rest are left.
        ASSERT_EQ(RunTool({"work", project.db(), "--indexer", "svc-1/phonetic", "--max", "2"}).exitCode, 0);
        ASSERT_EQ(
            RunTool({"work", project.db(), "--indexer", "svc-2/phonetic", "--max", "1", "--", "/bin/false"}).exitCode,
            1);
    }
    QJsonObject status(const QStringList& options = {}) {
        const ToolResult run = RunTool(QStringList{"status", project.db(), "--json"} + options);
        EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(run.out.toUtf8(), &error);
        EXPECT_EQ(error.error, QJsonParseError::NoError) << run.out.toStdString();
        return document.object();
    }
    long long count(const std::string& sql) { return std::stoll(project.raw(sql)); }
    ToolProject project;
};

TEST_F(StatusCommandTest, JsonMatchesTheRows) {
    const QJsonObject s = status();
    EXPECT_EQ(s["schemaVersion"].toInt(), 3);
    EXPECT_TRUE(s["host"].isNull());
    EXPECT_EQ(s["bins"].toInteger(), count("SELECT count(*) FROM bin"));
    EXPECT_EQ(s["scriptBins"].toInteger(), count("SELECT count(*) FROM bin WHERE type = 1"));
    EXPECT_EQ(s["mobs"].toInteger(), count("SELECT count(*) FROM mob"));
    const QJsonObject clips = s["masterClips"].toObject();
    EXPECT_EQ(clips["all"].toInteger(), count("SELECT count(*) FROM mob WHERE type = 7"));
    // Without a host, the project's own bins: /mnt/local.bin of edit-1 is not seen.
    EXPECT_EQ(clips["completed"].toInteger(),
              count("SELECT count(*) FROM mob JOIN mobindexer ON mobindexer.id = mob.mobindexerid "
                    "JOIN binmob ON binmob.mobid = mob.id JOIN bin ON bin.id = binmob.binid "
                    "WHERE mobindexer.statusid = 4 AND bin.hostid IS NULL"));
    EXPECT_EQ(clips["notIndexed"].toInteger(),
              count("SELECT count(*) FROM mob JOIN binmob ON binmob.mobid = mob.id JOIN bin ON bin.id = binmob.binid "
                    "WHERE mob.type = 7 AND mob.mobindexerid IS NULL AND bin.hostid IS NULL"));
    const QJsonObject entries = s["mobEntries"].toObject();
    EXPECT_EQ(entries["completed"].toInteger(), count("SELECT count(*) FROM mobindexer WHERE statusid = 4"));
    EXPECT_EQ(entries["failed"].toInteger(), count("SELECT count(*) FROM mobindexer WHERE statusid = 6"));
    EXPECT_EQ(entries["failed"].toInteger(), 1);
    QStringList binsLeft;
    for (const QJsonValue& bin : s["binsWithWorkLeft"].toArray()) binsLeft << bin.toString();
    EXPECT_EQ(binsLeft.join(',').toStdString(),
              project.raw("SELECT DISTINCT bin.name FROM bin JOIN binmob ON binmob.binid = bin.id JOIN mob ON "
                          "mob.id = binmob.mobid LEFT JOIN mobindexer ON mobindexer.id = mob.mobindexerid WHERE "
                          "mob.type = 7 AND bin.hostid IS NULL AND (mobindexer.statusid IS NULL OR "
                          "mobindexer.statusid != 4) ORDER BY bin.modified DESC"));
    EXPECT_EQ(s["queuedPatFiles"].toArray().size(), count("SELECT count(*) FROM patcleanup"));
    QStringList hosts;
    for (const QJsonValue& host : s["hosts"].toArray()) {
        QStringList indexers;
        for (const QJsonValue& indexer : host["indexers"].toArray()) indexers << indexer.toString();
        hosts << host["name"].toString() + "/" + indexers.join('+');
    }
    EXPECT_EQ(hosts.join(',').toStdString(),
              project.raw("SELECT host.name || '/' || indexer.name FROM host JOIN indexer ON indexer.hostid = host.id "
                          "ORDER BY host.name"));
    const QJsonArray latest = s["latestLog"].toArray();
    EXPECT_EQ(latest.size(), std::min<long long>(10, count("SELECT (SELECT count(*) FROM binindexer) + "
                                                           "(SELECT count(*) FROM mobindexer)")));
    const QJsonObject newest = latest.first().toObject();
    EXPECT_EQ(newest["kind"].toString(), "mob");
    EXPECT_EQ(newest["status"].toString(), "failed");
    EXPECT_EQ(newest["indexer"].toString(), "svc-2/phonetic");
}

TEST_F(StatusCommandTest, AHostSeesItsOwnBinsToo) {
    const QJsonObject s = status({QStringLiteral("--host"), QStringLiteral("edit-1")});
    EXPECT_EQ(s["host"].toString(), "edit-1");
    EXPECT_TRUE(s["binsWithWorkLeft"].toArray().contains(QJsonValue(QStringLiteral("/mnt/local.bin"))));

    const ToolResult unknown = RunTool({"status", project.db(), "--host", "nobody"});
    EXPECT_EQ(unknown.exitCode, 1);
    EXPECT_TRUE(unknown.err.contains("There is no host named \"nobody\" in the database."))
        << unknown.err.toStdString();
    EXPECT_EQ(project.raw("SELECT count(*) FROM host WHERE name = 'nobody'"), "0");
}

TEST_F(StatusCommandTest, TextOutputNamesTheFigures) {
    const ToolResult run = RunTool({"status", project.db()});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_TRUE(run.out.contains("(schema version 3)")) << run.out.toStdString();
    EXPECT_TRUE(run.out.contains(QRegularExpression("Master clips: +6: 2 completed, 2 not yet indexed")))
        << run.out.toStdString();
    EXPECT_TRUE(run.out.contains("svc-2 (phonetic)")) << run.out.toStdString();
}

}  // namespace

namespace {

// A damaged page in the middle of a listing ends the command with the
// database's error, never with part of the rows.
TEST(StatusDamagedFileTest, AListingThatMeetsADamagedPageFails) {
    ToolProject project;
    ASSERT_EQ(project.raw("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
                          "INSERT INTO patcleanup(pat) SELECT printf('%0200d.pat', i) FROM n"),
              "");
    ASSERT_TRUE(kestrix_test::ZeroLastLeafPage(project.path(), "patcleanup"));
    const ToolResult run = RunTool({"status", project.db()});
    EXPECT_EQ(run.exitCode, 1) << run.out.toStdString();
    EXPECT_TRUE(run.err.contains(QLatin1String("malformed"))) << run.err.toStdString();
}

}  // namespace
