// Lock hand-off between processes: 2 and 8 writers commit small exclusive
// transactions to one file for a fixed time, each waiting with a busy handler
// paced by GetDefaultTimeoutDelay. Reports commits per second in total and
// the slowest writer's share; on the change-marker layer, beside SQLite's own
// file layer as the baseline, and beside a handler that does not back off.
#include "bench_cases.h"
#include "support.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QProcess>
#include <QStringList>
#include <QThread>

#include <algorithm>
#include <iterator>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace bench {
namespace {

constexpr int kWindowMs = 1500;
constexpr int kStartDelayMs = 700;  // lets every writer open before the window

// Sleeps for the default delay of each attempt (or, for comparison, always
// 1 ms); gives up after a minute or so, so that a stuck lock ends the run
// instead of hanging it.
class PacedHandler : public CKestrix::BusyHandler {
public:
    explicit PacedHandler(bool fixedDelay) : m_fixedDelay(fixedDelay) {}
    bool OnBusy(int count) override {
        if (count > (m_fixedDelay ? 60000 : 600)) return false;
        QThread::msleep(m_fixedDelay ? 1 : CKestrix::GetDefaultTimeoutDelay(count));
        return true;
    }

private:
    bool m_fixedDelay;
};

struct HandOffCase {
    const char* label;
    CKestrix::FileSystem fileSystem;
    bool fixedDelay;
};

struct WriterResult {
    long commits = 0;
    long failures = 0;
};

std::vector<WriterResult> RunWriters(const std::string& path, const HandOffCase& handOff, int writers) {
    const qint64 start = QDateTime::currentMSecsSinceEpoch() + kStartDelayMs;
    std::vector<std::unique_ptr<QProcess>> processes;
    for (int i = 0; i < writers; ++i) {
        auto process = std::make_unique<QProcess>();
        process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process->start(
            QCoreApplication::applicationFilePath(),
            {QStringLiteral("--lock-writer"), QString::fromStdString(path),
             QString::number(static_cast<int>(handOff.fileSystem)), QString::number(i), QString::number(start),
             QString::number(kWindowMs), QString::number(handOff.fixedDelay ? 1 : 0)});
        if (!process->waitForStarted(10000)) throw std::runtime_error("a writer process did not start");
        processes.push_back(std::move(process));
    }
    std::vector<WriterResult> results;
    for (auto& process : processes) {
        if (!process->waitForFinished(kStartDelayMs + kWindowMs + 120000) || process->exitCode() != 0)
            throw std::runtime_error("a writer process failed");
        WriterResult result;
        if (std::sscanf(process->readAllStandardOutput().constData(), "%ld %ld", &result.commits, &result.failures) !=
            2)
            throw std::runtime_error("a writer process reported nothing");
        results.push_back(result);
    }
    return results;
}

void LockHandOff(benchmark::State& state, const HandOffCase& handOff) {
    const int writers = static_cast<int>(state.range(0));
    const std::string path = ScratchPath("handoff.db");
    CopyDatabase(SchemaTemplate(handOff.fileSystem), path);
    long commits = 0;
    long failures = 0;
    double slowestShare = 1.0;
    std::string perWriter;
    for (auto _ : state) {
        const std::vector<WriterResult> results = RunWriters(path, handOff, writers);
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
            std::string(handOff.label) + ", " + std::to_string(writers) + " writers: " + perWriter);
}

}  // namespace

int RunLockWriter(int argc, char** argv) {
    if (argc < 8) return 2;
    try {
        const auto fileSystem = static_cast<CKestrix::FileSystem>(std::atoi(argv[3]));
        const std::string key = std::string("bench.writer.") + argv[4];
        const qint64 start = std::atoll(argv[5]);
        const qint64 end = start + std::atoll(argv[6]);
        CKestrix kestrix(argv[2], fileSystem);
        PacedHandler handler(std::atoi(argv[7]) != 0);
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
    static const HandOffCase cases[] = {
        {"change-marker layer", CKestrix::DotFileSystem, false},
        {"default layer", CKestrix::DefaultFileSystem, false},
        {"change-marker layer, handler sleeping 1 ms each time", CKestrix::DotFileSystem, true},
    };
    const char* const names[] = {"LockHandOff/ChangeMarker", "LockHandOff/Default",
                                 "LockHandOff/ChangeMarker/Sleep1ms"};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const HandOffCase& handOff = cases[i];
        benchmark::RegisterBenchmark(
            names[i], [&handOff](benchmark::State& state) { Guard(state, [&] { LockHandOff(state, handOff); }); })
            ->Arg(2)
            ->Arg(8)
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
}

}  // namespace bench
