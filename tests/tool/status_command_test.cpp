// "kestrix status --json", checked against the figures the fixture makes.
#include "tool_process.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

using namespace kestrix_tool_test;

// Four bins: Reels/a.bin with the master clips A0-A2, Reels/b.bin (modified
// later) with B0, B1 and the sub-clip BS, a script bin, and /mnt/local.bin of
// host edit-1 with L0: six master clips, seven mobs. svc-1 completes two
// clips of a.bin before b.bin is indexed; then svc-2 fails one of the three
// clips still to do in the two shared bins, so both keep work left.
class StatusCommandTest : public ::testing::Test {
protected:
    void SetUp() override {
        const QStringList first{
            project.writeBin(QStringLiteral("a.json"), MasterClipBin(QStringLiteral("Reels/a.bin"), "A", 3)),
            project.writeBin(QStringLiteral("s.json"), ScriptBin(QStringLiteral("Scripts/s.bin"), "text")),
            project.writeBin(QStringLiteral("local.json"), MasterClipBin(QStringLiteral("/mnt/local.bin"), "L", 1))};
        kestrix_cli::BinDescription b = MasterClipBin(QStringLiteral("Reels/b.bin"), "B", 2);
        b.mobs.push_back(Mob(QStringLiteral("BS"), 2));
        b.modified += 100;
        const QString later = project.writeBin(QStringLiteral("b.json"), b);
        ASSERT_EQ(RunTool(QStringList{"index", project.db(), "--indexer", "edit-1/binner"} + first).exitCode, 0);
        ASSERT_EQ(RunTool({"work", project.db(), "--indexer", "svc-1/phonetic", "--max", "2"}).exitCode, 0);
        ASSERT_EQ(RunTool({"index", project.db(), "--indexer", "edit-1/binner", later}).exitCode, 0);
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
    static std::string Names(const QJsonValue& array) {
        QStringList names;
        for (const QJsonValue& value : array.toArray()) names << value.toString();
        return names.join(',').toStdString();
    }
    ToolProject project;
};

TEST_F(StatusCommandTest, JsonGivesTheFiguresOfTheProject) {
    const QJsonObject s = status();
    EXPECT_EQ(s["schemaVersion"].toInt(), 3);
    EXPECT_TRUE(s["host"].isNull());
    EXPECT_EQ(s["bins"].toInteger(), 4);
    EXPECT_EQ(s["scriptBins"].toInteger(), 1);
    EXPECT_EQ(s["mobs"].toInteger(), 7);
    const QJsonObject clips = s["masterClips"].toObject();
    EXPECT_EQ(clips["all"].toInteger(), 6);
    // Without a host, the project's own bins: L0 of edit-1 is not seen.
    EXPECT_EQ(clips["completed"].toInteger(), 2);
    EXPECT_EQ(clips["notIndexed"].toInteger(), 2);
    const QJsonObject entries = s["mobEntries"].toObject();
    EXPECT_EQ(entries["completed"].toInteger(), 2);
    EXPECT_EQ(entries["failed"].toInteger(), 1);
    // Newest bin first.
    EXPECT_EQ(Names(s["binsWithWorkLeft"]), "Reels/b.bin,Reels/a.bin");
    EXPECT_TRUE(s["queuedPatFiles"].toArray().isEmpty());
    QStringList hosts;
    for (const QJsonValue& host : s["hosts"].toArray())
        hosts << host["name"].toString() + "/" + QString::fromStdString(Names(host["indexers"]));
    EXPECT_EQ(hosts.join(',').toStdString(), "edit-1/binner,svc-1/phonetic,svc-2/phonetic");
    // Four bin passes and three mob entries, the failure the newest.
    const QJsonArray latest = s["latestLog"].toArray();
    ASSERT_EQ(latest.size(), 7);
    const QJsonObject newest = latest.first().toObject();
    EXPECT_EQ(newest["kind"].toString(), "mob");
    EXPECT_EQ(newest["status"].toString(), "failed");
    EXPECT_EQ(newest["indexer"].toString(), "svc-2/phonetic");
}

TEST_F(StatusCommandTest, AHostSeesItsOwnBinsToo) {
    const QJsonObject s = status({QStringLiteral("--host"), QStringLiteral("edit-1")});
    EXPECT_EQ(s["host"].toString(), "edit-1");
    const QJsonObject clips = s["masterClips"].toObject();
    EXPECT_EQ(clips["completed"].toInteger(), 2);
    EXPECT_EQ(clips["notIndexed"].toInteger(), 3);  // L0 too
    EXPECT_EQ(s["binsWithWorkLeft"].toArray().size(), 3);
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

// What status keeps between runs: its counted figures, for the database's
// content as it was when they were counted.
class StatusCacheTest : public StatusCommandTest {
protected:
    QString cacheHome() const { return project.dir() + "/cache"; }
    ToolResult run(const QString& cache, const QStringList& options = {}) const {
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("XDG_CACHE_HOME"), cache);
        process.setProcessEnvironment(environment);
        StartTool(process, QStringList{"status", project.db(), "--json"} + options);
        return FinishTool(process);
    }
    QJsonObject json(const QString& cache, const QStringList& options = {}) const {
        const ToolResult result = run(cache, options);
        EXPECT_EQ(result.exitCode, 0) << result.err.toStdString();
        EXPECT_EQ(result.err, "");
        return QJsonDocument::fromJson(result.out.toUtf8()).object();
    }
    // The figures as counted from the database, with nothing kept.
    QJsonObject counted(const QStringList& options = {}) const {
        return json(project.writeFile("no-cache-here", "a file where the cache folder would be"), options);
    }
    static mode_t Mode(const QString& path) {
        struct stat file {};
        return ::stat(QFile::encodeName(path).constData(), &file) == 0 ? file.st_mode & 07777 : 0;
    }
    QStringList keptFiles() const {
        return QDir(cacheHome() + "/kestrix/status").entryList(QDir::Files);
    }
};

TEST_F(StatusCacheTest, KeptFiguresFollowEveryChangeOfTheDatabase) {
    const QJsonObject first = json(cacheHome());
    ASSERT_EQ(keptFiles().size(), 1);
    const QString kept = cacheHome() + "/kestrix/status/" + keptFiles().first();
    // The project's bin names are in it: the user's alone.
    EXPECT_EQ(Mode(kept), 0600);
    EXPECT_EQ(Mode(cacheHome() + "/kestrix/status"), 0700);
    const auto servedFromCache = [this] {
        return run(cacheHome(), {"--verbose"}).err.contains("the counted figures are those kept in");
    };
    EXPECT_TRUE(servedFromCache());
    // Kept or counted, the same figures.
    EXPECT_EQ(json(cacheHome()), first);
    EXPECT_EQ(counted(), first);

    // Another program's commit.
    ASSERT_EQ(project.raw("INSERT INTO bin(name, uid, type, modified) VALUES ('Scripts/t.bin', 'u-t', 1, 0)"), "");
    EXPECT_FALSE(servedFromCache());
    const QJsonObject afterInsert = json(cacheHome());
    EXPECT_EQ(afterInsert["bins"].toInteger(), 5);
    EXPECT_EQ(afterInsert["scriptBins"].toInteger(), 2);
    EXPECT_EQ(afterInsert, counted());

    // The tool's own work: a failure more, and the queue shorter.
    ASSERT_EQ(RunTool({"work", project.db(), "--indexer", "svc-2/phonetic", "--max", "1", "--", "/bin/false"}).exitCode,
              1);
    const QJsonObject afterWork = json(cacheHome());
    EXPECT_EQ(afterWork["masterClips"].toObject()["notIndexed"].toInteger(), 1);
    EXPECT_EQ(afterWork["failures"].toObject()["clipCount"].toInteger(), 2);
    EXPECT_EQ(afterWork, counted());

    // Each host its own figures.
    const QJsonObject edit = json(cacheHome(), {"--host", "edit-1"});
    EXPECT_EQ(edit["masterClips"].toObject()["notIndexed"].toInteger(), 2);
    EXPECT_EQ(edit, counted({"--host", "edit-1"}));
    EXPECT_EQ(json(cacheHome()), afterWork);
    EXPECT_EQ(keptFiles().size(), 1);  // one file per database

    // A file put in the database's place.
    const QString copy = project.dir() + "/copy.db";
    ASSERT_TRUE(QFile::copy(project.db(), copy));
    ASSERT_EQ(kestrix_test::RawQuery(copy.toStdString(), "DELETE FROM bin WHERE name = 'Scripts/t.bin'"), "");
    ASSERT_TRUE(QFile::remove(project.db()));
    ASSERT_TRUE(QFile::rename(copy, project.db()));
    EXPECT_EQ(json(cacheHome())["bins"].toInteger(), 4);
}

// Whatever is in the cache folder, status shows the figures of the database.
TEST_F(StatusCacheTest, AKeptFileThatIsNotRightIsCountedAgain) {
    const QJsonObject truth = counted();
    ASSERT_EQ(json(cacheHome()), truth);
    ASSERT_EQ(keptFiles().size(), 1);
    const QString kept = cacheHome() + "/kestrix/status/" + keptFiles().first();
    QFile file(kept);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QJsonObject good = QJsonDocument::fromJson(file.readAll()).object();
    file.close();
    const auto withFigure = [&good](const char* name, const QJsonValue& value) {
        QJsonObject changed = good;
        QJsonObject figures = changed["figures"].toObject();
        figures[QLatin1String(name)] = value;
        changed["figures"] = figures;
        return QJsonDocument(changed).toJson();
    };
    QJsonObject otherKey = good;
    otherKey["key"] = QString(good["key"].toString()).replace(0, 4, "ffff");
    QJsonObject otherFormat = good;
    otherFormat["format"] = 99;
    const struct {
        const char* what;
        QByteArray content;
    } cases[] = {
        {"empty", ""},
        {"not JSON", "\x00\xff garbage"},
        {"another content's key", QJsonDocument(otherKey).toJson()},
        {"another format", QJsonDocument(otherFormat).toJson()},
        {"a count that is text", withFigure("mobs", "seven")},
        {"a negative count", withFigure("bins", -4)},
        {"a state that is no pair", withFigure("masterClipStates", QJsonArray{1, 2})},
        {"a bin that is no name", withFigure("binsWithWorkLeft", QJsonArray{3})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(c.content);
        file.close();
        EXPECT_EQ(json(cacheHome()), truth);
        // ... and kept right again.
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_EQ(QJsonDocument::fromJson(file.readAll()).object()["key"], good["key"]);
        file.close();
    }

    // Figures made up by someone who may write into the folder.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(withFigure("mobs", 999));
    file.close();
    const QString folder = cacheHome() + "/kestrix/status";
    ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0770), 0);
    EXPECT_EQ(json(cacheHome())["mobs"].toInteger(), 7);
    const ToolResult told = run(cacheHome(), {"--verbose"});
    EXPECT_TRUE(told.err.contains("is not a folder of this user's alone")) << told.err.toStdString();
    // In a folder of the user's alone the same file is believed: the folder is what keeps others out.
    ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0700), 0);
    EXPECT_EQ(json(cacheHome())["mobs"].toInteger(), 999);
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
    EXPECT_EQ(run.exitCode, 6) << run.out.toStdString();
    EXPECT_TRUE(run.err.contains(QLatin1String("malformed"))) << run.err.toStdString();
}

}  // namespace
