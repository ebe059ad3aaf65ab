// Where the stop signals are blocked: in every thread of the tool, which reads
// them from a signalfd, and in none of the programs it starts, which inherit
// the mask across exec and would otherwise never stop.
#include "support/child.h"
#include "tool_process.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include <gtest/gtest.h>

#include <csignal>

namespace {

using namespace kestrix_tool_test;

// The blocked signals of /proc/PID[/task/TID]/status, as a mask.
unsigned long long BlockedSignals(const QString& statusFile) {
    QFile file(statusFile);
    if (!file.open(QIODevice::ReadOnly)) return 0;
    for (const QByteArray& line : file.readAll().split('\n'))
        if (line.startsWith("SigBlk:")) return line.mid(7).trimmed().toULongLong(nullptr, 16);
    return 0;
}

unsigned long long StopMask() {
    unsigned long long mask = 0;
    for (const int signalNumber : {SIGHUP, SIGINT, SIGPIPE, SIGQUIT, SIGTERM}) mask |= 1ULL << (signalNumber - 1);
    return mask;
}

// blocked_signals FILE PAT: an engine that writes its own blocked signals.
KESTRIX_CHILD(blocked_signals) {
    QFile out(args.value(0));
    if (!out.open(QIODevice::WriteOnly)) return 100;
    out.write(QByteArray::number(BlockedSignals(QStringLiteral("/proc/self/status")), 16));
    QFile pat(args.value(1));
    return pat.open(QIODevice::WriteOnly) && pat.write("pat\n") == 4 ? 0 : 100;
}

TEST(StopSignalTest, TheEngineStartsWithTheSignalsUnblocked) {
    ToolProject project;
    ASSERT_EQ(RunTool({"index", project.db(), project.writeBin("a.json", MasterClipBin("a.bin", "M", 1))}).exitCode, 0);
    const QString maskFile = project.dir() + "/mask";
    const ToolResult run = RunTool(QStringList{"work", project.db(), "--indexer", "h/w", "--"} +
                                   ChildProgram("blocked_signals", {maskFile, "{pat}"}));
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    QFile file(maskFile);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const unsigned long long blocked = file.readAll().toULongLong(nullptr, 16);
    EXPECT_EQ(blocked & StopMask(), 0u) << std::hex << blocked;
}

// serve runs threads of its own: each has the signals blocked, or one of them
// would take a signal the default way, past the clean stop.
TEST(StopSignalTest, EveryThreadOfTheToolHasThemBlocked) {
    ToolProject project;
    QProcess server;
    StartTool(server, {"serve", project.db(), "--listen", "127.0.0.1:0"});
    ASSERT_TRUE(server.waitForReadyRead(30000)) << server.readAllStandardError().toStdString();
    const QString tasks = QStringLiteral("/proc/%1/task").arg(server.processId());
    const QStringList threads = QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    EXPECT_FALSE(threads.isEmpty());
    for (const QString& thread : threads) {
        const unsigned long long blocked = BlockedSignals(tasks + "/" + thread + "/status");
        EXPECT_EQ(blocked & StopMask(), StopMask()) << "thread " << thread.toStdString() << ": " << std::hex << blocked;
    }
    ::kill(static_cast<pid_t>(server.processId()), SIGTERM);
    const ToolResult stopped = FinishTool(server, 30000);
    EXPECT_EQ(stopped.exitCode, 143) << stopped.err.toStdString();
    EXPECT_TRUE(stopped.out.contains("stopped by SIGTERM")) << stopped.out.toStdString();
}

}  // namespace
