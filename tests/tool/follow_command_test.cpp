// "kestrix work --follow": the index service that stays when the queue is
// empty and takes the clips that another process indexes meanwhile, on
// default and shared storage (the indexing process on the second mount when
// one is given). The programs it runs are the children that
// work_command_test.cpp registers in this test program.
#include "tool_process.h"

#include <QElapsedTimer>
#include <QDateTime>
#include <QFileInfo>
#include <QMap>
#include <QThread>

#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using namespace kestrix_tool_test;

// A following service on a project of its own, with its output collected as
// it comes.
class FollowTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        ASSERT_EQ(RunTool(QStringList{"init", db()} + storage()).exitCode, 0);
    }
    void TearDown() override {
        if (service.state() != QProcess::NotRunning) {
            service.kill();
            service.waitForFinished();
        }
    }
    QString db() const { return QString::fromStdString(dir.path()); }
    QStringList storage() const { return GetParam() ? QStringList{QStringLiteral("--shared")} : QStringList(); }
    // Indexes a bin of count master clips, from another process (through the
    // second mount when there is one).
    void indexBin(const QString& name, int count) {
        const QString file =
            dir.writeFile(name + ".json", kestrix_cli::WriteBinDescription(MasterClipBin(name, name, count)));
        const ToolResult run = RunTool(QStringList{"index", kestrix_test::OnSecondMount(db()), file} + storage());
        ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    }
    void startService(const QStringList& options) {
        StartTool(service, QStringList{"work", db(), "--indexer", "h/follow", "--follow"} + storage() + options);
        ASSERT_EQ(service.state(), QProcess::Running);
    }
    // Reads the service's stdout until it holds text count times (30 s at most).
    bool waitForOutput(const QString& text, int count = 1) {
        QElapsedTimer clock;
        clock.start();
        while (out.count(text) < count && clock.elapsed() < 30000 && service.state() == QProcess::Running) {
            service.waitForReadyRead(100);
            out += QString::fromUtf8(service.readAllStandardOutput());
        }
        return out.count(text) >= count;
    }
    ToolResult stop(int signalNumber) {
        ::kill(static_cast<pid_t>(service.processId()), signalNumber);
        ToolResult result = FinishTool(service);
        result.out = out + result.out;
        return result;
    }
    std::string raw(const std::string& sql) const { return kestrix_test::RawQuery(dir.path(), sql); }

    kestrix_test::TempProject dir;
    QProcess service;
    QString out;
};

const QString kWaiting = QStringLiteral("waiting for new master clips");

TEST_P(FollowTest, TakesTheClipsThatAnotherProcessIndexesWhileItWaits) {
    startService({"--poll", "0.2"});
    ASSERT_TRUE(waitForOutput(kWaiting)) << out.toStdString();
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        indexBin(QStringLiteral("R%1").arg(round), 2);
        // Each bin's clips are taken, then the service waits again.
        ASSERT_TRUE(waitForOutput(kWaiting, round + 1)) << out.toStdString();
        EXPECT_EQ(raw("SELECT count(*) FROM mobindexer WHERE statusid = 4"), std::to_string(2 * round));
    }
    const ToolResult stopped = stop(SIGTERM);
    EXPECT_EQ(stopped.exitCode, 143) << stopped.err.toStdString();
    EXPECT_TRUE(stopped.out.contains("h/follow: 6 master clips completed, 0 failed, stopped early."))
        << stopped.out.toStdString();
    EXPECT_TRUE(stopped.err.contains("Stopped by SIGTERM; no clip was open.")) << stopped.err.toStdString();
    EXPECT_EQ(raw("SELECT count(*) FROM mob WHERE mobindexerid IS NULL"), "0");
}

// Idle services only look: neither the change counter nor the change marker
// moves, so that two services on one file never wake each other.
TEST_P(FollowTest, IdleServicesWriteNothingAndDoNotWakeEachOther) {
    indexBin(QStringLiteral("A"), 1);
    startService({"--poll", "0.05"});
    QProcess second;
    StartTool(second, QStringList{"work", kestrix_test::OnSecondMount(db()), "--indexer", "h2/follow", "--follow",
                                  "--poll", "0.05"} +
                          storage());
    ASSERT_TRUE(waitForOutput(kWaiting, 1)) << out.toStdString();
    QString secondOut;
    QElapsedTimer clock;
    clock.start();
    while (!secondOut.contains(kWaiting) && clock.elapsed() < 30000) {
        second.waitForReadyRead(100);
        secondOut += QString::fromUtf8(second.readAllStandardOutput());
    }
    ASSERT_TRUE(secondOut.contains(kWaiting));
    QFile file(db());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray counter = file.read(28).mid(24);
    file.close();
    const QFileInfo marker(db() + ".dbsync");
    const QDateTime stamped = marker.lastModified();
    QThread::msleep(1500);  // some thirty looks each

    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.read(28).mid(24).toHex(), counter.toHex());
    EXPECT_EQ(QFileInfo(db() + ".dbsync").lastModified(), stamped);
    EXPECT_EQ(out.count(kWaiting) + secondOut.count(kWaiting), 2) << out.toStdString() << secondOut.toStdString();
    ::kill(static_cast<pid_t>(second.processId()), SIGINT);
    EXPECT_EQ(FinishTool(second).exitCode, 130);
    EXPECT_EQ(stop(SIGINT).exitCode, 130);
}

TEST_P(FollowTest, AStopWhileAClipIsOpenRecordsItAbortedAndMaxEndsTheService) {
    indexBin(QStringLiteral("H"), 1);
    const QString pidFile = dir.dir() + "/hang.pid";
    startService(QStringList{"--"} + ChildProgram(QStringLiteral("hang"), {pidFile}));
    QElapsedTimer clock;
    clock.start();
    while (!QFile::exists(pidFile) && clock.elapsed() < 30000) QThread::msleep(20);
    ASSERT_TRUE(QFile::exists(pidFile));
    QThread::msleep(50);
    const ToolResult stopped = stop(SIGINT);
    EXPECT_EQ(stopped.exitCode, 130) << stopped.err.toStdString();
    EXPECT_TRUE(stopped.err.contains("was recorded as aborted.")) << stopped.err.toStdString();
    EXPECT_EQ(raw("SELECT statusid FROM mobindexer"), "5");

    // --max counts over every round, and ends the service without a signal.
    out.clear();
    indexBin(QStringLiteral("M"), 2);
    startService({"--max", "3", "--poll", "0.2"});
    ASSERT_TRUE(waitForOutput(kWaiting)) << out.toStdString();
    indexBin(QStringLiteral("N"), 2);
    const ToolResult done = FinishTool(service);
    EXPECT_EQ(done.exitCode, 0) << done.err.toStdString();
    EXPECT_TRUE((out + done.out).contains("h/follow: 3 master clips completed, 0 failed.")) << (out + done.out).toStdString();
    EXPECT_EQ(raw("SELECT count(*) FROM mobindexer WHERE statusid = 4"), "3");
}

// A service whose file is replaced or removed under it would go on working
// on the old file unseen: it stops and says so.
TEST_P(FollowTest, StopsWhenTheDatabaseFileIsReplacedOrRemoved) {
    for (const bool replace : {true, false}) {
        SCOPED_TRACE(replace ? "replaced" : "removed");
        out.clear();
        startService({"--poll", "0.05"});
        ASSERT_TRUE(waitForOutput(kWaiting)) << out.toStdString();
        const QString copy = db() + ".copy";
        ASSERT_TRUE(QFile::copy(db(), copy));
        if (replace) {
            ASSERT_EQ(std::rename(copy.toUtf8().constData(), db().toUtf8().constData()), 0);
        } else {
            ASSERT_TRUE(QFile::remove(db()));
        }
        // Without a marker the new file, or the missing one, moves the stamp;
        // on shared storage the next writer's stamp on the marker does (made
        // here by hand).
        if (GetParam()) {
            QFile marker(db() + ".dbsync");
            ASSERT_TRUE(marker.open(QIODevice::ReadWrite));
            marker.setFileTime(QDateTime::currentDateTime().addSecs(5), QFileDevice::FileModificationTime);
        }
        const ToolResult ended = FinishTool(service);
        EXPECT_EQ(ended.exitCode, 6) << ended.err.toStdString();
        EXPECT_TRUE(ended.err.contains(replace ? "was replaced by another file; start the service again"
                                               : "is gone"))
            << ended.err.toStdString();
        if (!replace) {
            ASSERT_TRUE(QFile::rename(copy, db()));
        }
    }
}

TEST_P(FollowTest, RefusesABadPollInterval) {
    for (const QStringList& options : {QStringList{"--poll", "0"}, QStringList{"--poll", "abc"},
                                       QStringList{"--poll", "nan"}, QStringList{"--poll", "99999"}}) {
        const ToolResult run = RunTool(QStringList{"work", db(), "--indexer", "h/w", "--follow"} + options);
        EXPECT_EQ(run.exitCode, 2) << options.join(' ').toStdString();
        EXPECT_TRUE(run.err.contains("--poll needs a number of seconds from 0.01 to 3600")) << run.err.toStdString();
    }
    const ToolResult alone = RunTool({"work", db(), "--indexer", "h/w", "--poll", "1"});
    EXPECT_EQ(alone.exitCode, 2);
    EXPECT_TRUE(alone.err.contains("--poll goes with --follow.")) << alone.err.toStdString();
    EXPECT_EQ(raw("SELECT count(*) FROM host"), "0");
}

// The service as the systemd unit in examples/ starts it: its command line,
// with the project, the host, the tool and the engine put in, follows a
// project that another process indexes, and the unit's stop signal ends it
// with an exit code that the unit counts as success.
TEST_P(FollowTest, RunsAsTheExampleSystemdUnitStartsAndStopsIt) {
    QFile unit(QStringLiteral(KESTRIX_SOURCE_DIR "/examples/systemd/kestrix-index@.service"));
    ASSERT_TRUE(unit.open(QIODevice::ReadOnly | QIODevice::Text));
    QMap<QString, QString> settings;
    for (const QString& line : QString::fromUtf8(unit.readAll()).split('\n')) {
        const qsizetype equals = line.indexOf('=');
        if (!line.startsWith('#') && equals > 0) settings[line.left(equals)] = line.mid(equals + 1);
    }
    QStringList command = settings.value("ExecStart").split(' ', Qt::SkipEmptyParts);
    ASSERT_GE(command.size(), 3);
    ASSERT_EQ(command.at(1), "work");
    command.removeFirst();  // the tool's installed path
    command.replaceInStrings("${KESTRIX_DB}", db()).replaceInStrings("%H", "testhost").replaceInStrings("%i", "phonetic");
    if (!GetParam()) command.removeAll("--shared");
    ASSERT_TRUE(command.contains("--shared") == GetParam());
    const qsizetype separator = command.indexOf("--");
    ASSERT_GT(separator, 0);
    command = command.mid(0, separator + 1) + ChildProgram(QStringLiteral("write_pat"), {"{pat}"});
    ASSERT_EQ(settings.value("KillSignal"), "SIGTERM");

    // Type=notify: the unit counts as started once READY=1 comes to the
    // socket that the service manager names, here one of this test's.
    ASSERT_EQ(settings.value("Type"), "notify");
    const QByteArray socketPath = QFile::encodeName(dir.dir() + "/notify");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(static_cast<size_t>(socketPath.size()), sizeof address.sun_path);
    std::memcpy(address.sun_path, socketPath.constData(), static_cast<size_t>(socketPath.size()));
    const int manager = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(manager, 0);
    const struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{manager};
    ASSERT_EQ(::bind(manager, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("NOTIFY_SOCKET", QString::fromUtf8(socketPath));
    service.setProcessEnvironment(environment);

    StartTool(service, command);
    pollfd ready{manager, POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 30000), 1) << "no word from the service";
    char message[512] = {};
    ASSERT_GT(::recv(manager, message, sizeof message - 1, 0), 0);
    EXPECT_TRUE(QByteArray(message).split('\n').contains("READY=1")) << message;
    ASSERT_TRUE(waitForOutput(kWaiting)) << out.toStdString();
    indexBin(QStringLiteral("U"), 3);
    ASSERT_TRUE(waitForOutput(kWaiting, 2)) << out.toStdString();
    const ToolResult stopped = stop(SIGTERM);
    EXPECT_TRUE(settings.value("SuccessExitStatus").split(' ').contains(QString::number(stopped.exitCode)))
        << stopped.exitCode << " " << stopped.err.toStdString();
    EXPECT_EQ(raw("SELECT count(*) FROM mobindexer WHERE statusid = 4"), "3");
    EXPECT_TRUE(stopped.out.contains("testhost/phonetic: 3 master clips completed")) << stopped.out.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Storage, FollowTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Shared" : "Default"; });

}  // namespace
