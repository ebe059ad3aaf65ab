// A writer on one machine of a network file system is cut off from the
// server while it holds the change marker. Once the server gives up on it,
// the other machine takes the marker and commits; the cut-off writer's next
// write must fail, whether its link is still down or back, and leave nothing
// of its transaction. An index service cut off in the middle of a clip says
// "completed" only for an outcome the file holds, and leaves no ".pat" file
// that nothing names. Runs only under scripts/network-storage.sh, which
// names the second machine's network namespace in KESTRIX_NETNS_B.
#include "support/child.h"
#include "support/fixtures.h"

#include <kestrix/kestrix.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <cstdio>
#include <iostream>
#include <string>

using kestrix_test::Query;

namespace {

// Holds a write transaction until told to commit; prints "holding", then
// "<error number>|<error text>" of the commit.
KESTRIX_CHILD(cut_off_writer) {
    CKestrix db(args.value(0).toStdString(), CKestrix::DotFileSystem);
    if (!db.BeginTransaction() || Query(db, QStringLiteral("INSERT INTO t VALUES('cut off')")) != "") return 1;
    std::printf("holding\n");
    std::fflush(stdout);
    std::string line;
    std::getline(std::cin, line);
    db.Commit();
    std::string text;
    const long code = db.GetLastError(&text);
    std::printf("%ld|%s\n", code, text.c_str());
    std::fflush(stdout);
    return 0;
}

// write_pat_and_wait PAT WRITTEN GO: an engine that writes its .pat file,
// says so with the file WRITTEN and ends once the file GO exists.
KESTRIX_CHILD(write_pat_and_wait) {
    QFile pat(args.value(0));
    if (!pat.open(QIODevice::WriteOnly) || pat.write("pat\n") != 4 || !pat.flush()) return 100;
    pat.close();
    QFile written(args.value(1));
    if (!written.open(QIODevice::WriteOnly)) return 101;
    written.close();
    const QDeadlineTimer deadline(600000);
    while (!QFile::exists(args.value(2)) && !deadline.hasExpired()) QThread::msleep(20);
    return QFile::exists(args.value(2)) ? 0 : 102;
}

// Takes the namespace's link down, and up again when it goes.
class CutLink {
public:
    explicit CutLink(const QString& netns) : m_netns(netns) { m_down = Set(QStringLiteral("down")); }
    ~CutLink() { Restore(); }
    CutLink(const CutLink&) = delete;
    CutLink& operator=(const CutLink&) = delete;
    bool down() const { return m_down; }
    void Restore() {
        if (m_down) m_down = !Set(QStringLiteral("up"));
    }

private:
    bool Set(const QString& state) {
        return QProcess::execute(QStringLiteral("ip"), {QStringLiteral("-n"), m_netns, QStringLiteral("link"),
                                                        QStringLiteral("set"), QStringLiteral("eth0"), state}) == 0;
    }
    QString m_netns;
    bool m_down = false;
};

QByteArray ReadLine(QProcess& process, int timeoutMs) {
    const QDeadlineTimer deadline(timeoutMs);
    while (process.state() == QProcess::Running && !process.canReadLine() && !deadline.hasExpired())
        process.waitForReadyRead(static_cast<int>(deadline.remainingTime()));
    return process.readLine().trimmed();
}

}  // namespace

TEST(LinkCut, WriterCutOffFromTheServerFailsItsNextWriteOnceAnotherMachineTookOver) {
    const QString netns = qEnvironmentVariable("KESTRIX_NETNS_B");
    if (netns.isEmpty() || !kestrix_test::SecondMountGiven())
        GTEST_SKIP() << "needs two machines on a network file system (scripts/network-storage.sh)";
    kestrix_test::TempProject project;
    const std::string path = project.path();
    {
        CKestrix db(path, CKestrix::DotFileSystem);
        ASSERT_EQ(Query(db, QStringLiteral("CREATE TABLE t(x)")), "");
        ASSERT_EQ(Query(db, QStringLiteral("INSERT INTO t VALUES('before')")), "");
    }
    QProcess writer;
    kestrix_test::StartChild(writer, QStringLiteral("cut_off_writer"),
                             {QString::fromStdString(kestrix_test::OnSecondMount(path))});
    ASSERT_EQ(ReadLine(writer, 60000), "holding");

    CutLink cut(netns);
    ASSERT_TRUE(cut.down());
    const QDeadlineTimer deadline(180000);
    bool tookOver = false;
    int seconds = 0;
    while (!tookOver && !deadline.hasExpired()) {
        CKestrix other(path, CKestrix::DotFileSystem);
        other.SetLockWaitTimeout(1000);
        tookOver = other.BeginTransaction() && Query(other, QStringLiteral("INSERT INTO t VALUES('other')")) == "" &&
                   other.Commit();
        if (!tookOver && other.InTransaction()) other.Rollback();
        if (!tookOver) ++seconds;
    }
    ASSERT_TRUE(tookOver) << "the other machine never got the marker";
    std::printf("the other machine took the marker after about %d s\n", seconds);
    cut.Restore();
    QThread::sleep(5);  // lets the cut-off client reconnect

    writer.write("commit\n");
    writer.closeWriteChannel();
    const QByteArray result = ReadLine(writer, 120000);
    writer.waitForFinished(30000);
    if (writer.state() != QProcess::NotRunning) writer.kill();
    std::printf("the cut-off writer's commit: %s\n", result.constData());
    EXPECT_TRUE(result.startsWith("10|")) << result.constData();
    EXPECT_TRUE(result.contains("the change marker")) << result.constData();

    CKestrix checker(path, CKestrix::DotFileSystem);
    EXPECT_EQ(Query(checker, QStringLiteral("PRAGMA integrity_check")), "ok");
    EXPECT_EQ(Query(checker, QStringLiteral("SELECT group_concat(x) FROM (SELECT x FROM t ORDER BY rowid)")),
              "before,other");
}

namespace {

const char* const kClips[] = {"060a2b340101010501010f1013000000000000000000000000000000000000a1",
                              "060a2b340101010501010f1013000000000000000000000000000000000000a2"};

struct ToolRun {
    int exitCode = -1;
    QString out;
    QString err;
};

ToolRun RunTool(const QStringList& args, int timeoutMs = 300000) {
    QProcess tool;
    tool.start(QStringLiteral(KESTRIX_TOOL_PATH), args);
    ToolRun run;
    if (tool.waitForFinished(timeoutMs) && tool.exitStatus() == QProcess::NormalExit) run.exitCode = tool.exitCode();
    if (tool.state() != QProcess::NotRunning) {
        tool.kill();
        tool.waitForFinished();
    }
    run.out = QString::fromUtf8(tool.readAllStandardOutput());
    run.err = QString::fromUtf8(tool.readAllStandardError());
    return run;
}

// The .pat files in the folder as mount A shows them.
QStringList PatFiles(const QString& folder) {
    return QDir(folder).entryList({QStringLiteral("*.pat")}, QDir::Files, QDir::Name);
}

}  // namespace

TEST(LinkCut, AServiceCutOffInTheMiddleOfAClipLeavesNoFileThatNothingNames) {
    const QString netns = qEnvironmentVariable("KESTRIX_NETNS_B");
    if (netns.isEmpty() || !kestrix_test::SecondMountGiven())
        GTEST_SKIP() << "needs two machines on a network file system (scripts/network-storage.sh)";
    if (QStringLiteral(KESTRIX_TOOL_PATH).isEmpty()) GTEST_SKIP() << "needs the kestrix tool";
    kestrix_test::TempProject project;
    const QString db = QString::fromStdString(project.path());
    QString bin = QStringLiteral("{\"name\": \"reel.bin\", \"modified\": 1, \"mobs\": [");
    for (const char* clip : kClips)
        bin += QStringLiteral("%1{\"smpteid\": \"%2\", \"type\": 7, \"name\": \"clip\", \"modified\": 1}")
                   .arg(clip == kClips[0] ? "" : ", ", QLatin1String(clip));
    const QString binFile = project.writeFile(QStringLiteral("reel.json"), (bin + QStringLiteral("]}")).toUtf8());
    for (const QStringList& step : {QStringList{"init", db, "--shared"}, QStringList{"index", db, "--shared", binFile}}) {
        const ToolRun run = RunTool(step);
        ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    }

    // A client back from a cut may take a while to see new files.
    const QString onB = QString::fromStdString(kestrix_test::OnSecondMount(project.path()));
    const QDeadlineTimer seen(300000);
    while (!QFile::exists(onB) && !seen.hasExpired()) QThread::msleep(200);
    ASSERT_TRUE(QFile::exists(onB)) << "machine B never saw the project";

    // The service works on machine B; its engine's signals stay on local disk.
    QTemporaryDir local;
    ASSERT_TRUE(local.isValid());
    const QString written = local.filePath(QStringLiteral("written"));
    const QString go = local.filePath(QStringLiteral("go"));
    QProcess service;
    service.start(QStringLiteral(KESTRIX_TOOL_PATH),
                  {"work", onB, "--shared",
                   "--indexer", "cut-off/phonetic", "--lock-timeout", "240", "--verbose", "--", QCoreApplication::applicationFilePath(),
                   "--child", "write_pat_and_wait", "{pat}", written, go});
    ASSERT_TRUE(service.waitForStarted(30000));
    const QDeadlineTimer started(120000);
    while (!QFile::exists(written) && !started.hasExpired() && !service.waitForFinished(20)) {
    }
    if (!QFile::exists(written)) {
        service.kill();
        service.waitForFinished();
        FAIL() << "the service never ran its engine: " << service.readAllStandardError().toStdString();
    }

    // Cut off in the middle of the clip: the engine ends, and the service's
    // commit of its outcome meets a share it cannot reach, until the other
    // machine has taken the marker over.
    CutLink cut(netns);
    ASSERT_TRUE(cut.down());
    QFile(go).open(QIODevice::WriteOnly);
    // The link stays down until the server has given up on machine B (its
    // ping time-out, and a little more), and the other machine has written
    // meanwhile.
    const int pingTimeout = qEnvironmentVariableIntValue("KESTRIX_HARNESS_PING_TIMEOUT");
    const QDeadlineTimer cutFor((pingTimeout > 0 ? pingTimeout : 10) * 1000 + 5000);
    const QDeadlineTimer deadline(180000);
    bool tookOver = false;
    while ((!tookOver || !cutFor.hasExpired()) && !deadline.hasExpired()) {
        CKestrix other(project.path(), CKestrix::DotFileSystem);
        other.SetLockWaitTimeout(1000);
        const bool wrote = other.BeginTransaction() && other.SetPreference("link-cut", "taken over") && other.Commit();
        if (!wrote && other.InTransaction()) other.Rollback();
        tookOver = tookOver || wrote;
        if (wrote) QThread::msleep(500);
    }
    ASSERT_TRUE(tookOver) << "the other machine never got the marker";
    cut.Restore();
    ASSERT_TRUE(service.waitForFinished(600000)) << "the cut-off service hung";
    const QString out = QString::fromUtf8(service.readAllStandardOutput());
    const QString err = QString::fromUtf8(service.readAllStandardError());
    std::printf("the cut-off service ended with %d:\n%s%s", service.exitCode(), out.toUtf8().constData(),
                err.toUtf8().constData());

    // "completed" only for what the file holds as completed by that service.
    CKestrix checker(project.path(), CKestrix::DotFileSystem);
    EXPECT_EQ(Query(checker, QStringLiteral("PRAGMA integrity_check")), "ok");
    for (const char* clip : kClips) {
        const std::string byCutOff = Query(
            checker, QStringLiteral("SELECT count(*) FROM mobindexer e JOIN mob ON mob.id = e.mobid JOIN indexer i ON "
                                    "i.id = e.indexerid WHERE mob.smpteid = '%1' AND e.statusid = 4 AND i.name = "
                                    "'phonetic' AND i.hostid = (SELECT id FROM host WHERE name = 'cut-off')")
                         .arg(QLatin1String(clip)));
        EXPECT_EQ(out.contains(QStringLiteral("completed  %1").arg(QLatin1String(clip))), byCutOff == "1") << clip;
    }
    if (service.exitCode() != 0) {
        EXPECT_TRUE(err.startsWith(QLatin1String("kestrix: "))) << err.toStdString();
        EXPECT_TRUE(err.contains(QLatin1String(kClips[0])) || err.contains(QLatin1String(kClips[1])))
            << err.toStdString();
    }
    // Every file left is one that an entry names: a claim still running,
    // which the stale-claim rule gives up, or a completed outcome.
    const QString folder = project.dir() + QStringLiteral("/PhoneticData");
    const QString named = QString::fromStdString(
        Query(checker, QStringLiteral("SELECT group_concat(patfile, ' ') FROM mobindexer WHERE patfile <> ''")));
    for (const QString& file : PatFiles(folder))
        EXPECT_TRUE(named.split(QLatin1Char(' ')).contains(file)) << file.toStdString() << " is named by nothing";

    // Past the stale-claim time, anyone's clean-up gives the claim up and
    // another service does what is left, each clip once.
    Query(checker, QStringLiteral("UPDATE mobindexer SET starttime = strftime('%Y-%m-%d %H:%M:%f', 'now', "
                                  "'-901 seconds') WHERE statusid = 2"));
    const ToolRun cleanup = RunTool({"cleanup", db, "--shared"});
    EXPECT_EQ(cleanup.exitCode, 0) << cleanup.err.toStdString();
    const ToolRun rest = RunTool({"work", db, "--shared", "--indexer", "other/phonetic"});
    EXPECT_EQ(rest.exitCode, 0) << rest.err.toStdString();
    EXPECT_EQ(Query(checker, QStringLiteral("SELECT count(*) || ' ' || sum(statusid = 4) FROM mobindexer")), "2 2");
    const QStringList owned = QString::fromStdString(Query(
        checker, QStringLiteral("SELECT group_concat(patfile, ' ') FROM (SELECT patfile FROM mobindexer "
                                "WHERE statusid = 4 ORDER BY patfile)"))).split(QLatin1Char(' '));

    // A file that the cut-off service could not remove (its mount was gone)
    // is named by nothing now that its claim is: the sweep takes it once it
    // is old enough.
    for (const QString& file : PatFiles(folder)) {
        if (owned.contains(file)) continue;
        std::printf("left by the cut-off service: %s\n", file.toUtf8().constData());
        QFile left(folder + QLatin1Char('/') + file);
        ASSERT_TRUE(left.open(QIODevice::ReadWrite));
        ASSERT_TRUE(left.setFileTime(QDateTime::currentDateTimeUtc().addSecs(-2 * CKestrix::UnnamedPatFileAge()),
                                     QFileDevice::FileModificationTime));
    }
    const ToolRun sweep = RunTool({"cleanup", db, "--shared"});
    EXPECT_EQ(sweep.exitCode, 0) << sweep.err.toStdString();
    EXPECT_EQ(PatFiles(folder), owned) << sweep.out.toStdString();
}
