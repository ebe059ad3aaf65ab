// A writer on one machine of a network file system is cut off from the
// server while it holds the change marker. Once the server gives up on it,
// the other machine takes the marker and commits; the cut-off writer's next
// write must fail, whether its link is still down or back, and leave nothing
// of its transaction. Runs only under scripts/network-storage.sh, which
// names the second machine's network namespace in KESTRIX_NETNS_B.
#include "support/child.h"
#include "support/fixtures.h"

#include <kestrix/kestrix.h>

#include <QDeadlineTimer>
#include <QProcess>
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
