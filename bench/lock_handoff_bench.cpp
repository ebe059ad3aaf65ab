// Lock hand-off between processes: 2 and 8 writers commit small exclusive
// transactions to one file for a fixed time, each waiting with a busy handler
// paced by GetDefaultTimeoutDelay. Reports commits per second in total and
// the slowest writer's share; on the change-marker layer, beside SQLite's own
// file layer as the baseline.
#include "bench_cases.h"
#include "support.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QProcess>
#include <QStringList>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace bench {
namespace {

constexpr int kWindowMs = 1500;
constexpr int kStartDelayMs = 700;  // lets every writer open before the window

// Sleeps for the default delay of each attempt; gives up after a minute or so,
// so that a stuck lock ends the run instead of hanging it.
class PacedHandler : public CKestrix::BusyHandler {
public:
    bool OnBusy(int count) override {
        if (count > 600) return false;
        QThread::msleep(CKestrix::GetDefaultTimeoutDelay(count));
        return true;
    }
};

struct WriterResult {
    long commits = 0;
    long failures = 0;
};

std::vector<WriterResult> RunWriters(const std::string& path, CKestrix::FileSystem fileSystem, int writers) {
    const qint64 start = QDateTime::currentMSecsSinceEpoch() + kStartDelayMs;
    std::vector<std::unique_ptr<QProcess>> processes;
    for (int i = 0; i < writers; ++i) {
        auto process = std::make_unique<QProcess>();
        process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process->start(QCoreApplication::applicationFilePath(),
                       {QStringLiteral("--lock-writer"), QString::fromStdString(path),
                        QString::number(static_cast<int>(fileSystem)), QString::number(i), QString::number(start),
                        QString::number(kWindowMs)});
        if (!process->waitForStarted(10000)) throw std::runtime_error("a writer process did not start");
        processes.push_back(std::move(process));
    }
    std::vector<WriterResult> results;
    for (auto& process : processes) {
        if (!process->waitForFinished(kStartDelayMs + kWindowMs + 120000) || process->exitCode() != 0)
            throw std::runtime_error("a writer process failed");
        WriterResult result;
        if (std::sscanf(process->readAllStandardOutput().constData(), "%ld %ld", &result.commits, &result.failures) != 2)
            throw std::runtime_error("a writer process reported nothing");
        results.push_back(result);
    }
    return results;
}

void LockHandOff(benchmark::State& state, CKestrix::FileSystem fileSystem) {
    const int writers = static_cast<int>(state.range(0));
    const std::string path = ScratchPath("handoff.db");
    CopyDatabase(SchemaTemplate(fileSystem), path);
    long commits = 0;
    long failures = 0;
    double slowestShare = 1.0;
    std::string perWriter;
    for (auto _ : state) {
        const std::vector<WriterResult> results = RunWriters(path, fileSystem, writers);
        long total = 0;
        long slowest = results.front().commits;
        for (const WriterResult& result : results) {
            total += result.commits;
            failures += result.failures;
            slowest = std::min(slowest, result.commits);
            perWriter += (perWriter.empty() ? "" : ", ") + std::to_string(result.commits);
        }
        commits += total;
        if (total > 0) slowestShare = std::min(slowestShare, static_cast<double>(slowest) / static_cast<double>(total));
        state.SetIterationTime(kWindowMs / 1000.0);
    }
    const double seconds = static_cast<double>(state.iterations()) * kWindowMs / 1000.0;
    state.counters["commits/s"] = static_cast<double>(commits) / seconds;
    state.counters["slowest_share"] = slowestShare;
    state.counters["fair_share"] = 1.0 / writers;
    state.counters["failed"] = static_cast<double>(failures);
    AddNote("Lock hand-off: commits of each writer in the window",
            std::string(fileSystem == CKestrix::DotFileSystem ? "change-marker layer" : "default layer") + ", " +
                std::to_string(writers) + " writers: " + perWriter);
}

}  // namespace

int RunLockWriter(int argc, char** argv) {
    if (argc < 7) return 2;
    try {
        const auto fileSystem = static_cast<CKestrix::FileSystem>(std::atoi(argv[3]));
        const std::string key = std::string("bench.writer.") + argv[4];
        const qint64 start = std::atoll(argv[5]);
        const qint64 end = start + std::atoll(argv[6]);
        CKestrix kestrix(argv[2], fileSystem);
        PacedHandler handler;
        Check(kestrix, kestrix.SetBusyHandler(&handler), "SetBusyHandler");
        Check(kestrix, kestrix.InitializeSchema(), "InitializeSchema");
        const qint64 wait = start - QDateTime::currentMSecsSinceEpoch();
        if (wait > 0) QThread::msleep(static_cast<unsigned long>(wait));
        WriterResult result;
        while (QDateTime::currentMSecsSinceEpoch() < end) {
            if (!kestrix.BeginExclusiveTransaction()) {
                ++result.failures;
                continue;
            }
            const bool written = kestrix.SetPreference(key, std::to_string(result.commits));
            if (written && kestrix.Commit()) {
                ++result.commits;
                continue;
            }
            ++result.failures;
            if (kestrix.InTransaction()) kestrix.Rollback();
        }
        std::printf("%ld %ld\n", result.commits, result.failures);
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "lock writer: %s\n", error.what());
        return 1;
    }
}

void RegisterLockHandOffBenchmarks() {
    for (const auto fileSystem : {CKestrix::DotFileSystem, CKestrix::DefaultFileSystem}) {
        const char* name = fileSystem == CKestrix::DotFileSystem ? "LockHandOff/ChangeMarker" : "LockHandOff/Default";
        benchmark::RegisterBenchmark(name,
                                     [fileSystem](benchmark::State& state) {
                                         Guard(state, [&] { LockHandOff(state, fileSystem); });
                                     })
            ->Arg(2)
            ->Arg(8)
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
}

}  // namespace bench
