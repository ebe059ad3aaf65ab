// "kestrix check-storage": two runs of the tool on one folder. On local disk
// the verdict is "safe"; under scripts/network-storage.sh the second run
// works through the second mount, and the verdict must be the profile's:
// "not safe" on GlusterFS's defaults, "safe" on the coherent settings.
#include "tool_process.h"

#include <QDir>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <thread>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

using namespace kestrix_tool_test;

QStringList CheckFiles(const QString& dir) {
    return QDir(dir).entryList({QStringLiteral("kestrix-check-*")}, QDir::Files | QDir::Hidden);
}

// Holds an open-file-description lock on a file, as a live run holds its
// join file.
class HeldFile {
public:
    explicit HeldFile(const QString& path) : m_fd(open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT, 0644)) {
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        EXPECT_EQ(fcntl(m_fd, F_OFD_SETLK, &lock), 0);
    }
    ~HeldFile() { close(m_fd); }

private:
    int m_fd;
};

// Waits until both runs in dir have found each other and set up.
bool WaitForBothRuns(const QString& dir) {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 30000) {
        if (CheckFiles(dir).filter(QRegularExpression(QStringLiteral("\\.ready$"))).size() == 2) return true;
        QThread::msleep(10);
    }
    return false;
}

TEST(CheckStorageCommandTest, TwoRunsOnOneFolderAgreeOnTheVerdictAndLeaveNothingBehind) {
    kestrix_test::TempProject project;
    const QString dir = project.dir() + QStringLiteral("/share");
    ASSERT_TRUE(QDir().mkpath(dir));
    // What a run that was killed left: removed by the next runs.
    project.writeFile(QStringLiteral("share/kestrix-check-deadhost-1-0000abcd.join"), "");
    project.writeFile(QStringLiteral("share/kestrix-check-deadhost-1-0000abcd.ready"), "ok\n");
    const bool onDefaultNetworkProfile =
        kestrix_test::SecondMountGiven() && qEnvironmentVariable("KESTRIX_STORAGE_PROFILE") == QLatin1String("default");
    // GlusterFS's advice names its volume options; on the other storage the
    // verdict is what is checked.
    const bool onGluster = qEnvironmentVariable("KESTRIX_STORAGE_SHAPE").startsWith(QLatin1String("gluster"));
    QProcess first;
    QProcess second;
    StartTool(first, {QStringLiteral("check-storage"), dir});
    StartTool(second, {QStringLiteral("check-storage"), kestrix_test::OnSecondMount(dir)});
    const ToolResult a = FinishTool(first, 180000);
    const ToolResult b = FinishTool(second, 180000);
    std::printf("%s\n", a.out.toUtf8().constData());

    for (const ToolResult* run : {&a, &b}) {
        SCOPED_TRACE(run->out.toStdString() + run->err.toStdString());
        EXPECT_EQ(run->exitCode, onDefaultNetworkProfile ? 1 : 0);
        EXPECT_TRUE(run->out.contains(onDefaultNetworkProfile ? QStringLiteral("\nVerdict: not safe:")
                                                              : QStringLiteral("\nVerdict: safe:")));
        for (const char* check :
             {"a held marker is busy for the other machine | yes", "a second process's hold is busy for it too | yes",
              "the marker is free after SIGKILL of its holder | after"})
            EXPECT_TRUE(run->out.simplified().contains(QString::fromLatin1(check).simplified())) << check;
        if (onDefaultNetworkProfile && onGluster) {
            EXPECT_TRUE(run->out.contains(QStringLiteral("performance.quick-read off")));
        }
    }
    EXPECT_EQ(CheckFiles(dir), QStringList());
}

// Takes a client namespace's link down, and up again when it goes, also
// when the test fails.
class CutLink {
public:
    explicit CutLink(const QString& netns) : m_netns(netns) { m_down = Set("down"); }
    ~CutLink() { Restore(); }
    bool down() const { return m_down; }
    void Restore() {
        if (m_down) m_down = !Set("up");
    }

private:
    bool Set(const char* state) {
        return QProcess::execute(QStringLiteral("ip"),
                                 {QStringLiteral("-n"), m_netns, QStringLiteral("link"), QStringLiteral("set"),
                                  QStringLiteral("eth0"), QString::fromLatin1(state)}) == 0;
    }
    QString m_netns;
    bool m_down = false;
};

// The longer mode on two machines: the run that holds the marker asks for
// its machine to be cut off; the test takes that machine's link down, and
// the other run must measure when the lock came free (the harness's brick
// gives up on a silent client after about 10 s, MooseFS's master after one
// to two minutes: KESTRIX_HARNESS_PING_TIMEOUT says which).
TEST(CheckStorageCommandTest, TwoRunsMeasureHowLongACutOffHoldersLockOutlivesIt) {
    const QString netns[2] = {qEnvironmentVariable("KESTRIX_NETNS_A"), qEnvironmentVariable("KESTRIX_NETNS_B")};
    if (netns[0].isEmpty() || netns[1].isEmpty() || !kestrix_test::SecondMountGiven())
        GTEST_SKIP() << "needs two machines on a network file system (scripts/network-storage.sh)";
    kestrix_test::TempProject project;
    const QString dir = project.dir() + QStringLiteral("/share");
    ASSERT_TRUE(QDir().mkpath(dir));
    QProcess runs[2];
    const QStringList options{QStringLiteral("--cut-off"), QStringLiteral("--rounds"), QStringLiteral("2"),
                              QStringLiteral("--wait"), QStringLiteral("60")};
    StartTool(runs[0], QStringList{QStringLiteral("check-storage"), dir} + options);
    StartTool(runs[1], QStringList{QStringLiteral("check-storage"), kestrix_test::OnSecondMount(dir)} + options);
    QString err[2];
    int holder = -1;
    QElapsedTimer clock;
    clock.start();
    while (holder < 0 && clock.elapsed() < 180000) {
        for (int run = 0; run < 2; ++run) {
            runs[run].waitForReadyRead(50);
            err[run] += QString::fromUtf8(runs[run].readAllStandardError());
            if (err[run].contains(QStringLiteral("This machine holds the marker now"))) holder = run;
        }
        if (runs[0].state() == QProcess::NotRunning && runs[1].state() == QProcess::NotRunning) break;
    }
    ASSERT_GE(holder, 0) << err[0].toStdString() << err[1].toStdString();
    CutLink cut(netns[holder]);
    ASSERT_TRUE(cut.down());
    const int other = 1 - holder;
    const ToolResult measured = FinishTool(runs[other], 300000);
    cut.Restore();
    const ToolResult held = FinishTool(runs[holder], 300000);
    std::printf("%s\n", measured.out.toUtf8().constData());
    SCOPED_TRACE(measured.out.toStdString() + err[other].toStdString() + measured.err.toStdString());
    // Measured, whatever it is: MooseFS keeps a silent client's locks for
    // longer than the wait.
    EXPECT_TRUE(
        measured.out.simplified().contains(QStringLiteral("a cut-off holder's lock is free for the other machine | ")));
    EXPECT_NE(measured.exitCode, -1);
    EXPECT_NE(held.exitCode, -1) << "the holder's run must end once it is back";
}

TEST(CheckStorageCommandTest, BadInputIsRefusedWithASentence) {
    kestrix_test::TempProject project;
    const QString file = project.writeFile(QStringLiteral("plain-file"));
    const struct {
        QStringList args;
        int exitCode;
        const char* message;
    } cases[] = {
        {{}, 2, "Run \"kestrix check-storage --help\""},
        {{project.dir() + QStringLiteral("/missing")}, 2, "is not a folder"},
        {{file}, 2, "is not a folder"},
        {{project.dir(), QStringLiteral("--rounds"), QStringLiteral("1")}, 2, "rounds"},
        {{project.dir(), QStringLiteral("--rounds"), QStringLiteral("many")}, 2, "rounds"},
        {{project.dir(), QStringLiteral("--wait"), QStringLiteral("0")}, 2, "wait"},
        {{project.dir(), QStringLiteral("--wait"), QStringLiteral("1")}, 6, "No other check-storage run appeared"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        const ToolResult run = RunTool(QStringList{QStringLiteral("check-storage")} + c.args);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err.toStdString();
        EXPECT_TRUE(run.err.contains(QLatin1String(c.message))) << run.err.toStdString();
        EXPECT_TRUE(run.out.isEmpty()) << run.out.toStdString();
    }
    EXPECT_EQ(CheckFiles(project.dir()), QStringList());
}

TEST(CheckStorageCommandTest, AThirdLiveRunInTheFolderIsAnError) {
    kestrix_test::TempProject project;
    HeldFile one(project.dir() + QStringLiteral("/kestrix-check-hosta-10-00000001.join"));
    HeldFile two(project.dir() + QStringLiteral("/kestrix-check-hostb-20-00000002.join"));
    const ToolResult run = RunTool({QStringLiteral("check-storage"), project.dir(), QStringLiteral("--wait"), "5"});
    EXPECT_EQ(run.exitCode, 6);
    EXPECT_TRUE(run.err.contains(QStringLiteral("More than two checks run"))) << run.err.toStdString();
    EXPECT_EQ(CheckFiles(project.dir()).size(), 2) << "the live runs' files stay";
}

// A run on a machine whose locks this machine does not see: its join file
// is there, unlocked, and its count moves, as a live run's does.
class UnlockedRun {
public:
    UnlockedRun(const QString& dir, bool live) : m_dir(dir), m_live(live) {
        m_thread = std::thread([this] { Run(); });
    }
    ~UnlockedRun() {
        m_stop = true;
        m_thread.join();
    }
    QString JoinFile() const { return m_dir + QStringLiteral("/kestrix-check-otherhost-77-0000beef.join"); }

private:
    void Run() {
        QFile join(JoinFile());
        if (!join.open(QIODevice::WriteOnly)) return;
        for (int beat = 0; !m_stop; ++beat) {
            if (beat == 0 || m_live) {
                join.seek(0);
                join.write(QByteArray::number(beat).rightJustified(20, '0') + '\n');
                join.flush();
            }
            // Answers the run that found it, as the other run does.
            if (m_live && !CheckFiles(m_dir)
                               .filter(QRegularExpression(QStringLiteral("^kestrix-check-(?!otherhost).*\\.unlocked$")))
                               .isEmpty()) {
                QFile answer(m_dir + QStringLiteral("/kestrix-check-otherhost-77-0000beef.unlocked"));
                if (answer.open(QIODevice::WriteOnly)) answer.write("ok\n");
            }
            QThread::msleep(100);
        }
    }

    QString m_dir;
    bool m_live;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

TEST(CheckStorageCommandTest, ALiveOtherRunWhoseLockDoesNotShowHereIsNotSafeAndADeadOnesFilesAreRemoved) {
    {
        kestrix_test::TempProject project;
        UnlockedRun other(project.dir(), true);
        const ToolResult run =
            RunTool({QStringLiteral("check-storage"), project.dir(), QStringLiteral("--wait"), "60"});
        EXPECT_EQ(run.exitCode, 1) << run.err.toStdString();
        EXPECT_TRUE(run.out.contains(QStringLiteral("NO: locks do not reach across these machines")))
            << run.out.toStdString();
        EXPECT_TRUE(run.out.contains(QStringLiteral("\nVerdict: not safe:"))) << run.out.toStdString();
        EXPECT_TRUE(run.out.contains(QStringLiteral("otherhost (pid 77)"))) << run.out.toStdString();
        // The other run's files are its own to remove.
        EXPECT_TRUE(QFile::exists(other.JoinFile()));
        EXPECT_EQ(CheckFiles(project.dir()).filter(QStringLiteral("otherhost")), CheckFiles(project.dir()));
    }
    {
        kestrix_test::TempProject project;
        UnlockedRun dead(project.dir(), false);
        const ToolResult run =
            RunTool({QStringLiteral("check-storage"), project.dir(), QStringLiteral("--wait"), "35"});
        EXPECT_EQ(run.exitCode, 6);
        EXPECT_TRUE(run.err.contains(QStringLiteral("No other check-storage run appeared"))) << run.err.toStdString();
        EXPECT_FALSE(QFile::exists(dead.JoinFile())) << "a dead run's file is removed";
    }
}

TEST(CheckStorageCommandTest, TheOtherRunDyingEndsTheCheckWithAnErrorNotAHang) {
    kestrix_test::TempProject project;
    QProcess survivor;
    QProcess victim;
    StartTool(survivor, {QStringLiteral("check-storage"), project.dir(), QStringLiteral("--rounds"), "100000"});
    StartTool(victim, {QStringLiteral("check-storage"), project.dir(), QStringLiteral("--rounds"), "100000"});
    ASSERT_TRUE(WaitForBothRuns(project.dir()));
    QThread::msleep(300);
    victim.kill();
    victim.waitForFinished();
    const ToolResult run = FinishTool(survivor, 60000);
    EXPECT_EQ(run.exitCode, 6);
    EXPECT_TRUE(run.err.contains(QStringLiteral("ended before step"))) << run.err.toStdString();
}

TEST(CheckStorageCommandTest, ASignalStopsAWaitingRunAndItRemovesItsFiles) {
    kestrix_test::TempProject project;
    QProcess waiting;
    StartTool(waiting, {QStringLiteral("check-storage"), project.dir()});
    QElapsedTimer clock;
    clock.start();
    while (CheckFiles(project.dir()).isEmpty() && clock.elapsed() < 30000) QThread::msleep(10);
    ASSERT_FALSE(CheckFiles(project.dir()).isEmpty());
    kill(pid_t(waiting.processId()), SIGTERM);
    const ToolResult run = FinishTool(waiting, 30000);
    EXPECT_EQ(run.exitCode, 143);
    EXPECT_TRUE(run.err.contains(QStringLiteral("Stopped by SIGTERM"))) << run.err.toStdString();
    EXPECT_EQ(CheckFiles(project.dir()), QStringList());
}

}  // namespace
