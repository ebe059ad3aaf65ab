// A machine is cut off from the share while it holds a shared database in a
// transaction. Once the share's time-out has passed, the other machine gets
// the lock and commits; when the first comes back, its next write must fail,
// so that it cannot write beside (or over) what the other committed.
// Needs two machines: runs under scripts/network-storage.sh, which gives
// KESTRIX_NETNS_A, the namespace of mount A's client, whose link it cuts.
#include "reliability/workload.h"
#include "support/child.h"
#include "support/fixtures.h"

#include <kestrix/kestrix.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QThread>

#include <gtest/gtest.h>

#include <cstdio>
#include <iostream>
#include <string>

using kestrix_test::Query;

namespace {

void Say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

std::string Outcome(CKestrix& db, bool ok) {
    if (ok) return "ok";
    std::string text;
    const long error = db.GetLastError(&text);
    return "failed " + std::to_string(error) + " " + text;
}

// Holds the database in an exclusive transaction with a pass written, says
// "holding", and on a line from its parent writes another pass and commits,
// saying how each went.
KESTRIX_CHILD(fencing_holder) {
    CKestrix db(args.value(0).toStdString(), CKestrix::DotFileSystem);
    if (!db.SetIndexer("fencehost/holder") || !db.BeginExclusiveTransaction()) return 2;
    if (kestrix_test::RunPass(db, kestrix_test::MakePass("holder/before", CKestrix::Bin, 1, 2))) return 3;
    Say("holding");
    std::string line;
    std::getline(std::cin, line);
    const std::optional<kestrix_test::CallFailure> failure =
        kestrix_test::RunPass(db, kestrix_test::MakePass("holder/after", CKestrix::Bin, 1, 2));
    Say("write " + (failure ? "failed " + kestrix_test::Describe(*failure) : std::string("ok")));
    Say("commit " + Outcome(db, db.Commit()));
    return 0;
}

bool SetLink(const QString& netns, bool up) {
    return QProcess::execute(QStringLiteral("ip"),
                             {QStringLiteral("-n"), netns, QStringLiteral("link"), QStringLiteral("set"),
                              QStringLiteral("eth0"), up ? QStringLiteral("up") : QStringLiteral("down")}) == 0;
}

// The link of mount A's client is down while it lives.
class CutLink {
public:
    explicit CutLink(const QString& netns) : m_netns(netns), m_cut(SetLink(netns, false)) {}
    ~CutLink() { Restore(); }
    bool cut() const { return m_cut; }
    void Restore() {
        if (m_cut) {
            EXPECT_TRUE(SetLink(m_netns, true)) << "cannot bring the link of " << m_netns.toStdString() << " up";
        }
        m_cut = false;
    }

private:
    QString m_netns;
    bool m_cut;
};

// Waits until a new file can be made through the mount: the client is
// connected again.
bool WaitUntilWritable(const QString& dir, int seconds) {
    QElapsedTimer clock;
    clock.start();
    for (int n = 0; clock.elapsed() < seconds * 1000LL; ++n) {
        QFile probe(QDir(dir).filePath(QStringLiteral("reconnected-%1").arg(n)));
        if (probe.open(QIODevice::WriteOnly) && probe.write("x") == 1 && probe.flush()) {
            probe.close();
            probe.remove();
            return true;
        }
        QThread::msleep(500);
    }
    return false;
}

}  // namespace

TEST(Fencing, AHolderCutOffFromTheShareCannotWriteOnceItIsBack) {
    const QString netns = qEnvironmentVariable("KESTRIX_NETNS_A");
    if (netns.isEmpty() || !kestrix_test::SecondMountGiven())
        GTEST_SKIP() << "needs two machines on a network file system: run under scripts/network-storage.sh";
    const int pingTimeout = kestrix_test::EnvironmentNumber("KESTRIX_HARNESS_PING_TIMEOUT", 10);
    const struct {
        const char* name;
        bool otherStillHolds;  // the other machine holds the lock when the first comes back
    } cases[] = {{"the other machine still holds the lock", true},
                 {"the other machine has committed and let go", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kestrix_test::TempProject project;
        const std::string path = project.path();
        {
            CKestrix setup(path, CKestrix::DotFileSystem);
            ASSERT_TRUE(setup.InitializeSchema());
        }
        QProcess holder;
        kestrix_test::StartChild(holder, QStringLiteral("fencing_holder"), {QString::fromStdString(path)});
        QByteArray said;
        while (!said.contains("holding\n") && holder.state() == QProcess::Running && holder.waitForReadyRead(30000))
            said += holder.readAllStandardOutput();
        ASSERT_TRUE(said.contains("holding\n")) << "the holder did not take the database: " << said.toStdString();

        {
            // Connected, the holder keeps the other machine out.
            CKestrix other(kestrix_test::OnSecondMount(path), CKestrix::DotFileSystem);
            kestrix_test::PacedBusyHandler brief(500);
            other.SetBusyHandler(&brief);
            EXPECT_FALSE(other.BeginExclusiveTransaction()) << "the other machine got the lock beside the holder";
            EXPECT_EQ(other.GetLastError(nullptr), 5) << Outcome(other, false);
        }

        QElapsedTimer clock;
        clock.start();
        CutLink link(netns);
        ASSERT_TRUE(link.cut()) << "cannot take the link of " << netns.toStdString() << " down";
        // The other machine gets the lock once the share has given up on the
        // first (its ping time-out), and commits.
        CKestrix other(kestrix_test::OnSecondMount(path), CKestrix::DotFileSystem);
        kestrix_test::PacedBusyHandler patient(1000L * (pingTimeout * 6 + 60));
        other.SetBusyHandler(&patient);
        ASSERT_TRUE(other.SetIndexer("fencehost/other"));
        ASSERT_TRUE(other.BeginExclusiveTransaction()) << Outcome(other, false);
        std::printf("the other machine got the lock %lld ms after the link went down\n", clock.elapsed());
        ASSERT_FALSE(kestrix_test::RunPass(other, kestrix_test::MakePass("other/during", CKestrix::Bin, 1, 2)));
        if (!c.otherStillHolds) {
            ASSERT_TRUE(other.Commit()) << Outcome(other, false);
        }

        link.Restore();
        ASSERT_TRUE(WaitUntilWritable(project.dir(), pingTimeout * 6 + 60)) << "mount A did not come back";
        std::printf("mount A was back %lld ms after the link went down\n", clock.elapsed());
        holder.write("go\n");
        ASSERT_TRUE(holder.waitForFinished(120000));
        said += holder.readAllStandardOutput();
        std::printf("the holder, back on the share: %s", said.mid(said.indexOf("write ")).constData());
        EXPECT_TRUE(said.contains("\nwrite failed ") || said.contains("\ncommit failed "))
            << "the cut-off holder wrote and committed as if it still held the lock:\n"
            << said.toStdString();
        EXPECT_FALSE(said.contains("\ncommit ok")) << said.toStdString();
        if (c.otherStillHolds) {
            EXPECT_TRUE(other.Commit()) << Outcome(other, false);
        }

        EXPECT_EQ(Query(other, QStringLiteral("PRAGMA integrity_check")), "ok");
        EXPECT_EQ(Query(other, QStringLiteral("SELECT count(*) FROM pragma_foreign_key_check")), "0");
        EXPECT_EQ(Query(other, QStringLiteral("SELECT group_concat(name) FROM (SELECT name FROM bin ORDER BY name)")),
                  "other/during");
        CKestrix throughA(path, CKestrix::DotFileSystem);
        EXPECT_EQ(
            Query(throughA, QStringLiteral("SELECT group_concat(name) FROM (SELECT name FROM bin ORDER BY name)")),
            "other/during");
    }
}
