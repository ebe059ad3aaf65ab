// "kestrix index": each bin one pass in one transaction; a bin that fails
// is rolled back alone and named with its reason, the others are kept.
#include "tool_process.h"

#include <gtest/gtest.h>

namespace {

using namespace kestrix_tool_test;

// Runs the tool through RunTool and judges it by its exit code, its printed text and raw SQL on
// the project database. The fixture gives each test a new ToolProject, and index() puts the
// command and the database path in front of the files and options. Tests that index more than once
// build on the rows the earlier call left. The ToolUsageTest cases do without the fixture: two of
// them pass a path where no database exists and check that wrong usage (exit code 2) and a missing
// database (exit code 3) leave it that way.
class IndexCommandTest : public ::testing::Test {
protected:
    // Options go after the files, so index({file}, {"--force"}) runs "index DB file --force".
    ToolResult index(const QStringList& files, const QStringList& options = {}) {
        return RunTool(QStringList{QStringLiteral("index"), project.db()} + files + options);
    }
    ToolProject project;
};

TEST_F(IndexCommandTest, IndexesValidBinsAndRollsBackEachInvalidOneAlone) {
    kestrix_cli::BinDescription good = MasterClipBin(QStringLiteral("Reels/good.bin"), QStringLiteral("G"), 2);
    good.mobs[0].systemColumns = {{QStringLiteral("Tape"), QStringLiteral("A001")}};
    good.mobs[0].customColumns = {{QStringLiteral("Scene"), QStringLiteral("12")}};
    // GS refers to G0 in the same bin, so this reference can be resolved without any other file.
    kestrix_cli::MobDescription sub = Mob(QStringLiteral("GS"), 2);
    sub.refs = {{TestId(QStringLiteral("G0")), 12.5, 4}};
    good.mobs.push_back(sub);
    const QString goodFile = project.writeBin(QStringLiteral("good.json"), good);
    // Fails after its mobs were written: the reference names no known mob.
    kestrix_cli::BinDescription dangling = MasterClipBin(QStringLiteral("Reels/dangling.bin"), QStringLiteral("D"), 2);
    // Only D1 gets the bad reference. D0 is valid by itself, so a rollback that covered less than
    // the whole bin would show up in the mob query below.
    dangling.mobs[1].refs = {{TestId(QStringLiteral("nowhere")), 0, 1}};
    const QString danglingFile = project.writeBin(QStringLiteral("dangling.json"), dangling);
    const QString badJsonFile =
        project.writeFile(QStringLiteral("bad.json"), "{\"name\": \"Reels/bad.bin\",\n  \"modified\": }");
    const QString script = project.writeBin(
        QStringLiteral("script.json"), ScriptBin(QStringLiteral("Scripts/one.bin"), QStringLiteral("harbour night")));

    // The script comes after two failing files, so its being indexed shows that the run goes on
    // after a failure. The sum is 2 indexed (good, script) and 3 failed (dangling, bad JSON,
    // missing), 5 in all.
    const ToolResult run = index({goodFile, danglingFile, badJsonFile, script, project.dir() + "/missing.json"});

    EXPECT_EQ(run.exitCode, 1) << run.err.toStdString();
    EXPECT_TRUE(run.out.contains("5 bin files: 2 indexed, 0 up to date, 3 failed")) << run.out.toStdString();
    // Mobs are stored and reported under their TestId form; Labels brings the text back to the
    // short names that the expected strings use.
    EXPECT_TRUE(Labels(run.err.toStdString())
                    .find(danglingFile.toStdString() +
                          ": not indexed, nothing of it was written: mob \"D1\" refers to \"nowhere\", which is "
                          "neither in this bin nor in the database") != std::string::npos)
        << run.err.toStdString();
    EXPECT_TRUE(run.err.contains(badJsonFile + ": not indexed, nothing of it was written: bad JSON at line 2, column"))
        << run.err.toStdString();
    EXPECT_TRUE(run.err.contains("missing.json: not indexed, nothing of it was written: cannot read it"))
        << run.err.toStdString();
    EXPECT_EQ(project.raw("SELECT name FROM bin ORDER BY name"), "Reels/good.bin,Scripts/one.bin");
    EXPECT_EQ(Labels(project.raw("SELECT smpteid FROM mob ORDER BY smpteid")), "G0,G1,GS");
    // One completed entry for each kept bin; a failed bin must not leave a completed entry behind.
    EXPECT_EQ(project.raw("SELECT count(*) FROM binindexer WHERE statusid = 4"), "2");
    // The mob table is joined twice, as m for the mob that refers and r for the one referred to.
    // The fractional offset 12.5 must come back unrounded.
    EXPECT_EQ(Labels(project.raw("SELECT m.smpteid, r.smpteid, offsetinsecs, durationinsecs FROM mobref "
                                 "JOIN mob m ON m.id = mobref.mobid JOIN mob r ON r.id = mobref.refmobid")),
              "GS|G0|12.5|4");
    // System and custom columns share one table and differ in the custom flag, so ordering by it
    // puts Tape (0) before Scene (1).
    EXPECT_EQ(project.raw("SELECT bincolumn.custom, bincolumn.name, value FROM columndata "
                          "JOIN bincolumn ON bincolumn.id = columndata.bincolumnid ORDER BY bincolumn.custom"),
              "0|Tape|A001,1|Scene|12");
    EXPECT_EQ(project.raw("SELECT content FROM script"), "harbour night");
}

TEST_F(IndexCommandTest, ReportsUnchangedBinsUpToDateAndForceIndexesThemAgain) {
    const QString file = project.writeBin(QStringLiteral("a.json"), MasterClipBin(QStringLiteral("a.bin"), "A", 1));
    ASSERT_EQ(index({file}).exitCode, 0);

    // Same file, same content and no --force: the pass must be skipped, and that counts as
    // success.
    const ToolResult again = index({file});
    EXPECT_EQ(again.exitCode, 0);
    EXPECT_TRUE(again.out.contains("up to date  " + file + " (\"a.bin\")")) << again.out.toStdString();
    EXPECT_TRUE(again.out.contains("1 bin file: 0 indexed, 1 up to date, 0 failed")) << again.out.toStdString();

    const ToolResult forced = index({file}, {QStringLiteral("--force"), QStringLiteral("--quiet")});
    EXPECT_EQ(forced.exitCode, 0);
    // Compared as a whole, not with contains, so a line for each bin printed in spite of --quiet
    // would fail here.
    EXPECT_EQ(forced.out.toStdString(), "1 bin file: 1 indexed, 0 up to date, 0 failed.\n");
}

TEST_F(IndexCommandTest, ReindexingABinDropsTheMobsItNoLongerHolds) {
    kestrix_cli::BinDescription bin = MasterClipBin(QStringLiteral("a.bin"), "A", 3);
    // Each of the three mobs gets one column value, so the count of 2 below means that exactly the
    // value of the dropped mob went.
    for (kestrix_cli::MobDescription& mob : bin.mobs) mob.systemColumns = {{"Tape", "A001"}};
    // A2 refers to A0, the mob erased below. The rewritten file still holds this reference; the
    // second pass must succeed all the same and leave no mobref row.
    bin.mobs[2].refs = {{TestId("A0"), 1, 2}};
    const QString file = project.writeBin(QStringLiteral("a.json"), bin);
    ASSERT_EQ(index({file}).exitCode, 0);
    bin.mobs.erase(bin.mobs.begin());
    // The second call passes no --force, so the bin has to look changed, or it could be reported
    // up to date.
    bin.modified += 60;
    project.writeBin(QStringLiteral("a.json"), bin);

    EXPECT_EQ(index({file}).exitCode, 0);
    EXPECT_EQ(Labels(project.raw("SELECT smpteid FROM mob ORDER BY smpteid")), "A1,A2");
    EXPECT_EQ(project.raw("SELECT count(*) FROM binmob"), "2");
    // The pass ran in a transaction; what hung on the dropped rows went too.
    EXPECT_EQ(project.raw("SELECT count(*) FROM columndata"), "2");
    EXPECT_EQ(project.raw("SELECT count(*) FROM mobref"), "0");
}

TEST_F(IndexCommandTest, AReferenceToALaterBinIsResolvedAfterTheOthers) {
    kestrix_cli::BinDescription subs = Bin(QStringLiteral("subs.bin"), {Mob(QStringLiteral("S"), 2)});
    // M0 exists only in 2.json, which is indexed second.
    subs.mobs[0].refs = {{TestId(QStringLiteral("M0")), 1, 2}};
    const QString first = project.writeBin(QStringLiteral("1.json"), subs);
    const QString second =
        project.writeBin(QStringLiteral("2.json"), MasterClipBin(QStringLiteral("masters.bin"), "M", 1));

    // The order of the files is the point: with the masters first, M0 would already be in the
    // database and nothing would have to wait.
    const ToolResult run = index({first, second});
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_EQ(project.raw("SELECT count(*) FROM mobref"), "1");
}

TEST_F(IndexCommandTest, AnIndexerNamesTheLogEntriesAndTheHostOfAbsoluteBins) {
    const QString file =
        project.writeBin(QStringLiteral("a.json"), MasterClipBin(QStringLiteral("/local/a.bin"), "A", 1));
    // The name splits at the slash: "edit-1" becomes the host, "binner" the indexer.
    const ToolResult run = index({file}, {QStringLiteral("--indexer"), QStringLiteral("edit-1/binner")});
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    // The inner join gives no row for a bin without a host, so this fails if the absolute name
    // "/local/a.bin" is stored without one.
    EXPECT_EQ(project.raw("SELECT host.name FROM bin JOIN host ON host.id = bin.hostid"), "edit-1");
    EXPECT_EQ(project.raw("SELECT host.name || '/' || indexer.name FROM binindexer "
                          "JOIN indexer ON indexer.id = binindexer.indexerid JOIN host ON host.id = indexer.hostid"),
              "edit-1/binner");
}

TEST(ToolUsageTest, WrongUsageExitsWithTwoAndTouchesNothing) {
    kestrix_test::TempProject dir;
    const QString db = QString::fromStdString(dir.path());
    // Each message is a part of the expected error, searched for with contains.
    const struct {
        QStringList args;
        const char* message;
    } cases[] = {
        {{}, "No command given."},
        {{"frobnicate"}, "\"frobnicate\" is not a command"},
        {{"index", db}, "index needs FILE..."},
        {{"index", db, "a.json", "--colour"}, "index has no option \"--colour\"."},
        {{"index", db, "a.json", "--forse"}, "index has no option \"--forse\". Did you mean \"--force\"?"},
        {{"index", db, "a.json", "--indexer", "nohost"}, "--indexer needs a name of the form host/name"},
        {{"work", db}, "work needs --indexer <host/name>."},
        {{"work", db, "--indexer", "a/b/c"}, "--indexer needs a name of the form host/name"},
        {{"work", db, "--indexer", "a/b", "--max", "0"}, "--max needs a whole number of at least 1"},
        {{"work", db, "--indexer", "a/b", "--"}, "\"--\" must be followed by a program."},
        {{"status", db, "extra"}, "status got an unexpected argument: \"extra\"."},
        {{"search", db, "   "}, "The search query is empty."},
        {{"search", db, "x", "--limit", "ten"}, "--limit needs a whole number of at least 1, not \"ten\"."},
        {{"init", db, "--lock-timeout", "-1"}, "--lock-timeout needs a whole number of at least 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        const ToolResult run = RunTool(c.args);
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_TRUE(run.err.contains(QString::fromUtf8(c.message))) << run.err.toStdString();
    }
    // Checked after all cases, among them an init with a bad option, so options must be refused
    // before a database is created.
    EXPECT_FALSE(QFile::exists(db));
}

TEST(ToolUsageTest, CommandsOnAMissingDatabaseFailWithoutCreatingIt) {
    kestrix_test::TempProject dir;
    const QString db = QString::fromStdString(dir.path());
    // init and index are left out; these commands need an existing database. The arguments are
    // well formed, so the result is 3 and not the 2 of wrong usage.
    const QStringList commands[] = {{"status", db},      {"work", db, "--indexer", "h/w"},
                                    {"search", db, "x"}, {"refs", db, TestId("x")},
                                    {"cleanup", db},     {"optimize", db}};
    for (const QStringList& args : commands) {
        SCOPED_TRACE(args.first().toStdString());
        const ToolResult run = RunTool(args);
        EXPECT_EQ(run.exitCode, 3);
        EXPECT_TRUE(run.err.contains("There is no database at \"" + db + "\"; create one with \"kestrix init"))
            << run.err.toStdString();
    }
    EXPECT_FALSE(QFile::exists(db));
}

TEST(ToolUsageTest, HelpAndVersionSucceed) {
    const ToolResult help = RunTool({QStringLiteral("--help")});
    EXPECT_EQ(help.exitCode, 0);
    // The two spaces before and the one after tie the match to an entry of the command list; a
    // bare "index" would also be found inside "--indexer".
    for (const char* command : {"init", "index", "work", "status", "search", "refs", "cleanup", "optimize", "demo"})
        EXPECT_TRUE(help.out.contains(QStringLiteral("  %1 ").arg(QLatin1String(command)))) << command;
    const ToolResult workHelp = RunTool({QStringLiteral("work"), QStringLiteral("--help")});
    EXPECT_EQ(workHelp.exitCode, 0);
    EXPECT_TRUE(workHelp.out.contains("Usage: kestrix work --indexer <host/name> [options] DB [-- PROGRAM ARG...]"))
        << workHelp.out.toStdString();
    EXPECT_TRUE(workHelp.out.contains("--retry-failed"));
    const ToolResult version = RunTool({QStringLiteral("--version")});
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_TRUE(version.out.startsWith("kestrix 1.")) << version.out.toStdString();
}

}  // namespace
