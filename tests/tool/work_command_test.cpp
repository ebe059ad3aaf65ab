// "kestrix work": the index service's loop, with the programs it runs being
// children of this test program.
#include "file_call_trace.h"
#include "indexing/indexing_fixture.h"
#include "reports/status_report.h"
#include "support/child.h"
#include "support/lock_holder.h"
#include "terminal_process.h"
#include "tool_process.h"

#include <QDateTime>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>

#include <algorithm>
#include <map>
#include <optional>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>

namespace {

using namespace kestrix_tool_test;

// write_pat PAT [EXIT_CODE]: writes the .pat file, then exits with the code.
KESTRIX_CHILD(write_pat) {
    QFile pat(args.value(0));
    if (!pat.open(QIODevice::WriteOnly)) return 100;
    pat.write("pat\n");
    pat.close();
    return args.value(1, QStringLiteral("0")).toInt();
}

// record_args FILE ARG... PAT: writes the arguments it got as a JSON array,
// and a .pat file at its last argument.
KESTRIX_CHILD(record_args) {
    QFile out(args.value(0));
    if (!out.open(QIODevice::WriteOnly)) return 100;
    out.write(QJsonDocument(QJsonArray::fromStringList(args.mid(1))).toJson());
    QFile pat(args.last());
    if (!pat.open(QIODevice::WriteOnly)) return 100;
    pat.write("pat\n");
    return 0;
}

// engine MODE PAT: an engine that misbehaves as MODE says.
KESTRIX_CHILD(engine) {
    const QString mode = args.value(0);
    const QString pat = args.value(1);
    if (mode == QLatin1String("nothing")) return 0;
    if (mode == QLatin1String("empty")) {
        QFile file(pat);
        return file.open(QIODevice::WriteOnly) ? 0 : 100;
    }
    if (mode == QLatin1String("directory")) return QDir().mkpath(pat) ? 0 : 100;
    // A link to a directory elsewhere: only the link may go.
    if (mode == QLatin1String("link")) return QFile::link(args.value(2), pat) ? 0 : 100;
    // A link to itself: the path cannot even be looked at.
    if (mode == QLatin1String("loop")) return QFile::link(pat, pat) ? 0 : 100;
    if (mode == QLatin1String("complains")) {
        std::fputs("reading the audio\nbad audio: no stream\n", stderr);
        QFile file(pat);
        if (file.open(QIODevice::WriteOnly)) file.write("half");
        return 3;
    }
    if (mode == QLatin1String("chatty")) {
        std::fputs("decoding\nno newline at the end", stdout);
        std::fputs("warning \x1b[31mred\x1b]0;title\x07 text\n", stderr);
        std::fflush(stdout);
        std::fflush(stderr);
    }
    QFile file(pat);
    if (!file.open(QIODevice::WriteOnly)) return 100;
    file.write("pat\n");
    return 0;
}

// loud MODE: an engine that fails after writing to stderr as MODE says.
KESTRIX_CHILD(loud) {
    const QString mode = args.value(0);
    if (mode == QLatin1String("hostile")) {
        // Terminal escapes, a NUL, bytes that are not UTF-8, a right-to-left
        // override and markup; a line end of "\r\n".
        static const char kHostile[] =
            "first words\n\x1b[2J\x1b]0;owned\x07 clear\r\nnul \0 byte, bad \xff\xfe utf-8, "
            "\xe2\x80\xae reversed, <script>alert(1)</script> \"quoted\" \\ back\n";
        std::fwrite(kHostile, 1, sizeof kHostile - 1, stderr);
        return 4;
    }
    if (mode == QLatin1String("huge")) {
        for (int i = 0; i < 200000; ++i) std::fprintf(stderr, "noise line %d with some words to make it long\n", i);
        std::fputs("the last words\n", stderr);
        return 5;
    }
    if (mode == QLatin1String("one-line")) {
        // A megabyte with no line end, of a character of two UTF-8 bytes.
        const QByteArray line = QByteArray("\xc3\xa9").repeated(512 * 1024);
        std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stderr);
        return 6;
    }
    if (mode == QLatin1String("killed")) {
        std::fputs("about to crash\n", stderr);
        std::fflush(stderr);
        std::raise(SIGKILL);
    }
    return 7;  // silent
}

// wait_for GO PAT: an engine that works until the file GO appears (at most
// a minute), then writes its .pat file.
KESTRIX_CHILD(wait_for) {
    QElapsedTimer clock;
    clock.start();
    while (!QFile::exists(args.value(0)) && clock.elapsed() < 60000) QThread::msleep(20);
    QFile pat(args.value(1));
    if (!pat.open(QIODevice::WriteOnly)) return 100;
    pat.write("pat\n");
    return 0;
}

// Writes this process's pid to pidFile, then waits until it is ended.
int WritePidAndWait(const QString& pidFile) {
    QFile out(pidFile);
    if (!out.open(QIODevice::WriteOnly)) return 100;
    out.write(QByteArray::number(QCoreApplication::applicationPid()));
    out.close();
    QThread::sleep(120);
    return 0;
}

// hang PIDFILE: writes its pid, then waits until it is ended.
KESTRIX_CHILD(hang) { return WritePidAndWait(args.value(0)); }

// late_writer PIDFILE PAT: writes its pid, works for two seconds, then
// writes its .pat file, unless it was ended first.
KESTRIX_CHILD(late_writer) {
    QFile out(args.value(0));
    if (!out.open(QIODevice::WriteOnly)) return 100;
    out.write(QByteArray::number(QCoreApplication::applicationPid()));
    out.close();
    QThread::sleep(2);
    QFile pat(args.value(1));
    if (!pat.open(QIODevice::WriteOnly)) return 100;
    pat.write("pat\n");
    return 0;
}

// stubborn PIDFILE: like hang, but deaf to SIGTERM.
KESTRIX_CHILD(stubborn) {
    std::signal(SIGTERM, SIG_IGN);
    return WritePidAndWait(args.value(0));
}

// The pid that a child wrote to pidFile once it appears (30 s at most); 0
// when it never does.
qint64 WaitForPid(const QString& pidFile) {
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        QFile text(pidFile);
        if (text.open(QIODevice::ReadOnly)) {
            const qint64 pid = text.readAll().toLongLong();
            if (pid > 0) return pid;
        }
        if (clock.elapsed() > 30000) return 0;
        QThread::msleep(20);
    }
}

// The names of the files in the project's phonetic data directory.
QStringList PatFiles(const QString& projectDir) {
    return QDir(projectDir + QStringLiteral("/PhoneticData")).entryList(QDir::Files, QDir::Name);
}

// Sets a file's modification time to hours ago.
bool AgeFile(const QString& path, int hours) {
    QFile file(path);
    return file.open(QIODevice::ReadWrite) &&
           file.setFileTime(QDateTime::currentDateTimeUtc().addSecs(-3600LL * hours), QFileDevice::FileModificationTime);
}

// Whether the process has ended (gone, or a zombie waiting for its reaper).
bool Ended(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) return true;
    const QByteArray line = stat.readAll();
    const qsizetype close = line.lastIndexOf(')');
    return close < 0 || line.mid(close + 2, 1) == "Z";
}

class WorkCommandTest : public ::testing::Test {
protected:
    void index(const kestrix_cli::BinDescription& bin) {
        const ToolResult run =
            RunTool({QStringLiteral("index"), project.db(), project.writeBin(bin.name + QStringLiteral(".json"), bin)});
        ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    }
    QStringList work(const QString& indexer, const QStringList& options = {}) const {
        return QStringList{QStringLiteral("work"), project.db(), QStringLiteral("--indexer"), indexer} + options;
    }
    // Starts a service (with the environment already given to it) whose
    // program works until the file go appears, and waits until it has
    // claimed a clip: one at a time.
    // staleClaimSeconds, when given, shortens the age at which claims count
    // as stale, and with it the heartbeat, for the service alone.
    bool startWaitingService(QProcess& service, const QString& go, const QString& staleClaimSeconds = {}) const {
        if (!staleClaimSeconds.isEmpty()) {
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            environment.insert(QStringLiteral("KESTRIX_STALE_CLAIM_SECONDS"), staleClaimSeconds);
            service.setProcessEnvironment(environment);
        }
        StartTool(service, work(QStringLiteral("h/w"), QStringList{"--batch", "1", "--"} +
                                                           ChildProgram(QStringLiteral("wait_for"), {go, "{pat}"})));
        return waitFor("SELECT count(*) FROM mobindexer WHERE statusid = 2", "1");
    }
    // Polls until sql gives expected, for up to 30 seconds.
    bool waitFor(const std::string& sql, const std::string& expected) const {
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < 30000) {
            if (project.raw(sql) == expected) return true;
            QThread::msleep(20);
        }
        return false;
    }
    ToolProject project;
};

// Two services of two hosts, through two mounts when a second one is given
// (support/fixtures.h). KESTRIX_SERVICES_CLIPS (default 40) sets the number
// of master clips.
class TwoServicesTest : public ::testing::TestWithParam<bool> {};

TEST_P(TwoServicesTest, TwoServicesOfTwoHostsShareOneFileUntilEveryClipIsDone) {
    const QStringList storage = GetParam() ? QStringList{QStringLiteral("--shared")} : QStringList();
    const char* const clipsText = std::getenv("KESTRIX_SERVICES_CLIPS");
    const int clips = clipsText && std::atoi(clipsText) > 1 ? std::atoi(clipsText) : 40;
    kestrix_test::TempProject dir;
    const QString db = QString::fromStdString(dir.path());
    const QString secondDb = kestrix_test::OnSecondMount(db);
    std::printf("two services, %d master clips%s\n", clips,
                kestrix_test::SecondMountGiven() ? ", the second service on the second mount" : "");
    ASSERT_EQ(RunTool(QStringList{"init", db} + storage).exitCode, 0);
    const QStringList files{
        dir.writeFile("1.json", kestrix_cli::WriteBinDescription(MasterClipBin("reel1", "A", clips / 2))),
        dir.writeFile("2.json", kestrix_cli::WriteBinDescription(MasterClipBin("reel2", "B", clips - clips / 2)))};
    ASSERT_EQ(RunTool(QStringList{"index", db} + files + storage).exitCode, 0);
    const QStringList program = QStringList{"--"} + ChildProgram(QStringLiteral("write_pat"), {"{pat}"});
    QProcess first;
    QProcess second;
    StartTool(first, QStringList{"work", db, "--indexer", "host-a/phonetic", "--quiet"} + storage + program);
    StartTool(second, QStringList{"work", secondDb, "--indexer", "host-b/phonetic", "--quiet"} + storage + program);
    // However slow the machine, the run goes on while clips get done.
    WaitWhileProgressing({&first, &second}, [&] {
        int done = 0;
        for (QDirIterator pat(dir.dir() + "/PhoneticData", QDir::Files, QDirIterator::Subdirectories); pat.hasNext();
             pat.next())
            ++done;
        return std::to_string(done) + " of " + std::to_string(clips) + " clips have a .pat file";
    });
    const ToolResult a = FinishTool(first);
    const ToolResult b = FinishTool(second);

    ASSERT_EQ(a.exitCode, 0) << a.err.toStdString();
    ASSERT_EQ(b.exitCode, 0) << b.err.toStdString();
    EXPECT_EQ(kestrix_test::RawQuery(dir.path(), "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(kestrix_test::RawQuery(dir.path(), "SELECT count(*) FROM pragma_foreign_key_check"), "0");
    // Each clip was claimed once, by one of the two hosts, and completed.
    const std::string all = std::to_string(clips);
    EXPECT_EQ(kestrix_test::RawQuery(dir.path(),
                                     "SELECT count(*), count(DISTINCT mobid) FROM mobindexer "
                                     "WHERE statusid = 4"),
              all + "|" + all);
    EXPECT_EQ(kestrix_test::RawQuery(dir.path(), "SELECT count(*) FROM mobindexer"), all);
    EXPECT_EQ(kestrix_test::RawQuery(dir.path(), "SELECT count(*) FROM mob WHERE mobindexerid IS NULL"), "0");
    EXPECT_EQ(kestrix_test::RawQuery(dir.path(),
                                     "SELECT count(*) FROM mobindexer JOIN indexer ON indexer.id = "
                                     "mobindexer.indexerid JOIN host ON host.id = indexer.hostid "
                                     "WHERE host.name NOT IN ('host-a', 'host-b')"),
              "0");
    const QRegularExpression completed(QStringLiteral(": (\\d+) master clips? completed, 0 failed"));
    const int byA = completed.match(a.out).captured(1).toInt();
    const int byB = completed.match(b.out).captured(1).toInt();
    std::printf("host-a completed %d, host-b %d\n", byA, byB);
    EXPECT_EQ(byA + byB, clips) << a.out.toStdString() << b.out.toStdString();
    // One .pat file per entry, none beside them.
    const QStringList pats =
        QString::fromStdString(kestrix_test::RawQuery(dir.path(), "SELECT patfile FROM mobindexer")).split(',');
    for (const QString& pat : pats) EXPECT_TRUE(QFile::exists(dir.dir() + "/PhoneticData/" + pat)) << pat.toStdString();
    QStringList onDisk;
    QDirIterator found(dir.dir() + "/PhoneticData", QDir::Files, QDirIterator::Subdirectories);
    while (found.hasNext()) onDisk << found.next();
    EXPECT_EQ(onDisk.size(), pats.size());
    EXPECT_EQ(QFile::exists(QString(db + ".dbsync")), !storage.isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Storage, TwoServicesTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Shared" : "Plain");
                         });

TEST_F(WorkCommandTest, AFailingProgramIsRecordedFailedAndRetriedWithRetryFailed) {
    index(MasterClipBin(QStringLiteral("reel"), QStringLiteral("M"), 3));
    const ToolResult failing = RunTool(
        work(QStringLiteral("h/w"), QStringList{"--"} + ChildProgram(QStringLiteral("write_pat"), {"{pat}", "3"})));
    EXPECT_EQ(failing.exitCode, 1);
    EXPECT_NE(Labels(failing.err.toStdString()).find("Master clip \"M0\" failed:"), std::string::npos)
        << failing.err.toStdString();
    EXPECT_TRUE(failing.err.contains("exited with status 3")) << failing.err.toStdString();
    EXPECT_EQ(project.raw("SELECT statusid, patfile FROM mobindexer"), "6|,6|,6|");
    // The failed attempts left no file behind.
    EXPECT_TRUE(QDir(project.dir() + "/PhoneticData").isEmpty());

    const ToolResult again = RunTool(work(QStringLiteral("h/w")));
    EXPECT_EQ(again.exitCode, 0);
    EXPECT_TRUE(again.out.contains("h/w: 0 master clips completed, 0 failed.")) << again.out.toStdString();

    const ToolResult retried = RunTool(work(QStringLiteral("h/w"), {QStringLiteral("--retry-failed")}));
    EXPECT_EQ(retried.exitCode, 0) << retried.err.toStdString();
    EXPECT_TRUE(retried.out.contains("h/w: 3 master clips completed, 0 failed.")) << retried.out.toStdString();
    EXPECT_EQ(project.raw("SELECT DISTINCT statusid FROM mobindexer"), "4");
}

TEST_F(WorkCommandTest, ReindexTakesEveryCompletedClipOnceWithANewFile) {
    index(MasterClipBin(QStringLiteral("reel"), QStringLiteral("M"), 2));
    ASSERT_EQ(RunTool(work(QStringLiteral("h/w"))).exitCode, 0);
    const std::string before = project.raw("SELECT patfile FROM mobindexer ORDER BY mobid");

    const ToolResult reindexed = RunTool(work(QStringLiteral("h/w"), {QStringLiteral("--reindex")}));
    EXPECT_EQ(reindexed.exitCode, 0) << reindexed.err.toStdString();
    EXPECT_TRUE(reindexed.out.contains("h/w: 2 master clips completed")) << reindexed.out.toStdString();
    const std::string after = project.raw("SELECT patfile FROM mobindexer ORDER BY mobid");
    EXPECT_NE(before, after);
    // The old files are queued; removing them leaves the new ones in place.
    EXPECT_EQ(project.raw("SELECT count(*) FROM patcleanup"), "2");
    ASSERT_EQ(RunTool({QStringLiteral("cleanup"), project.db()}).exitCode, 0);
    for (const QString& pat : QString::fromStdString(after).split(','))
        EXPECT_TRUE(QFile::exists(project.dir() + "/PhoneticData/" + pat)) << pat.toStdString();
    for (const QString& pat : QString::fromStdString(before).split(','))
        EXPECT_FALSE(QFile::exists(project.dir() + "/PhoneticData/" + pat)) << pat.toStdString();
}

TEST_F(WorkCommandTest, MaxLimitsTheClipsTaken) {
    index(MasterClipBin(QStringLiteral("reel"), QStringLiteral("M"), 5));
    const ToolResult run = RunTool(work(QStringLiteral("h/w"), {QStringLiteral("--max"), QStringLiteral("2")}));
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(project.raw("SELECT count(*) FROM mobindexer WHERE statusid = 4"), "2");
}

TEST_F(WorkCommandTest, AStopSignalEndsTheProgramAndRecordsTheClipAborted) {
    const struct {
        int signalNumber;
        const char* name;
        int exitCode;
    } cases[] = {{SIGTERM, "SIGTERM", 143}, {SIGINT, "SIGINT", 130}, {SIGHUP, "SIGHUP", 129},
                 {SIGQUIT, "SIGQUIT", 131}, {SIGPIPE, "SIGPIPE", 141}};
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString label = QStringLiteral("M%1").arg(round++);
        const QString smpteid = TestId(label);
        index(Bin(label + QStringLiteral(".bin"), {Mob(label, 7)}));
        const QString pidFile = project.dir() + QStringLiteral("/%1.pid").arg(c.name);
        QProcess service;
        StartTool(service,
                  work(QStringLiteral("h/w"), QStringList{"--"} + ChildProgram(QStringLiteral("hang"), {pidFile})));
        ASSERT_TRUE(waitFor("SELECT statusid FROM mobindexer JOIN mob ON mob.id = mobindexer.mobid WHERE smpteid = '" +
                                smpteid.toStdString() + "'",
                            "2"));
        QElapsedTimer clock;
        clock.start();
        while (!QFile::exists(pidFile) && clock.elapsed() < 30000) QThread::msleep(20);
        QThread::msleep(50);

        ::kill(static_cast<pid_t>(service.processId()), c.signalNumber);
        const ToolResult stopped = FinishTool(service, 30000);

        EXPECT_EQ(stopped.exitCode, c.exitCode);
        EXPECT_TRUE(stopped.err.contains(QStringLiteral("Stopped by %1; master clip \"%2\" was recorded as aborted.")
                                             .arg(QLatin1String(c.name), smpteid)))
            << stopped.err.toStdString();
        EXPECT_EQ(project.raw("SELECT statusid, patfile, stoptime IS NOT NULL FROM mobindexer JOIN mob ON "
                              "mob.id = mobindexer.mobid WHERE smpteid = '" +
                              smpteid.toStdString() + "'"),
                  "5||1");
        QFile pid(pidFile);
        ASSERT_TRUE(pid.open(QIODevice::ReadOnly));
        EXPECT_NE(::kill(static_cast<pid_t>(pid.readAll().toLongLong()), 0), 0) << "the program still runs";
    }
}

// The tool refuses such ids in a bin description; another writer of the
// database, through the library, may still store them. {smpteid} receives
// the canonical form of an id, or the program is not started at all.
TEST_F(WorkCommandTest, TheProgramGetsOnlyCanonicalSmpteIds) {
    const QString canonical = TestId(QStringLiteral("M0"));
    const struct {
        const char* name;
        QString stored;
        QString given;  // what {smpteid} becomes; empty: the program is not started
    } cases[] = {
        {"canonical", canonical, canonical},
        {"upper case", canonical.toUpper(), canonical},
        {"bytes separated by colons", canonical.left(2) + QLatin1Char(':') + canonical.mid(2), canonical},
        {"an option", QStringLiteral("--output=/x"), QString()},
        {"shell syntax", QStringLiteral("id'\"; touch pwned; $(touch pwned2) `touch pwned3` {pat} | > x & *"),
         QString()},
        {"a control character", canonical.left(63) + QLatin1Char('\x1b'), QString()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ToolProject fresh;
        {
            const std::unique_ptr<CKestrix> editor = kestrix_test::OpenIndexer(fresh, "edit-1/binner");
            ASSERT_TRUE(kestrix_test::IndexBin(*editor, "reel", 1, {kestrix_test::Master(c.stored.toStdString())}));
        }
        const QString record = fresh.dir() + QStringLiteral("/args.json");
        const ToolResult run =
            RunTool(QStringList{QStringLiteral("work"), fresh.db(), QStringLiteral("--indexer"), QStringLiteral("h/w"),
                                QStringLiteral("--")} +
                        ChildProgram(QStringLiteral("record_args"), {record, "{smpteid}", "--id={smpteid}", "{pat}"}),
                    fresh.dir());
        for (const char* name : {"pwned", "pwned2", "pwned3", "x"})
            EXPECT_FALSE(QFile::exists(fresh.dir() + "/" + name));
        if (c.given.isEmpty()) {
            EXPECT_EQ(run.exitCode, 1) << run.err.toStdString();
            EXPECT_FALSE(QFile::exists(record)) << "the program was started";
            EXPECT_TRUE(run.err.contains(QLatin1String("was not started: the stored id is not an SMPTE id")))
                << run.err.toStdString();
            EXPECT_FALSE(run.err.contains(QLatin1Char('\x1b'))) << "a control character reached the terminal";
            EXPECT_EQ(fresh.raw("SELECT statusid FROM mobindexer"), "6");
            continue;
        }
        EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
        QFile file(record);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << run.out.toStdString() << run.err.toStdString();
        const QJsonArray args = QJsonDocument::fromJson(file.readAll()).array();
        ASSERT_EQ(args.size(), 3);
        EXPECT_EQ(args.at(0).toString(), c.given);
        EXPECT_EQ(args.at(1).toString(), QStringLiteral("--id=") + c.given);
        EXPECT_TRUE(args.at(2).toString().startsWith(fresh.dir() + "/PhoneticData/"))
            << args.at(2).toString().toStdString();
    }
}

// A long engine job keeps its claim: the service moves the running entry's
// start time on at a quarter of the stale age (shortened here to 2 seconds),
// so that no one's clean-up reaps it and the clip is not indexed twice.
TEST_F(WorkCommandTest, ALongJobKeepsItsClaimAlive) {
    index(MasterClipBin(QStringLiteral("reel"), QStringLiteral("M"), 1));
    const QString go = project.dir() + QStringLiteral("/go");
    QProcess service;
    ASSERT_TRUE(startWaitingService(service, go, QStringLiteral("2")));
    // As the entry of a job that has run for hours would look.
    ASSERT_EQ(project.raw("UPDATE mobindexer SET starttime = '2000-01-01 00:00:00.000'"), "");
    EXPECT_TRUE(waitFor("SELECT starttime > '2020' FROM mobindexer WHERE statusid = 2", "1"))
        << "the start time was not moved on";
    const ToolResult cleanup = RunTool({"cleanup", project.db(), "--indexer", "other/cleaner"});
    EXPECT_EQ(cleanup.exitCode, 0) << cleanup.err.toStdString();
    EXPECT_EQ(project.raw("SELECT count(*) FROM mobindexer WHERE statusid = 2"), "1") << "the claim was reaped";
    QFile(go).open(QIODevice::WriteOnly);
    const ToolResult run = FinishTool(service);
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_EQ(project.raw("SELECT statusid FROM mobindexer"), "4");
}

// When the entry goes anyway (a clean-up with a shorter age, an operator),
// the service says so, removes the file no entry owns, and goes on.
TEST_F(WorkCommandTest, AClaimDeletedWhileTheProgramRunsIsReportedAndItsFileRemoved) {
    index(MasterClipBin(QStringLiteral("reel"), QStringLiteral("M"), 2));
    const QString go = project.dir() + QStringLiteral("/go");
    QProcess service;
    ASSERT_TRUE(startWaitingService(service, go));
    ASSERT_EQ(project.raw("DELETE FROM mobindexer"), "");
    QFile(go).open(QIODevice::WriteOnly);
    const ToolResult run = FinishTool(service);
    EXPECT_EQ(run.exitCode, 1) << run.err.toStdString();
    EXPECT_TRUE(
        run.err.contains(QLatin1String("its entry was deleted while the program ran, so nothing was recorded "
                                       "and its file was removed")))
        << run.err.toStdString();
    EXPECT_FALSE(run.err.contains(QLatin1String("no error was recorded"))) << run.err.toStdString();
    EXPECT_TRUE(run.out.contains(QLatin1String("1 master clip completed, 1 failed"))) << run.out.toStdString();
    // The other clip was done; the lost one is free again; no file is left over.
    EXPECT_EQ(project.raw("SELECT count(*) FROM mobindexer WHERE statusid = 4"), "1");
    const std::string owned = project.raw("SELECT patfile FROM mobindexer WHERE statusid = 4");
    QStringList files;
    QDirIterator it(project.dir() + QStringLiteral("/PhoneticData"), QDir::Files);
    while (it.hasNext()) files << QFileInfo(it.next()).fileName();
    EXPECT_EQ(files.join(QLatin1Char(',')).toStdString(), owned);
}

TEST_F(WorkCommandTest, AProgramThatCannotStartStopsTheServiceAndAbortsTheClip) {
    index(MasterClipBin(QStringLiteral("reel"), QStringLiteral("M"), 2));
    const ToolResult run =
        RunTool(work(QStringLiteral("h/w"), {QStringLiteral("--"), project.dir() + "/no-such-program"}));
    EXPECT_EQ(run.exitCode, 6);
    EXPECT_TRUE(run.err.contains("cannot start \"" + project.dir() + "/no-such-program\"")) << run.err.toStdString();
    EXPECT_EQ(project.raw("SELECT statusid FROM mobindexer"), "5");
}

// The stop ends waiting at once, except for the write that records the open
// clip as aborted: that one waits for the lock, up to --lock-timeout.
TEST_F(WorkCommandTest, AfterAStopTheAbortedClipIsRecordedOnceTheLockComesFree) {
    for (const bool shared : {false, true}) {
        SCOPED_TRACE(shared ? "shared" : "default");
        kestrix_test::TempProject dir;
        const QString db = QString::fromStdString(dir.path());
        const QStringList storage = shared ? QStringList{"--shared"} : QStringList{};
        ASSERT_EQ(RunTool(QStringList{"init", db} + storage).exitCode, 0);
        const QString bin = dir.writeFile("1.json", kestrix_cli::WriteBinDescription(MasterClipBin("reel", "M", 2)));
        ASSERT_EQ(RunTool(QStringList{"index", db, bin} + storage).exitCode, 0);
        const QString pidFile = dir.dir() + QStringLiteral("/hang.pid");
        QProcess service;
        StartTool(service, QStringList{"work", db, "--indexer", "h/w"} + storage + QStringList{"--"} +
                               ChildProgram(QStringLiteral("hang"), {pidFile}));
        QElapsedTimer clock;
        clock.start();
        while (!QFile::exists(pidFile) && clock.elapsed() < 30000) QThread::msleep(20);
        ASSERT_TRUE(QFile::exists(pidFile));
        QProcess holder;
        ASSERT_TRUE(kestrix_test::StartLockHolder(
            holder, dir.path(), shared ? CKestrix::DotFileSystem : CKestrix::DefaultFileSystem, "exclusive"));
        ::kill(static_cast<pid_t>(service.processId()), SIGTERM);
        // The service ends the program and then waits for the holder.
        EXPECT_FALSE(service.waitForFinished(1500));
        kestrix_test::StopLockHolder(holder);
        const ToolResult stopped = FinishTool(service, 30000);

        EXPECT_EQ(stopped.exitCode, 143) << stopped.err.toStdString();
        EXPECT_TRUE(stopped.err.contains("Stopped by SIGTERM; master clip \"")) << stopped.err.toStdString();
        EXPECT_TRUE(stopped.err.contains("was recorded as aborted.")) << stopped.err.toStdString();
        EXPECT_EQ(kestrix_test::RawQuery(dir.path(), "SELECT statusid FROM mobindexer"), "5");
    }
}

// A clip is completed only when the program exited with 0 and the .pat file
// exists and is not empty; otherwise it is failed, its file removed, and the
// summary says why.
TEST_F(WorkCommandTest, OnlyAnExitOfZeroWithAPatFileCompletesAClip) {
    const struct {
        const char* mode;
        int exitCode;
        std::string status;
        const char* reason;
    } cases[] = {
        {"writes", 0, "4", nullptr},
        {"nothing", 1, "6", "reported success but wrote no .pat file"},
        {"empty", 1, "6", "reported success but left the .pat file empty"},
        {"directory", 1, "6", "reported success but the .pat path is not a file"},
        {"link", 1, "6", "reported success but the .pat path is not a file"},
        {"loop", 1, "6", "reported success but its .pat file cannot be checked: Too many levels of symbolic links"},
        {"complains", 1, "6", "exited with status 3: bad audio: no stream"},
    };
    const QString precious = project.writeFile("keep/precious.txt", "keep me");
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        const QString label = QStringLiteral("E%1").arg(round++);
        const QString smpteid = TestId(label);
        index(Bin(label + ".bin", {Mob(label, 7)}));
        const ToolResult run = RunTool(work(
            QStringLiteral("h/w"),
            QStringList{"--"} + ChildProgram(QStringLiteral("engine"), {c.mode, "{pat}", QFileInfo(precious).path()})));
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err.toStdString();
        const std::string entry =
            "SELECT statusid, patfile FROM mobindexer JOIN mob ON mob.id = mobindexer.mobid "
            "WHERE smpteid = '" +
            smpteid.toStdString() + "'";
        const QString row = QString::fromStdString(project.raw(entry));
        EXPECT_TRUE(row.startsWith(QString::fromStdString(c.status) + "|")) << row.toStdString();
        if (c.reason == nullptr) {
            EXPECT_TRUE(QFileInfo(project.dir() + "/PhoneticData/" + row.mid(2)).size() > 0) << row.toStdString();
            continue;
        }
        EXPECT_EQ(row, QString::fromStdString(c.status) + "|");
        EXPECT_TRUE(run.out.contains("h/w: 0 master clips completed, 1 failed.")) << run.out.toStdString();
        EXPECT_TRUE(QRegularExpression(
                        QStringLiteral("\\n  failed  %1: .*%2\\n").arg(smpteid, QRegularExpression::escape(c.reason)))
                        .match(run.out)
                        .hasMatch())
            << run.out.toStdString();
        EXPECT_TRUE(run.err.contains(c.reason)) << run.err.toStdString();
        // What the failed attempt left is gone.
        const QStringList left =
            QDir(project.dir() + "/PhoneticData").entryList(QDir::NoDotAndDotDot | QDir::AllEntries);
        EXPECT_EQ(left.size(), 1) << left.join(' ').toStdString();  // the completed clip's file
    }
    EXPECT_TRUE(QFile::exists(precious));
}

// The stand-in makes the phonetic data folder only when its create finds
// it missing: before a project's first clip, and again when someone removed
// it between two runs.
TEST_F(WorkCommandTest, TheStandInMakesAMissingPhoneticDataFolder) {
    index(MasterClipBin(QStringLiteral("reel"), QStringLiteral("M"), 5));
    const QString folder = project.dir() + QStringLiteral("/PhoneticData");
    ASSERT_FALSE(QFileInfo::exists(folder));
    const ToolResult first = RunTool(work(QStringLiteral("h/w"), {"--max", "2"}));
    EXPECT_EQ(first.exitCode, 0) << first.err.toStdString();
    EXPECT_TRUE(first.out.contains("h/w: 2 master clips completed, 0 failed.")) << first.out.toStdString();
    const QStringList removed = QString::fromStdString(project.raw("SELECT patfile FROM mobindexer")).split(',');
    ASSERT_TRUE(QDir(folder).removeRecursively());

    const ToolResult second = RunTool(work(QStringLiteral("h/w"), {"--batch", "3"}));
    EXPECT_EQ(second.exitCode, 0) << second.err.toStdString();
    EXPECT_TRUE(second.out.contains("h/w: 3 master clips completed, 0 failed.")) << second.out.toStdString();
    EXPECT_EQ(project.raw("SELECT count(*) FROM mobindexer WHERE statusid = 4"), "5");
    // The second run's files, each whole, in the folder made again.
    QStringList named =
        QString::fromStdString(project.raw("SELECT patfile FROM mobindexer ORDER BY patfile")).split(',');
    for (const QString& pat : removed) named.removeOne(pat);
    EXPECT_EQ(PatFiles(project.dir()), named);
    for (const QString& pat : named) EXPECT_GT(QFileInfo(folder + "/" + pat).size(), 0) << pat.toStdString();
}

// Where the folder should be, a file: the clip fails with the reason, and
// the file is left as it was.
TEST_F(WorkCommandTest, AStandInWhosePhoneticDataFolderIsAFileFailsTheClipAndLosesNothing) {
    index(MasterClipBin(QStringLiteral("reel"), QStringLiteral("M"), 1));
    const QString folder = project.writeFile("PhoneticData", "not a folder");
    const ToolResult run = RunTool(work(QStringLiteral("h/w")));
    EXPECT_EQ(run.exitCode, 1) << run.err.toStdString();
    EXPECT_TRUE(QRegularExpression(QStringLiteral("Master clip \"%1\" failed: cannot write \"%2/[^\"]+\\.pat\": "
                                                  "Not a directory\\.")
                                       .arg(TestId(QStringLiteral("M0")), QRegularExpression::escape(folder)))
                    .match(run.err)
                    .hasMatch())
        << run.err.toStdString();
    EXPECT_EQ(project.raw("SELECT statusid, patfile FROM mobindexer"), "6|");
    QFile kept(folder);
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), "not a folder");
    kept.close();

    ASSERT_TRUE(QFile::remove(folder));
    const ToolResult retried = RunTool(work(QStringLiteral("h/w"), {QStringLiteral("--retry-failed")}));
    EXPECT_EQ(retried.exitCode, 0) << retried.err.toStdString();
    EXPECT_EQ(project.raw("SELECT statusid FROM mobindexer"), "4");
}

// On network storage each file operation is a round trip. Per clip, the
// stand-in writes its file with the create, the write, the sync and the
// close, and nothing else looks at the file or its folder; an engine's file
// costs the tool one stat after it, and its folder one stat before it.
TEST_F(WorkCommandTest, EachClipCostsOnlyTheFileCallsItNeeds) {
    const QString folder = project.dir() + QStringLiteral("/PhoneticData");
    // As it is past a project's first clip.
    ASSERT_TRUE(QDir().mkpath(folder));
    const struct {
        const char* name;
        const char* clipPrefix;
        QStringList program;
        std::vector<std::string> fileCalls;    // on each clip's file
        std::vector<std::string> folderCalls;  // on the folder, per clip
    } cases[] = {
        {"the stand-in", "S", {}, {"open", "write", "fdatasync", "close"}, {}},
        {"a program",
         "P",
         QStringList{"--"} + ChildProgram(QStringLiteral("write_pat"), {"{pat}"}),
         {"stat"},
         {"stat"}},
    };
    const int clips = 3;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QStringList before = PatFiles(project.dir());
        index(MasterClipBin(QString::fromLatin1(c.name), QLatin1String(c.clipPrefix), clips));
        int exitCode = -1;
        std::string why;
        const auto calls = TraceFileCalls(QStringList{ToolPath()} + work(QStringLiteral("h/w"), c.program), folder,
                                          project.dir() + QStringLiteral("/traced.out"), &exitCode, &why);
        if (!calls) GTEST_SKIP() << why;
        QFile output(project.dir() + QStringLiteral("/traced.out"));
        output.open(QIODevice::ReadOnly);
        ASSERT_EQ(exitCode, 0) << output.readAll().toStdString();

        std::map<std::string, std::vector<std::string>> byPath;
        for (const FileCall& call : *calls) byPath[call.path].push_back(call.kind);
        std::vector<std::string> folderCalls;
        for (int i = 0; i < clips; ++i)
            folderCalls.insert(folderCalls.end(), c.folderCalls.begin(), c.folderCalls.end());
        EXPECT_EQ(byPath[""], folderCalls);
        byPath.erase("");
        std::vector<std::string> written;
        for (const QString& pat : PatFiles(project.dir()))
            if (!before.contains(pat)) written.push_back(pat.toStdString());
        ASSERT_EQ(written.size(), std::size_t(clips));
        for (const std::string& pat : written) EXPECT_EQ(byPath[pat], c.fileCalls) << pat;
        EXPECT_EQ(byPath.size(), written.size()) << "calls on other paths under the folder";
    }
}

// A failed clip keeps what its engine said: the exit status and the last
// lines of its stderr, bounded, valid UTF-8 with every control character
// escaped, shown by status (text and JSON) as text.
TEST_F(WorkCommandTest, AFailedClipKeepsItsExitStatusAndTheEndOfItsStderr) {
    const struct {
        const char* mode;
        std::optional<int> exitStatus;
        const char* reason;      // in the service's sentence
        const char* lastLine;    // the newest line kept; nullptr: none kept
        const char* lineBefore;  // the one before it, when kept
    } cases[] = {
        {"hostile", 4, "exited with status 4",
         "nul \\u0000 byte, bad \uFFFD\uFFFD utf-8, \\u202e reversed, <script>alert(1)</script> \"quoted\" \\ back",
         "\\u001b[2J\\u001b]0;owned\\u0007 clear"},
        {"huge", 5, "exited with status 5: the last words", "the last words",
         "noise line 199999 with some words to make it long"},
        {"one-line", 6, "exited with status 6", nullptr, nullptr},
        {"killed", std::nullopt, "ended abnormally", "about to crash", nullptr},
        {"silent", 7, "exited with status 7", nullptr, nullptr},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        const QString label = QStringLiteral("L%1").arg(round++);
        index(Bin(label + ".bin", {Mob(label, 7)}));
        const ToolResult run =
            RunTool(work(QStringLiteral("h/w"), QStringList{"--"} + ChildProgram(QStringLiteral("loud"), {c.mode})));
        EXPECT_EQ(run.exitCode, 1) << run.err.toStdString();

        const ToolResult json = RunTool({"status", project.db(), "--json"});
        ASSERT_EQ(json.exitCode, 0) << json.err.toStdString();
        const QJsonObject failures = QJsonDocument::fromJson(json.out.toUtf8())["failures"].toObject();
        EXPECT_EQ(failures["clipCount"].toInteger(), round);
        const QJsonObject clip = failures["clips"].toArray().first().toObject();
        EXPECT_EQ(clip["smpteid"].toString(), TestId(label));
        EXPECT_EQ(clip["exitStatus"], c.exitStatus ? QJsonValue(*c.exitStatus) : QJsonValue(QJsonValue::Null));
        EXPECT_TRUE(clip["reason"].toString().contains(QLatin1String(c.reason)))
            << clip["reason"].toString().toStdString();
        const QString tail = clip["stderr"].toString();
        const QStringList lines = tail.split(QLatin1Char('\n'));
        EXPECT_LE(tail.toUtf8().size(), 4096);
        EXPECT_LE(lines.size(), 20);
        for (const QChar character : tail)
            EXPECT_TRUE(character == QLatin1Char('\n') || character.category() != QChar::Other_Control)
                << int(character.unicode());
        if (c.lastLine) {
            EXPECT_EQ(lines.last(), QString::fromUtf8(c.lastLine)) << tail.toStdString();
            if (c.lineBefore) {
                EXPECT_EQ(lines.value(lines.size() - 2), QString::fromUtf8(c.lineBefore));
            }
        } else if (QLatin1String(c.mode) == QLatin1String("one-line")) {
            // The end of the long line, cut between characters.
            EXPECT_GT(tail.size(), 1000);
            EXPECT_EQ(tail, QString(tail.size(), QChar(0xe9)));
        } else {
            EXPECT_TRUE(clip["stderr"].isNull());
        }
        // The text: the status and the newest lines, escaped for the terminal.
        const ToolResult text = RunTool({"status", project.db()});
        ASSERT_EQ(text.exitCode, 0);
        EXPECT_FALSE(text.out.contains(QChar(0x1b)) || text.out.contains(QChar(0)) || text.out.contains(QChar(0x202e)))
            << text.out.toStdString();
        if (c.exitStatus) {
            EXPECT_TRUE(
                text.out.contains(QStringLiteral("%1 (exit status %2): ").arg(TestId(label)).arg(*c.exitStatus)))
                << text.out.toStdString();
        }
        if (c.lastLine) {
            EXPECT_TRUE(text.out.contains(QStringLiteral("      | %1\n").arg(QString::fromUtf8(c.lastLine))))
                << text.out.toStdString();
        }
    }
    // Each note is believed only while its entry holds the outcome it was
    // noted with: a peer that took the clip again and failed it keeps none.
    EXPECT_EQ(project.raw("SELECT count(*) FROM mobattempt WHERE reason IS NOT NULL"), std::to_string(round));
    project.raw("UPDATE mobindexer SET stoptime = strftime('%Y-%m-%d %H:%M:%f', 'now', '+1 second')");
    const QJsonObject after =
        QJsonDocument::fromJson(RunTool({"status", project.db(), "--json"}).out.toUtf8()).object();
    for (const QJsonValue& clip : after["failures"]["clips"].toArray()) {
        EXPECT_TRUE(clip["reason"].isNull());
        EXPECT_TRUE(clip["exitStatus"].isNull());
        EXPECT_TRUE(clip["stderr"].isNull());
    }
    // A completion keeps nothing, and a clean-up takes the notes whose entries went.
    ASSERT_EQ(RunTool(work(QStringLiteral("h/w"), {QStringLiteral("--retry-failed")})).exitCode, 0);
    EXPECT_EQ(project.raw("SELECT count(*) FROM mobattempt"), "0");
    project.raw("INSERT INTO mobattempt(entryid, reason) VALUES (1000, 'an entry long gone')");
    ASSERT_EQ(RunTool({"cleanup", project.db()}).exitCode, 0);
    EXPECT_EQ(project.raw("SELECT count(*) FROM mobattempt"), "0");
}

// The heartbeat moves a claim's start time on; the page, the API and status
// still say how long the claim has run, from the note of when it began.
TEST_F(WorkCommandTest, AClaimThatRunsLongShowsWhenItBegan) {
    index(MasterClipBin(QStringLiteral("reel"), QStringLiteral("M"), 1));
    const QString go = project.dir() + QStringLiteral("/go");
    QProcess service;
    ASSERT_TRUE(startWaitingService(service, go, QStringLiteral("2")));
    const std::string began = project.raw("SELECT starttime FROM mobindexer");
    // Until the first heartbeat the entry's own start time says when the
    // claim began; no note says otherwise.
    EXPECT_EQ(project.raw("SELECT count(*) FROM mobattempt WHERE claimed <> refreshed"), "0");
    // Two heartbeats later.
    EXPECT_TRUE(waitFor("SELECT (julianday(starttime) - julianday('" + began + "')) * 86400 > 1 FROM mobindexer", "1"));
    const QJsonObject status =
        QJsonDocument::fromJson(RunTool({"status", project.db(), "--json"}).out.toUtf8()).object();
    const QJsonObject entry = status["latestLog"].toArray().first().toObject();
    EXPECT_EQ(entry["status"].toString(), "indexing");
    EXPECT_EQ(entry["claimed"].toString(), kestrix_cli::IsoTime(QString::fromStdString(began)));
    EXPECT_NE(entry["start"], entry["claimed"]);
    EXPECT_GE(entry["runningSeconds"].toDouble(), 1.0);
    const ToolResult text = RunTool({"status", project.db()});
    EXPECT_TRUE(QRegularExpression(QStringLiteral(" indexing  h/w +%1 \\(running for [0-9]+ s\\)\n").arg(TestId("M0")))
                    .match(text.out)
                    .hasMatch())
        << text.out.toStdString();
    // A peer that keeps no notes moved the start: the note no longer holds.
    project.raw("UPDATE mobindexer SET starttime = strftime('%Y-%m-%d %H:%M:%f', 'now')");
    const QJsonObject moved =
        QJsonDocument::fromJson(RunTool({"status", project.db(), "--json"}).out.toUtf8()).object();
    EXPECT_EQ(moved["latestLog"][0]["claimed"], moved["latestLog"][0]["start"]);
    QFile(go).open(QIODevice::WriteOnly);
    const ToolResult run = FinishTool(service);
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_TRUE(
        QJsonDocument::fromJson(RunTool({"status", project.db(), "--json"}).out.toUtf8())["latestLog"][0]["claimed"]
            .isNull());
}

// The case that once reported success for a file that was never written.
TEST_F(WorkCommandTest, AProgramThatWritesNothingDoesNotCompleteAReindexedClip) {
    index(MasterClipBin(QStringLiteral("reel"), QStringLiteral("M"), 1));
    ASSERT_EQ(RunTool(work(QStringLiteral("h/q"))).exitCode, 0);
    const ToolResult run = RunTool(work(QStringLiteral("h/q"), {"--reindex", "--", "true"}));
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_FALSE(run.out.contains("completed  ")) << run.out.toStdString();
    EXPECT_TRUE(run.out.contains("\"true\" reported success but wrote no .pat file")) << run.out.toStdString();
    EXPECT_EQ(project.raw("SELECT statusid, patfile FROM mobindexer"), "6|");
}

// The program's lines reach the tool's streams whole, marked with the clip,
// with their control characters made harmless, and never glued onto the
// progress bar.
TEST_F(WorkCommandTest, TheProgramsOutputIsPrefixedWithItsClipAndKeptOffTheProgressBar) {
    index(MasterClipBin(QStringLiteral("reel"), QStringLiteral("M"), 3));
    const QStringList program = QStringList{"--"} + ChildProgram(QStringLiteral("engine"), {"chatty", "{pat}"});
    const ToolResult piped = RunTool(work(QStringLiteral("h/w"), program));
    ASSERT_EQ(piped.exitCode, 0) << piped.err.toStdString();
    for (int i = 0; i < 3; ++i) {
        const QString id = TestId(QStringLiteral("M%1").arg(i));
        EXPECT_TRUE(piped.out.contains(QStringLiteral("[%1] decoding\n[%1] no newline at the end\n").arg(id)))
            << piped.out.toStdString();
        EXPECT_TRUE(
            piped.err.contains(QStringLiteral("[%1] warning \\u001b[31mred\\u001b]0;title\\u0007 text\n").arg(id)))
            << piped.err.toStdString();
    }
    EXPECT_FALSE(piped.out.contains(QChar(0x1b)) || piped.err.contains(QChar(0x1b)));
    const ToolResult quiet = RunTool(work(QStringLiteral("h/w"), QStringList{"--reindex", "--quiet"} + program));
    EXPECT_FALSE(quiet.out.contains("decoding")) << quiet.out.toStdString();
    EXPECT_TRUE(quiet.err.contains("warning")) << quiet.err.toStdString();

    TerminalProcess terminal;
    ASSERT_TRUE(terminal.start(work(QStringLiteral("h/w"), QStringList{"--reindex"} + program)));
    ASSERT_EQ(terminal.finish(), 0) << terminal.output().toStdString();
    const QString shown = terminal.output();
    int lines = 0;
    for (qsizetype at = shown.indexOf("[" + TestIdPrefix()); at >= 0;
         at = shown.indexOf("[" + TestIdPrefix(), at + 1)) {
        ++lines;
        // Each starts a line of its own: after a line end or a cleared line.
        EXPECT_TRUE(at == 0 || shown.at(at - 1) == '\n' || shown.mid(at - 4, 4) == "\r\x1b[K")
            << shown.mid(std::max<qsizetype>(0, at - 40), 60).toStdString();
    }
    EXPECT_EQ(lines, 9);
}

// SIGKILL leaves the service no time for anything: the kernel ends its
// program with it, so that no file appears that nothing records. What a
// killed service did leave, the clean-up finds: a .pat file that nothing
// names once it is old enough, but never a live claim's file.
TEST_F(WorkCommandTest, AKilledServiceTakesItsProgramWithItAndCleanUpFindsWhatWasLeft) {
    index(MasterClipBin(QStringLiteral("reel"), QStringLiteral("M"), 1));
    const QString pidFile = project.dir() + QStringLiteral("/late.pid");
    QProcess service;
    StartTool(service, work(QStringLiteral("h/w"),
                            QStringList{"--"} + ChildProgram(QStringLiteral("late_writer"), {pidFile, "{pat}"})));
    const qint64 program = WaitForPid(pidFile);
    ASSERT_GT(program, 0);
    ::kill(static_cast<pid_t>(service.processId()), SIGKILL);
    ASSERT_TRUE(service.waitForFinished(30000));
    QElapsedTimer clock;
    clock.start();
    while (!Ended(program) && clock.elapsed() < 30000) QThread::msleep(20);
    EXPECT_TRUE(Ended(program)) << "the program outlived the service";
    if (!Ended(program)) ::kill(static_cast<pid_t>(program), SIGKILL);
    QThread::msleep(2500);  // past the program's two seconds of work
    EXPECT_EQ(PatFiles(project.dir()).join(' ').toStdString(), "") << "the program wrote its file after all";

    // The killed service's claim is still running (and fresh) and names the
    // file its program was to write, two hours old here: a long job's. A
    // file that nothing names, as old, is an orphan, whatever its name; a
    // new one may be some writer's that has yet to record it.
    const QString live = QString::fromStdString(project.raw("SELECT patfile FROM mobindexer WHERE statusid = 2"));
    ASSERT_TRUE(live.endsWith(QLatin1String(".pat"))) << live.toStdString();
    const QString phonetic = project.dir() + QStringLiteral("/PhoneticData/");
    const QString orphan = QStringLiteral("999-deadbeef.pat");
    const QString fresh = QStringLiteral("998-0000beef.pat");
    const QString other = QStringLiteral("notes.pat");
    for (const QString& name : {live, orphan, fresh, other}) {
        QFile file(phonetic + name);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("pat\n");
    }
    for (const QString& name : {live, orphan, other}) ASSERT_TRUE(AgeFile(phonetic + name, 2)) << name.toStdString();
    const ToolResult cleanup = RunTool({QStringLiteral("cleanup"), project.db(), QStringLiteral("--json")});
    EXPECT_EQ(cleanup.exitCode, 0) << cleanup.err.toStdString();
    QStringList swept;
    for (const QJsonValue& name : QJsonDocument::fromJson(cleanup.out.toUtf8()).object().value("orphansRemoved").toArray())
        swept << name.toString();
    swept.sort();
    EXPECT_EQ(swept, (QStringList{orphan, other})) << cleanup.out.toStdString();
    QStringList kept{live, fresh};
    kept.sort();
    EXPECT_EQ(PatFiles(project.dir()), kept);
}

// Services that claim several clips a commit, one of them killed with its
// batch claimed and not done: the others do every other clip and leave the
// dead one's claims alone; once those are stale, the clean-up frees them for
// the next service. Every clip is done once, by one service.
TEST_F(WorkCommandTest, ServicesWithBatchesDoEveryClipOnceAndADeadOnesClaimsGoToOthersWhenStale) {
    index(MasterClipBin(QStringLiteral("reel1"), QStringLiteral("A"), 20));
    index(MasterClipBin(QStringLiteral("reel2"), QStringLiteral("B"), 20));
    const QString never = project.dir() + QStringLiteral("/never");
    QProcess doomed;
    StartTool(doomed, work(QStringLiteral("h/doomed"), QStringList{"--batch", "5", "--"} +
                                                           ChildProgram(QStringLiteral("wait_for"), {never, "{pat}"})));
    ASSERT_TRUE(waitFor("SELECT count(*) FROM mobindexer WHERE statusid = 2", "5"));
    const QStringList program = QStringList{"--"} + ChildProgram(QStringLiteral("write_pat"), {"{pat}"});
    QProcess services[3];
    const QStringList batches{"3", "4", "7"};
    for (int i = 0; i < 3; ++i)
        StartTool(services[i], work(QStringLiteral("h/s%1").arg(i), QStringList{"--batch", batches[i]} + program));
    ::kill(static_cast<pid_t>(doomed.processId()), SIGKILL);
    ASSERT_TRUE(doomed.waitForFinished(30000));
    QStringList completedLines;
    for (QProcess& service : services) {
        const ToolResult run = FinishTool(service);
        EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
        completedLines += run.out.split(QLatin1Char('\n')).filter(QStringLiteral("completed  "));
    }
    // The dead service lost only its batch: its five claims still run.
    EXPECT_EQ(project.raw("SELECT count(*) FROM mobindexer WHERE statusid = 4"), "35");
    EXPECT_EQ(project.raw("SELECT count(*) FROM mobindexer, indexer WHERE mobindexer.indexerid = indexer.id AND "
                          "statusid = 2 AND indexer.name = 'doomed'"),
              "5");
    // Fresh claims survive a clean-up; stale ones go, and their clips to the next service.
    ASSERT_EQ(RunTool({QStringLiteral("cleanup"), project.db()}).exitCode, 0);
    EXPECT_EQ(project.raw("SELECT count(*) FROM mobindexer WHERE statusid = 2"), "5");
    ASSERT_EQ(project.raw("UPDATE mobindexer SET starttime = '2000-01-01 00:00:00.000' WHERE statusid = 2"), "");
    ASSERT_EQ(RunTool({QStringLiteral("cleanup"), project.db()}).exitCode, 0);
    const ToolResult last = RunTool(work(QStringLiteral("h/s3"), QStringList{"--batch", "2"} + program));
    EXPECT_EQ(last.exitCode, 0) << last.err.toStdString();
    EXPECT_TRUE(last.out.contains(QLatin1String("5 master clips completed, 0 failed"))) << last.out.toStdString();
    completedLines += last.out.split(QLatin1Char('\n')).filter(QStringLiteral("completed  "));

    EXPECT_EQ(project.raw("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(project.raw("SELECT count(*), count(DISTINCT mobid), min(statusid), max(statusid) FROM mobindexer"),
              "40|40|4|4");
    EXPECT_EQ(project.raw("SELECT count(*) FROM mob WHERE type = 7 AND mobindexerid IS NULL"), "0");
    QSet<QString> clips;
    for (const QString& line : completedLines) clips.insert(line.section(QLatin1Char(' '), 2, 2));
    EXPECT_EQ(completedLines.size(), 40) << completedLines.join('\n').toStdString();
    EXPECT_EQ(clips.size(), 40);
    // One file per entry, named by it.
    QStringList named = QString::fromStdString(project.raw("SELECT patfile FROM mobindexer ORDER BY patfile")).split(',');
    EXPECT_EQ(PatFiles(project.dir()), named);
}

// A stop in the middle of a batch records what was done and gives back the
// clips not started: they are never-indexed again, for any service.
TEST_F(WorkCommandTest, AStopInTheMiddleOfABatchGivesBackTheClipsNotStarted) {
    index(MasterClipBin(QStringLiteral("reel"), QStringLiteral("M"), 6));
    const QString pidFile = project.dir() + QStringLiteral("/pid");
    QProcess service;
    StartTool(service, work(QStringLiteral("h/w"), QStringList{"--batch", "6", "--"} +
                                                       ChildProgram(QStringLiteral("hang"), {pidFile})));
    ASSERT_GT(WaitForPid(pidFile), 0);
    EXPECT_EQ(project.raw("SELECT count(*) FROM mobindexer WHERE statusid = 2"), "6");
    ::kill(static_cast<pid_t>(service.processId()), SIGTERM);
    const ToolResult run = FinishTool(service);
    EXPECT_EQ(run.exitCode, 128 + SIGTERM) << run.err.toStdString();
    EXPECT_EQ(project.raw("SELECT group_concat(statusid) FROM mobindexer"), "5");
    EXPECT_EQ(project.raw("SELECT count(*) FROM mob WHERE type = 7 AND mobindexerid IS NULL"), "5");
    const ToolResult next = RunTool(work(QStringLiteral("h/v")));
    EXPECT_EQ(next.exitCode, 0) << next.err.toStdString();
    EXPECT_TRUE(next.out.contains(QLatin1String("5 master clips completed, 0 failed"))) << next.out.toStdString();
}

TEST_F(WorkCommandTest, ABadBatchSizeIsRefusedBeforeAnyWork) {
    index(MasterClipBin(QStringLiteral("reel"), QStringLiteral("M"), 1));
    for (const char* bad : {"0", "-1", "x", "1001", ""}) {
        SCOPED_TRACE(bad);
        const ToolResult run = RunTool(work(QStringLiteral("h/w"), {"--batch", QLatin1String(bad)}));
        EXPECT_EQ(run.exitCode, 2) << run.err.toStdString();
        EXPECT_TRUE(run.err.contains(QLatin1String("--batch needs a whole number"))) << run.err.toStdString();
    }
    EXPECT_EQ(project.raw("SELECT count(*) FROM mobindexer"), "0");
}

// "kestrix work ... | head -1": once the reader has gone, the next line's
// write raises SIGPIPE, which stops the service like any stop signal: the
// open clip is recorded aborted and the exit code is 141. One clip a commit:
// the first clip's line comes before the second clip starts.
TEST_F(WorkCommandTest, AReaderThatGoesAwayStopsTheServiceCleanly) {
    index(MasterClipBin(QStringLiteral("reel"), QStringLiteral("M"), 3));
    const QString rcFile = project.dir() + QStringLiteral("/rc");
    QStringList command = QStringList{ToolPath()} +
                          work(QStringLiteral("h/w"),
                               QStringList{"--batch", "1", "--"} +
                                   ChildProgram(QStringLiteral("late_writer"), {project.dir() + "/pid", "{pat}"}));
    for (QString& word : command) word = QStringLiteral("'%1'").arg(word);
    QProcess shell;
    shell.start(QStringLiteral("bash"),
                {"-c", command.join(' ') + " | head -1 >/dev/null; echo ${PIPESTATUS[0]} >'" + rcFile + "'"});
    ASSERT_TRUE(shell.waitForFinished(60000));
    QFile rc(rcFile);
    ASSERT_TRUE(rc.open(QIODevice::ReadOnly));
    EXPECT_EQ(rc.readAll().trimmed(), "141");
    EXPECT_TRUE(shell.readAllStandardError().contains("Stopped by SIGPIPE; master clip"));
    EXPECT_EQ(project.raw("SELECT group_concat(statusid) FROM (SELECT statusid FROM mobindexer ORDER BY id)"),
              "4,4,5");
}

// "completed" is a promise that the database holds the outcome: while the
// commit waits for a lock, the line waits too.
TEST_F(WorkCommandTest, TheClipsLineComesOnlyOnceItsOutcomeIsCommitted) {
    index(MasterClipBin(QStringLiteral("reel"), QStringLiteral("M"), 1));
    const QString go = project.dir() + QStringLiteral("/go");
    QProcess service;
    ASSERT_TRUE(startWaitingService(service, go));
    QProcess holder;
    ASSERT_TRUE(kestrix_test::StartLockHolder(holder, project.path(), CKestrix::DefaultFileSystem, "exclusive"));
    QFile(go).open(QIODevice::WriteOnly);
    QThread::msleep(1500);  // the program is done; the outcome waits for the lock
    const QByteArray early = service.readAllStandardOutput();
    EXPECT_FALSE(early.contains("completed")) << early.toStdString();
    kestrix_test::StopLockHolder(holder);
    const ToolResult run = FinishTool(service);
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_TRUE((early + run.out.toUtf8()).contains("completed  " + TestId("M0").toUtf8()))
        << (early + run.out.toUtf8()).toStdString();
    EXPECT_EQ(project.raw("SELECT statusid FROM mobindexer"), "4");
}

// A hung program would hold its clip for ever, its claim kept fresh: past
// --engine-timeout its group is ended and the clip recorded failed.
TEST_F(WorkCommandTest, AHungProgramIsTimedOutAndItsClipRecordedFailed) {
    index(MasterClipBin(QStringLiteral("reel"), QStringLiteral("M"), 1));
    const QString pidFile = project.dir() + QStringLiteral("/hung.pid");
    const ToolResult run = RunTool(work(QStringLiteral("h/w"), QStringList{"--engine-timeout", "1s", "--"} +
                                                                   ChildProgram(QStringLiteral("stubborn"), {pidFile})));
    EXPECT_EQ(run.exitCode, 1) << run.err.toStdString();
    EXPECT_TRUE(run.err.contains(QLatin1String("timed out after 1 s and was ended"))) << run.err.toStdString();
    EXPECT_EQ(project.raw("SELECT statusid, patfile FROM mobindexer"), "6|");
    const qint64 program = WaitForPid(pidFile);
    ASSERT_GT(program, 0);
    EXPECT_TRUE(Ended(program)) << "the program outlived its time limit";
    if (!Ended(program)) ::kill(static_cast<pid_t>(program), SIGKILL);
    EXPECT_EQ(PatFiles(project.dir()).join(' ').toStdString(), "");

    for (const char* bad : {"soon", "-1s", "5x", "1e3", ""}) {
        SCOPED_TRACE(bad);
        const ToolResult refused = RunTool(work(QStringLiteral("h/w"), {"--engine-timeout", bad}));
        EXPECT_EQ(refused.exitCode, 2);
        EXPECT_TRUE(refused.err.contains(QLatin1String("--engine-timeout needs a duration"))) << refused.err.toStdString();
    }
}

// A second signal is for someone who will not wait for the clean stop: the
// tool ends at once, and the program, in a process group of its own that a
// terminal's Ctrl-C does not reach, ends with it.
TEST_F(WorkCommandTest, ASecondStopSignalEndsTheToolAndItsProgramAtOnce) {
    index(MasterClipBin(QStringLiteral("reel"), QStringLiteral("M"), 1));
    const QString pidFile = project.dir() + QStringLiteral("/stubborn.pid");
    QProcess service;
    StartTool(service,
              work(QStringLiteral("h/w"), QStringList{"--"} + ChildProgram(QStringLiteral("stubborn"), {pidFile})));
    QElapsedTimer clock;
    clock.start();
    while (!QFile::exists(pidFile) && clock.elapsed() < 30000) QThread::msleep(20);
    QThread::msleep(100);
    QFile pidText(pidFile);
    ASSERT_TRUE(pidText.open(QIODevice::ReadOnly));
    const qint64 program = pidText.readAll().toLongLong();
    ASSERT_GT(program, 0);

    ::kill(static_cast<pid_t>(service.processId()), SIGINT);
    // The clean stop asks the program to end and waits for it, in vain.
    EXPECT_FALSE(service.waitForFinished(300));
    ::kill(static_cast<pid_t>(service.processId()), SIGINT);
    ASSERT_TRUE(service.waitForFinished(30000));
    EXPECT_EQ(service.exitStatus(), QProcess::CrashExit);
    clock.restart();
    while (!Ended(program) && clock.elapsed() < 30000) QThread::msleep(20);
    EXPECT_TRUE(Ended(program)) << "the program outlived the tool";
    if (!Ended(program)) ::kill(static_cast<pid_t>(program), SIGKILL);
    // Nothing recorded the end: the entry stays running until a clean-up.
    EXPECT_EQ(project.raw("SELECT statusid FROM mobindexer"), "2");
}

}  // namespace
