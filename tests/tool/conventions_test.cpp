// The conventions every command keeps: its help, the way it is told it was
// misused, its error sentences, its counts, its --json document and the
// forms in which it takes its files.
#include "cli/cli.h"
#include "support/lock_holder.h"
#include "terminal_process.h"
#include "tool_process.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace kestrix_tool_test;

// The longest line, in characters; a line that is one long word may pass.
int WidestLine(const QString& text, int limit) {
    int widest = 0;
    for (const QString& line : text.split(QLatin1Char('\n'))) {
        // Lines within the limit count whatever they hold; only a longer one is tested for being a
        // single word. It is trimmed first because the indent is made of spaces too: an indented
        // 45-character path at limit 40 is skipped, while a 45-character sentence gives 45. A
        // result above the limit therefore means a line that could have been broken. Text without
        // any countable line gives 0.
        if (line.size() > limit && !line.trimmed().contains(QLatin1Char(' '))) continue;
        widest = std::max(widest, static_cast<int>(line.size()));
    }
    return widest;
}

// Runs both spellings of each command's help and compares them byte for byte, then repeats the
// help in a pseudo-terminal 40 and 160 columns wide. The piped runs have no terminal to measure,
// and there the limit is 80.
TEST(HelpTest, HelpOfACommandIsItsOwnHelpAndFitsTheWidth) {
    for (const QString& command : CommandNames()) {
        SCOPED_TRACE(command.toStdString());
        const ToolResult own = RunTool({command, "--help"});
        const ToolResult viaHelp = RunTool({"help", command});
        EXPECT_EQ(own.exitCode, 0) << own.err.toStdString();
        EXPECT_EQ(viaHelp.exitCode, 0);
        EXPECT_EQ(viaHelp.out, own.out);
        EXPECT_TRUE(own.out.startsWith("Usage: kestrix " + command)) << own.out.toStdString();
        EXPECT_FALSE(own.out.contains("help-all")) << own.out.toStdString();
        EXPECT_LE(WidestLine(own.out, 80), 80) << own.out.toStdString();

        // On a terminal the help takes the terminal's width.
        const TerminalResult narrow = RunInTerminal({"help", command}, 40);
        EXPECT_EQ(narrow.exitCode, 0);
        // Terminal output ends its lines in CR LF. The split is at LF alone, so a CR left in place
        // would add one to every width and make a full 40-character line look like 41.
        EXPECT_LE(WidestLine(QString(narrow.output).remove(QLatin1Char('\r')), 40), 40)
            << narrow.output.toStdString();
        // The narrow run alone would pass if the width were capped at 80. This one asks for at
        // least one line of more than 80 characters that is either within 160 or made of several
        // words.
        const TerminalResult wide = RunInTerminal({"help", command}, 160);
        EXPECT_GT(WidestLine(QString(wide.output).remove(QLatin1Char('\r')), 160), 80)
            << "the description is not wrapped at 80 on a wide terminal";

        // Exit code 2 is the one for misuse, so the option must be rejected like an unknown one
        // and not merely print something odd.
        const ToolResult all = RunTool({command, "--help-all"});
        EXPECT_EQ(all.exitCode, 2) << "--help-all is offered by nothing and must not half-work";
    }
    const ToolResult general = RunTool({"help"});
    EXPECT_EQ(general.exitCode, 0);
    EXPECT_EQ(general.out, RunTool({"--help"}).out);
    // The two spaces before and the one after tie the match to an entry of the command list. A
    // bare "index" would also be found inside "--indexer".
    for (const QString& command : CommandNames()) EXPECT_TRUE(general.out.contains("  " + command + " "));
    EXPECT_LE(WidestLine(general.out, 80), 80) << general.out.toStdString();
}

TEST(HelpTest, RequiredOptionsAreMarkedAndEnforced) {
    const ToolResult help = RunTool({"work", "--help"});
    // The required option must stand in the usage line itself, before [options], and again in the
    // option list. The pattern below takes any number of spaces between the two columns, so a
    // change of alignment does not break it.
    EXPECT_TRUE(help.out.contains("Usage: kestrix work --indexer <host/name> [options] DB")) << help.out.toStdString();
    EXPECT_TRUE(QRegularExpression(QStringLiteral("--indexer <host/name> +Required\\. Work as the indexer"))
                    .match(help.out)
                    .hasMatch())
        << help.out.toStdString();
    // Nothing else is marked: an optional option said to be required would be as wrong.
    EXPECT_EQ(help.out.count("Required."), 1);
    // index has no required option, so the mark must not appear there at all. This catches a mark
    // that is printed for every command.
    EXPECT_EQ(RunTool({"index", "--help"}).out.count("Required."), 0);
}

TEST(HelpTest, AMistypedCommandOrOptionGetsTheNearestName) {
    // Each row is a command line and a piece of the sentence expected on stderr. The rows cover
    // swapped letters ("wrok"), a missing letter ("--limt"), a bare prefix ("opt", five letters
    // short of "optimize") and a name given to help. The last row checks the suggestion alone.
    const struct {
        QStringList args;
        const char* message;
    } cases[] = {
        {{"wrok"}, "\"wrok\" is not a command. Did you mean \"work\"?"},
        {{"stauts", "x.db"}, "\"stauts\" is not a command. Did you mean \"status\"?"},
        {{"opt", "x.db"}, "\"opt\" is not a command. Did you mean \"optimize\"?"},
        {{"help", "serach"}, "\"serach\" is not a command. Did you mean \"search\"?"},
        {{"work", "x.db", "--indexr", "a/b"}, "work has no option \"--indexr\". Did you mean \"--indexer\"?"},
        {{"search", "x.db", "q", "--limt", "3"}, "search has no option \"--limt\". Did you mean \"--limit\"?"},
        {{"status", "x.db", "--jsno"}, "status has no option \"--jsno\". Did you mean \"--json\"?"},
        {{"index", "x.db", "f", "--lock-timout", "3"}, "Did you mean \"--lock-timeout\"?"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        const ToolResult run = RunTool(c.args);
        // A good guess is only offered, never acted on: the run still ends as misuse.
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_TRUE(run.err.contains(QString::fromUtf8(c.message))) << run.err.toStdString();
    }
    // Far from every name: no guess.
    for (const QStringList& args : {QStringList{"xylophone"}, QStringList{"status", "x.db", "--zzzzzz"}}) {
        // The first row has an unknown command and the second an unknown option of a known
        // command, since each could have its own threshold for guessing.
        const ToolResult run = RunTool(args);
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_FALSE(run.err.contains("Did you mean")) << run.err.toStdString();
    }
}

TEST(ErrorTextTest, TheLibrarysTextFollowsAColonWithoutTheDriversWords) {
    ToolProject project;
    // SQLite recognises a database by the header at the start of the file. Eight kilobytes of the
    // letter x have none, so the file is refused as soon as it is read, and each command below
    // must report that in the same way.
    const QString junk = project.writeFile("junk.db", QByteArray(8192, 'x'));
    for (const char* command : {"status", "optimize", "cleanup", "init"}) {
        SCOPED_TRACE(command);
        const ToolResult run = RunTool({command, junk});
        EXPECT_EQ(run.exitCode, 3);
        EXPECT_TRUE(run.err.contains(": file is not a database")) << run.err.toStdString();
        // Both endings are accepted because a command may close its sentence with a full stop.
        // Nothing else may follow the library's text.
        EXPECT_TRUE(run.err.endsWith("file is not a database\n") || run.err.endsWith("file is not a database.\n"))
            << run.err.toStdString();
        // Pieces of what Qt's SQL layer puts around an SQLite message: its own opening words, an
        // error code and the driver's name.
        for (const char* leak : {"Unable to", "(code", "QSQLITE"})
            EXPECT_FALSE(run.err.contains(QLatin1String(leak))) << run.err.toStdString();
    }
    // init is among the commands, and it normally creates or changes a database, so the refusal
    // must also leave the file at its old size.
    EXPECT_EQ(QFile(junk).size(), 8192) << "the junk file was touched";
}

TEST(CountTest, OneThingIsSingular) {
    ToolProject project;
    kestrix_cli::MobDescription sub = Mob("S", 2);
    // S sits in b.bin and refers to M0 in a.bin, so the reference crosses bins. It gives M0
    // exactly one referrer and S none, which the two refs runs below rely on.
    sub.refs = {{TestId("M0"), 0, 1}};
    kestrix_cli::BinDescription bin = Bin("a.bin", {Mob("M0", 7)});
    const QString one = project.writeBin("one.json", bin);
    const ToolResult indexed = RunTool({"index", project.db(), one});
    EXPECT_TRUE(indexed.out.contains("(\"a.bin\", 1 mob)")) << indexed.out.toStdString();
    EXPECT_TRUE(indexed.out.contains("1 bin file: 1 indexed")) << indexed.out.toStdString();
    const QString two = project.writeBin("two.json", Bin("b.bin", {Mob("M1", 7), sub}));
    // The first file is passed again unchanged, so the total is 2 while only the new one is
    // indexed. That puts a plural total and singular parts in one sentence.
    const ToolResult both = RunTool({"index", project.db(), one, two});
    EXPECT_TRUE(both.out.contains("(\"b.bin\", 2 mobs)")) << both.out.toStdString();
    EXPECT_TRUE(both.out.contains("2 bin files: 1 indexed, 1 up to date")) << both.out.toStdString();

    const ToolResult refs = RunTool({"refs", project.db(), TestId("M0")});
    EXPECT_TRUE(refs.out.contains("is referred to by 1 mob:")) << refs.out.toStdString();
    // Zero takes the plural, and the sentence ends in a full stop instead of a colon because no
    // list follows.
    const ToolResult none = RunTool({"refs", project.db(), TestId("S")});
    EXPECT_TRUE(none.out.contains("is referred to by 0 mobs.")) << none.out.toStdString();

    // Two master clips, M0 and M1, are waiting. --max 1 leaves one of them for the next run, so
    // both runs report a single clip, the first through the limit and the second because nothing
    // else is left.
    const ToolResult work = RunTool({"work", project.db(), "--indexer", "h/w", "--max", "1"}, project.dir());
    EXPECT_TRUE(work.out.contains("h/w: 1 master clip completed, 0 failed.")) << work.out.toStdString();
    const ToolResult rest = RunTool({"work", project.db(), "--indexer", "h/w"}, project.dir());
    EXPECT_TRUE(rest.out.contains("h/w: 1 master clip completed")) << rest.out.toStdString();
    const ToolResult status = RunTool({"status", project.db()});
    EXPECT_TRUE(status.out.contains("(0 script bins)")) << status.out.toStdString();
}

// Every command's --json: one document on stdout and nothing else, whatever
// it says on stderr.
TEST(JsonTest, EveryCommandPrintsOneDocument) {
    ToolProject project;
    kestrix_cli::MobDescription sub = Mob("S", 2);
    sub.refs = {{TestId("M0"), 2.5, 4}};
    const QString bins = project.writeBin("a.json", Bin("a.bin", {Mob("M0", 7), Mob("M1", 7), sub}));
    const QString script = project.writeBin("s.json", ScriptBin("s.bin", "harbour at night"));
    const QString db = project.db();
    const QString other = project.dir() + "/other.db";
    // The rows run in order on the same database and build on each other: index fills it, work
    // completes a clip, and the searches and refs read what was stored. init comes twice, so the
    // document is also checked for a database that already exists. Moving a row can change its
    // exit code.
    const struct {
        QStringList args;
        int exitCode;
        const char* key;  // a member the document must have ("" for an array)
    } cases[] = {
        {{"init", other}, 0, "schemaVersion"},
        {{"init", other}, 0, "change"},
        {{"index", db, bins, script, project.dir() + "/missing.json"}, 1, "files"},
        {{"work", db, "--indexer", "h/w", "--max", "1"}, 0, "completed"},
        {{"status", db}, 0, "masterClips"},
        {{"search", db, "harbour"}, 0, ""},
        {{"search", db, "submarine"}, 1, ""},
        {{"refs", db, TestId("M0")}, 0, "referrers"},
        {{"cleanup", db}, 0, "removed"},
        {{"optimize", db}, 0, "statisticsRows"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        // The exit code is checked together with the document because the two are independent:
        // index ends with 1 for the missing file and a search without a match ends with 1, yet
        // both must still print valid JSON.
        const ToolResult run = RunTool(c.args + QStringList{"--json"}, project.dir());
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err.toStdString();
        QJsonParseError error;
        // Qt's parser reports an error for text after the end of the document as well as for
        // broken JSON. A stray line before or after the document therefore fails here, which is
        // how "nothing else on stdout" is tested.
        const QJsonDocument document = QJsonDocument::fromJson(run.out.toUtf8(), &error);
        ASSERT_EQ(error.error, QJsonParseError::NoError) << run.out.toStdString();
        // An empty key marks the commands whose document is an array, where there is no member to
        // look up.
        if (*c.key)
            EXPECT_TRUE(document.object().contains(QLatin1String(c.key))) << run.out.toStdString();
        else
            EXPECT_TRUE(document.isArray()) << run.out.toStdString();
    }
    // a.json is already in the database from the loop above. --force has it indexed again, so that
    // its outcome is "indexed" and its mob count is reported as 3, for M0, M1 and S.
    const ToolResult index = RunTool({"index", db, bins, project.dir() + "/missing.json", "--json", "--force"});
    const QJsonArray files = QJsonDocument::fromJson(index.out.toUtf8()).object()["files"].toArray();
    // The files that failed are listed too, in the order of the command line. The assertion stops
    // the test before at() could be called beyond the end of the array.
    ASSERT_EQ(files.size(), 2);
    EXPECT_EQ(files.at(0)["outcome"].toString(), "indexed");
    EXPECT_EQ(files.at(0)["mobs"].toInt(), 3);
    EXPECT_EQ(files.at(1)["outcome"].toString(), "failed");
    EXPECT_TRUE(files.at(1)["reason"].toString().contains("cannot read it"));
    // The member has to be present and null: for a key that is absent Qt returns an undefined
    // value, for which isNull() is false.
    EXPECT_TRUE(files.at(1)["bin"].isNull());
    EXPECT_TRUE(index.err.contains("missing.json: not indexed")) << "errors still go to stderr";
}

TEST(JsonTest, WhatTheProgramOfWorkPrintsStaysOffTheDocument) {
    ToolProject project;
    ASSERT_EQ(RunTool({"index", project.db(), project.writeBin("a.json", MasterClipBin("a.bin", "M", 2))}).exitCode, 0);
    // "engine" is the misbehaving program that work_command_test registers.
    const ToolResult run = RunTool(QStringList{"work", project.db(), "--indexer", "h/w", "--json", "--"} +
                                       ChildProgram("engine", {"chatty", "{pat}"}),
                                   project.dir());
    // Everything after "--" is the program that work runs for a clip. Its output would spoil the
    // JSON if it shared the tool's stdout, so the document is parsed as a whole here.
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    QJsonParseError error;
    const QJsonObject summary = QJsonDocument::fromJson(run.out.toUtf8(), &error).object();
    EXPECT_EQ(error.error, QJsonParseError::NoError) << run.out.toStdString();
    EXPECT_EQ(summary["completed"].toInt(), 2);
    EXPECT_TRUE(summary["failures"].toArray().isEmpty());
    // The bin holds two master clips and the program runs for each of them, so its line has to
    // arrive twice. Dropping the output to keep stdout clean would fail here.
    EXPECT_EQ(run.err.count("decoding"), 2) << "the program's lines go to stderr instead";
}

TEST(JsonTest, TimesAreIso8601WithTheirZone) {
    ToolProject project;
    ASSERT_EQ(RunTool({"index", project.db(), project.writeBin("a.json", MasterClipBin("a.bin", "M", 2))}).exitCode, 0);
    ASSERT_EQ(RunTool({"work", project.db(), "--indexer", "h/w"}, project.dir()).exitCode, 0);
    // Anchored at both ends, with exactly three digits of milliseconds and a literal Z. A local
    // time, or an offset such as +09:00, does not match.
    const QRegularExpression iso(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z$"));
    // Tokyo is a whole number of hours from UTC and St. John's has a half-hour offset, so a
    // conversion to local time would show up in the hours or in the minutes.
    for (const char* zone : {"UTC", "Asia/Tokyo", "America/St_Johns"}) {
        SCOPED_TRACE(zone);
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // The zone is set in the environment of the child alone; the test process keeps its own.
        // That is why the tool is started through a QProcess here instead of RunTool.
        environment.insert("TZ", zone);
        process.setProcessEnvironment(environment);
        StartTool(process, {"status", project.db(), "--json"});
        const ToolResult run = FinishTool(process);
        const QJsonArray log = QJsonDocument::fromJson(run.out.toUtf8()).object()["latestLog"].toArray();
        // The later lines use at(0), which must exist. It is the newest entry, as the comparison
        // with max(starttime) below shows.
        ASSERT_EQ(log.size(), 3);  // one bin pass, two clips
        for (const QJsonValue& entry : log) {
            EXPECT_TRUE(iso.match(entry["start"].toString()).hasMatch()) << entry["start"].toString().toStdString();
            EXPECT_TRUE(iso.match(entry["stop"].toString()).hasMatch()) << entry["stop"].toString().toStdString();
        }
        // The same instant whatever the zone of the reader: the stored times are UTC.
        EXPECT_EQ(log.at(0)["start"].toString().left(16),
                  QString::fromStdString(project.raw("SELECT replace(max(starttime), ' ', 'T') FROM mobindexer"))
                      .left(16));
        // The readable report must show the very same string, so it does not turn the time into
        // local time either.
        const ToolResult text = RunTool({"status", project.db()});
        EXPECT_TRUE(text.out.contains(log.at(0)["start"].toString() + "  mob completed")) << text.out.toStdString();
    }
}

// A name the system holds in bytes that are not UTF-8 can be neither named
// nor opened by the tool: it is reported, escaped, and fails the run.
TEST(IndexInputTest, NamesThatAreNotUtf8AreReportedNotSkipped) {
    ToolProject project;
    project.writeBin("bins/a.json", MasterClipBin("a.bin", "A", 1));
    const QByteArray bins = QFile::encodeName(project.dir() + "/bins");
    // The byte 0xff never occurs in UTF-8. A hard link made with the system call puts the name in
    // place without passing through Qt, and it shares the content of a.json, so only the name can
    // be the reason for the refusal.
    ASSERT_EQ(::link((bins + "/a.json").constData(), (bins + "/b\xff.json").constData()), 0);
    ASSERT_EQ(::mkdir((bins + "/day\xfe").constData(), 0755), 0);
    // c.json is a good name inside a directory with a bad one. It cannot be reached through a
    // valid path, so the directory is what gets reported.
    ASSERT_EQ(::link((bins + "/a.json").constData(), (bins + "/day\xfe/c.json").constData()), 0);

    const ToolResult run = RunTool({"index", project.db(), project.dir() + "/bins"});
    EXPECT_EQ(run.exitCode, 1) << run.err.toStdString();
    EXPECT_TRUE(run.err.contains("bins/b\\xff.json: not indexed: its name is not UTF-8")) << run.err.toStdString();
    EXPECT_TRUE(run.err.contains("bins/day\\xfe: not indexed")) << run.err.toStdString();
    // The refused names are not part of the file count: one file was indexed and none is shown as
    // failed. They have a sentence of their own, and the exit code 1 comes from them.
    EXPECT_TRUE(run.out.contains("1 bin file: 1 indexed")) << run.out.toStdString();
    // Two names, not three: day\xfe stands for everything below it, and c.json is not counted
    // separately.
    EXPECT_TRUE(run.out.contains("2 names are not UTF-8, not indexed.")) << run.out.toStdString();
    EXPECT_EQ(project.raw("SELECT group_concat(name) FROM bin"), "a.bin");

    const ToolResult json = RunTool({"index", project.db(), project.dir() + "/bins", "--json"});
    EXPECT_EQ(json.exitCode, 1);
    const QJsonArray names = QJsonDocument::fromJson(json.out.toUtf8()).object().value("undecodableNames").toArray();
    ASSERT_EQ(names.size(), 2) << json.out.toStdString();
    // The bad byte is written as the four characters \xff, since JSON text has to be valid Unicode
    // and could not carry it raw.
    EXPECT_TRUE(names.at(0).toString().endsWith("bins/b\\xff.json")) << json.out.toStdString();
    // Qt cannot name these to remove them with the project.
    ::unlink((bins + "/b\xff.json").constData());
    ::unlink((bins + "/day\xfe/c.json").constData());
    ::rmdir((bins + "/day\xfe").constData());
}

// Named on the command line, such a name cannot reach the tool intact
// (its arguments are UTF-8 text): it is refused, escaped, as bad input.
TEST(IndexInputTest, AnArgumentThatIsNotUtf8IsRefusedEscaped) {
    ToolProject project;
    project.writeBin("bins/a.json", MasterClipBin("a.bin", "A", 1));
    const QByteArray bins = QFile::encodeName(project.dir() + "/bins");
    ASSERT_EQ(::link((bins + "/a.json").constData(), (bins + "/b\xff.json").constData()), 0);
    // QProcess passes its arguments as UTF-8 text: the raw bytes go through sh.
    QProcess process;
    // With sh -c the arguments after the script become $0, $1 and $2: the tool, the database and
    // the project's directory. printf turns the octal 377 into the byte 0xff, and exec puts the
    // tool in the shell's place, so the exit code and stderr read below are the tool's own.
    const QString script = QStringLiteral("exec \"$0\" index \"$1\" \"$2/b$(printf '\\377').json\"");
    process.start(QStringLiteral("sh"), {QStringLiteral("-c"), script, ToolPath(), project.db(), project.dir() + "/bins"});
    ASSERT_TRUE(process.waitForFinished(60000));
    const QString err = QString::fromUtf8(process.readAllStandardError());
    // A bad name found while walking a directory gives 1, but one typed as an argument is misuse
    // and gives 2.
    EXPECT_EQ(process.exitCode(), 2) << err.toStdString();
    EXPECT_TRUE(err.contains("bins/b\\xff.json\" is not UTF-8")) << err.toStdString();
    // The valid bins directory stands before the bad argument on the same command line, yet
    // nothing from it was stored: the arguments are refused before any indexing.
    EXPECT_EQ(project.raw("SELECT count(*) FROM bin"), "0");
    // Qt cannot name the file to remove it with the project.
    ::unlink((bins + "/b\xff.json").constData());
}

TEST(IndexInputTest, DirectoriesAndAListOnStdinNameTheFiles) {
    ToolProject project;
    project.writeBin("bins/day1/a.json", MasterClipBin("a.bin", "A", 1));
    project.writeBin("bins/day1/deep/b.json", MasterClipBin("b.bin", "B", 1));
    project.writeBin("bins/c.json", MasterClipBin("c.bin", "C", 1));
    // A file with another extension inside a searched directory must be passed over silently. The
    // empty directory made next has only .keep, so it exists but offers nothing to index.
    project.writeFile("bins/notes.txt", "not a bin");
    project.writeFile("bins/empty/.keep", "");
    const QString d = project.writeBin("listed/d.json", MasterClipBin("d.bin", "D", 1));
    const QString e = project.writeBin("listed/with space.json", MasterClipBin("e.bin", "E", 1));

    QProcess process;
    // "-" stands for the list on stdin and is given between two directories, to show that inputs
    // of different kinds can be mixed in one run.
    StartTool(process, {"index", project.db(), project.dir() + "/bins", "-", project.dir() + "/bins/empty"});
    // The list holds a blank line, a name with a space and a CR LF ending. The blank line must be
    // skipped, the space kept as part of the name and the CR dropped.
    process.write((d + "\n\n" + e + "\r\n").toUtf8());
    // The tool learns that the list is complete from the end of its input, so the channel has to
    // be closed before waiting for it to finish.
    process.closeWriteChannel();
    const ToolResult run = FinishTool(process);
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    // Three files from bins and two from the list. The directory without descriptions only causes
    // a message on stderr and leaves the exit code at 0.
    EXPECT_TRUE(run.out.contains("5 bin files: 5 indexed")) << run.out.toStdString();
    // Sorted within a directory, then the list in its order.
    const QStringList lines = run.out.split('\n', Qt::SkipEmptyParts);
    ASSERT_GE(lines.size(), 5);
    // The order goes by the path below the directory: c.json comes before day1/, and a.json before
    // deep/b.json.
    EXPECT_TRUE(lines.at(0).contains("bins/c.json")) << run.out.toStdString();
    EXPECT_TRUE(lines.at(1).contains("bins/day1/a.json"));
    EXPECT_TRUE(lines.at(2).contains("bins/day1/deep/b.json"));
    EXPECT_TRUE(lines.at(3).contains("listed/d.json"));
    EXPECT_TRUE(lines.at(4).contains("with space.json"));
    EXPECT_TRUE(run.err.contains("holds no *.json bin descriptions")) << run.err.toStdString();
    EXPECT_EQ(project.raw("SELECT group_concat(name) FROM (SELECT name FROM bin ORDER BY name)"),
              "a.bin,b.bin,c.bin,d.bin,e.bin");

    // A named file that is missing is a failure of that file alone.
    QProcess bad;
    StartTool(bad, {"index", project.db(), "-"});
    // The missing file comes first, so the run has to go on past it to reach d.json. That one was
    // indexed above and is unchanged, which gives 0 indexed, 1 up to date and 1 failed out of 2.
    bad.write((project.dir() + "/nowhere.json\n" + d + "\n").toUtf8());
    bad.closeWriteChannel();
    const ToolResult partly = FinishTool(bad);
    EXPECT_EQ(partly.exitCode, 1);
    EXPECT_TRUE(partly.out.contains("2 bin files: 0 indexed, 1 up to date, 1 failed")) << partly.out.toStdString();
}

TEST(StatusLanguageTest, StatusShowsTheIndexingLanguage) {
    ToolProject project;
    const ToolResult unset = RunTool({"status", project.db()});
    EXPECT_TRUE(unset.out.contains("Indexing language:     none set")) << unset.out.toStdString();
    EXPECT_TRUE(QJsonDocument::fromJson(RunTool({"status", project.db(), "--json"}).out.toUtf8())
                    .object()["language"]
                    .isNull());
    // The project's database already exists here, so this also shows that init can set the
    // language of an existing one.
    ASSERT_EQ(RunTool({"init", project.db(), "--language", "fr-CA"}).exitCode, 0);
    EXPECT_TRUE(RunTool({"status", project.db()}).out.contains("Indexing language:     fr-CA"));
    EXPECT_EQ(QJsonDocument::fromJson(RunTool({"status", project.db(), "--json"}).out.toUtf8())
                  .object()["language"]
                  .toString(),
              "fr-CA");
}

TEST(VerboseTest, SaysEachStepOnStderrOnly) {
    ToolProject project;
    const QString file = project.writeBin("a.json", MasterClipBin("a.bin", "M", 2));
    // Both runs use --force. Without it the second would find the file up to date and its stdout
    // would differ for a reason that has nothing to do with --verbose.
    const ToolResult quietRun = RunTool({"index", project.db(), file, "--force"});
    const ToolResult index = RunTool({"index", project.db(), file, "--force", "--verbose"});
    EXPECT_EQ(index.exitCode, 0);
    EXPECT_EQ(index.out, quietRun.out) << "--verbose must not change stdout";
    for (const QString& step : {"opening \"" + project.db() + "\"", "reading " + file, QString("indexed bin \"a.bin\"")})
        EXPECT_TRUE(index.err.contains("kestrix: " + step)) << index.err.toStdString();
    EXPECT_FALSE(quietRun.err.contains("opening")) << quietRun.err.toStdString();

    const ToolResult work = RunTool({"work", project.db(), "--indexer", "h/w", "--verbose"}, project.dir());
    EXPECT_EQ(work.exitCode, 0) << work.err.toStdString();
    // One claim for each of the two clips. The run ends only after a further attempt finds
    // nothing, which is the last message checked below.
    EXPECT_EQ(work.err.count("kestrix: claimed master clip"), 2) << work.err.toStdString();
    EXPECT_TRUE(work.err.contains("with the built-in stand-in engine")) << work.err.toStdString();
    EXPECT_TRUE(work.err.contains("no master clip left to take")) << work.err.toStdString();

    const ToolResult shared = RunTool({"status", project.db(), "--verbose", "--shared"});
    EXPECT_TRUE(shared.err.contains("on shared storage")) << shared.err.toStdString();
}

TEST(VerboseTest, SaysWhenItWaitsForALock) {
    ToolProject project;
    QProcess holder;
    // Another process holds the lock, since the wait in question is between processes. It locks in
    // the default way, as status does here without --shared.
    ASSERT_TRUE(kestrix_test::StartLockHolder(holder, project.path(), CKestrix::DefaultFileSystem, "exclusive"));
    const ToolResult run = RunTool({"status", project.db(), "--verbose", "--lock-timeout", "1"});
    // The holder is released before the checks, so a failing one cannot leave it holding the lock.
    kestrix_test::StopLockHolder(holder);
    // The option is in seconds and the message in milliseconds, so 1 appears as 1000. The message
    // announces the wait when it starts; the plain error and exit code 4 follow once it has run
    // out.
    EXPECT_EQ(run.exitCode, 4);
    EXPECT_TRUE(run.err.contains("kestrix: the database is locked by another process; waiting up to 1000 ms"))
        << run.err.toStdString();
    EXPECT_TRUE(run.err.contains("database is locked")) << run.err.toStdString();
}

}  // namespace

namespace {

// Each outcome that a script may want to tell apart has its own exit code,
// and with --json its stable name in the error object on stdout.
TEST(ExitCodeTest, EachOutcomeHasItsOwnCodeAndItsNameInJson) {
    ToolProject project;
    const QString bin = project.writeBin("a.json", ScriptBin("Scene 1", "harbour at night"));
    ASSERT_EQ(RunTool({"index", project.db(), bin}).exitCode, 0);
    const QString junk = project.writeFile("junk.db", QByteArray(8192, 'x'));
    const QString linked = project.dir() + "/linked.db";
    ASSERT_EQ(RunTool({"init", linked}).exitCode, 0);
    // The marker is normally a file of its own. Here it is a hard link to the database, the same
    // file under a second name, and status must refuse it as a storage error instead of locking
    // through it.
    ASSERT_EQ(::link(linked.toLocal8Bit().constData(), (linked + ".dbsync").toLocal8Bit().constData()), 0);
    const struct {
        const char* name;
        QStringList args;
        int exitCode;
        const char* code;  // the --json name; nullptr: the command prints no JSON on failure
    } cases[] = {
        {"a match", {"search", project.db(), "harbour", "--json"}, 0, nullptr},
        {"no match", {"search", project.db(), "desert", "--json"}, 1, nullptr},
        {"an unknown option", {"status", project.db(), "--colour", "--json"}, 2, "usage"},
        {"a malformed query", {"search", project.db(), "AND OR (", "--json"}, 2, "usage"},
        {"no database", {"status", project.db() + ".missing", "--json"}, 3, "no-project"},
        {"not a database", {"status", junk, "--json"}, 3, "no-project"},
        {"a marker that is the database itself", {"status", linked, "--json"}, 5, "storage"},
        {"a report to a full device", {"report", project.db(), "--html", "/dev/full"}, 5, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ToolResult run = RunTool(c.args);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err.toStdString();
        // The two searches print their results and not an error object, and the report to
        // /dev/full is run without --json, so there is no error to look up in these rows.
        if (!c.code) continue;
        const QJsonObject document = QJsonDocument::fromJson(run.out.toUtf8()).object();
        // The error object sits inside a versioned document and repeats the exit code. A script
        // that keeps only stdout can still tell the outcomes apart.
        EXPECT_EQ(document.value("version").toInt(), 1) << run.out.toStdString();
        const QJsonObject error = document.value("error").toObject();
        EXPECT_EQ(error.value("code").toString().toStdString(), c.code) << run.out.toStdString();
        EXPECT_EQ(error.value("exitCode").toInt(), c.exitCode);
        // The sentence in the document has to be the one on stderr, so the two cannot drift apart.
        EXPECT_TRUE(run.err.contains(error.value("message").toString())) << run.err.toStdString();
    }
    // SQLite creates a missing file when it opens one with its default flags. status must report
    // the missing database without leaving an empty one behind.
    EXPECT_FALSE(QFileInfo::exists(project.db() + ".missing"));

    // A lock held past --lock-timeout.
    QProcess holder;
    ASSERT_TRUE(kestrix_test::StartLockHolder(holder, project.path(), CKestrix::DefaultFileSystem, "exclusive"));
    // A timeout of 0 means that the command gives up at once, which keeps the test short; the exit
    // code is the same as after a real wait.
    const ToolResult locked = RunTool({"index", project.db(), bin, "--force", "--lock-timeout", "0", "--json"});
    kestrix_test::StopLockHolder(holder);
    EXPECT_EQ(locked.exitCode, 4) << locked.err.toStdString();

    // A program that cannot start: any other failure.
    ASSERT_EQ(RunTool({"index", project.db(), project.writeBin("reel.json", MasterClipBin("reel", "M", 1))}).exitCode, 0);
    // The bin indexed just above gives work a master clip to take. The program named after "--"
    // does not exist, so the failure comes from starting it and not from the database or the
    // arguments.
    const ToolResult failed =
        RunTool({"work", project.db(), "--indexer", "h/w", "--json", "--", project.dir() + "/none"});
    EXPECT_EQ(failed.exitCode, 6) << failed.err.toStdString();
    EXPECT_EQ(QJsonDocument::fromJson(failed.out.toUtf8()).object().value("error").toObject().value("code").toString(),
              "failed");

    // Output that does not reach its file is a failure of the storage.
    for (const QStringList& args : {QStringList{"status", project.db()}, QStringList{"help"}, QStringList{"man"}}) {
        SCOPED_TRACE(args.join(' ').toStdString());
        QProcess full;
        // On Linux every write to /dev/full fails for lack of space. Such output is usually
        // buffered, so the error may appear only at the final flush, and the exit code has to
        // reflect that too. stderr stays a pipe that the test can read.
        full.setStandardOutputFile(QStringLiteral("/dev/full"));
        StartTool(full, args);
        const ToolResult run = FinishTool(full);
        EXPECT_EQ(run.exitCode, 5);
        EXPECT_TRUE(run.err.contains("Cannot write to stdout: No space left on device")) << run.err.toStdString();
    }

    // The help and the manual page list every code.
    const QString help = RunTool({"help"}).out;
    const QString manual = RunTool({"man"}).out;
    // The names come from the tool's own table, so a code added there without an entry in the help
    // or the manual fails here.
    for (const kestrix_cli::ExitCodeInfo& code : kestrix_cli::ExitCodes()) {
        EXPECT_TRUE(help.contains(QLatin1String(code.name))) << code.name;
        // In the manual's roff source a hyphen that must stay a plain minus is written with a
        // backslash, so "no-project" is looked for as "no\-project".
        EXPECT_TRUE(manual.contains(QString::fromLatin1(code.name).replace("-", "\\-"))) << code.name;
    }
    EXPECT_TRUE(manual.contains(".SH EXIT STATUS"));
}

// A marker beside the database means that others lock through it: a command
// without --shared opens the database so, says so once, and waits for a
// holder of the marker like any shared opener.
TEST(SharedStorageTest, AMarkerBesideTheDatabaseOpensItShared) {
    // This uses the bare temporary path instead of ToolProject, so that init --shared is what
    // creates the database together with its marker.
    kestrix_test::TempProject dir;
    const QString db = QString::fromStdString(dir.path());
    ASSERT_EQ(RunTool({"init", db, "--shared"}).exitCode, 0);
    ASSERT_TRUE(QFileInfo::exists(db + ".dbsync")) << "init --shared makes the marker";

    const ToolResult status = RunTool({"status", db, "--verbose"});
    EXPECT_EQ(status.exitCode, 0) << status.err.toStdString();
    // Exactly one notice, although --verbose adds lines of its own. With --shared given, as two
    // lines below, there is nothing to explain and the notice must be absent.
    EXPECT_EQ(status.err.count("so it is opened as with --shared"), 1) << status.err.toStdString();
    EXPECT_TRUE(status.err.contains("on shared storage")) << status.err.toStdString();
    EXPECT_FALSE(RunTool({"status", db, "--shared"}).err.contains("opened as with --shared"));

    const QString bin = dir.writeFile("a.json", kestrix_cli::WriteBinDescription(MasterClipBin("reel", "M", 1)));
    QProcess holder;
    // The holder locks through the marker (DotFileSystem) and not in the default way used by the
    // other lock tests. An index run that paid no heed to the marker would not be kept out as a
    // shared opener is.
    ASSERT_TRUE(kestrix_test::StartLockHolder(holder, dir.path(), CKestrix::DotFileSystem, "exclusive"));
    const ToolResult plain = RunTool({"index", db, bin, "--lock-timeout", "0"});
    kestrix_test::StopLockHolder(holder);
    EXPECT_EQ(plain.exitCode, 4) << plain.err.toStdString();
    EXPECT_EQ(kestrix_test::RawQuery(dir.path(), "SELECT count(*) FROM bin"), "0");
    // The same command succeeds once the holder is gone, so the lock was the only thing that
    // stopped the first attempt.
    EXPECT_EQ(RunTool({"index", db, bin}).exitCode, 0);
}

}  // namespace
