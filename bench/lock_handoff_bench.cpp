// Lock hand-off between processes: 2 and 8 writers commit small exclusive
// transactions to one file for a fixed time, each waiting with a busy handler:
// one paced by GetDefaultTimeoutDelay, one that always sleeps 1 ms, and the
// kestrix tool's own (short jittered sleeps, longer on shared storage).
// Reports commits per second in total, the slowest writer's share and the
// longest any commit waited; on the change-marker layer and on SQLite's own
// file layer.
#include "bench_cases.h"
#include "project/lock_wait.h"
#include "support.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QProcess>
#include <QStringList>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace bench {
namespace {

// The same length serves both sides: the parent passes it to every writer as an argument, and then
// reports it as the iteration time and divides the commits by it. The rates therefore leave out
// process start, opening the file and shutting down.
constexpr int kWindowMs = 3000;
constexpr int kStartDelayMs = 700;  // lets every writer open before the window

constexpr qint64 kGiveUpMs = 60000;  // a stuck lock ends the run instead of hanging it

// Travels to the writer process as a plain integer and is cast back there. Both ends run the same
// executable, so the numbering agrees.
enum class Pace {
    DefaultDelays,  // GetDefaultTimeoutDelay(count)
    FixedOneMs,     // always 1 ms
    Jittered        // the tool's handler, with the case's pace
};

// Sleeps for the default delay of each attempt, or always 1 ms.
class ScheduleHandler : public CKestrix::BusyHandler {
public:
    explicit ScheduleHandler(bool fixedDelay) : m_fixedDelay(fixedDelay) {}
    bool OnBusy(int count) override {
        // A count of 0 marks the first call of a new wait, so the give-up time runs afresh for
        // each wait and not over the handler's life.
        if (count == 0) m_waiting.start();
        // Checked before the sleep, so a wait can outlast the limit by one delay. Returning false
        // gives up the wait.
        if (m_waiting.elapsed() >= kGiveUpMs) return false;
        QThread::msleep(m_fixedDelay ? 1 : CKestrix::GetDefaultTimeoutDelay(count));
        return true;
    }

private:
    bool m_fixedDelay;
    QElapsedTimer m_waiting;
};

// One row of the benchmark table. With a pace other than Jittered the jitter stays zero; it is
// still passed on the command line, so the argument count is the same for every case.
struct HandOffCase {
    const char* name;
    const char* label;
    CKestrix::FileSystem fileSystem;
    Pace pace;
    kestrix_cli::WaitPace jitter = {};  // for Pace::Jittered
};

struct WriterResult {
    long commits = 0;
    long failures = 0;
    double worstWaitMs = 0;  // the longest time from asking for the lock to the commit
};

// Starts the writers as child processes and gathers one result line from each. All get the same
// start time in wall-clock milliseconds, a clock that separate processes share. It is fixed before
// the first launch, so launching and opening the file use up the start delay. On a throw,
// destroying the QProcess objects kills the writers still running.
std::vector<WriterResult> RunWriters(const std::string& path, const HandOffCase& handOff, int writers) {
    const qint64 start = QDateTime::currentMSecsSinceEpoch() + kStartDelayMs;
    std::vector<std::unique_ptr<QProcess>> processes;
    for (int i = 0; i < writers; ++i) {
        auto process = std::make_unique<QProcess>();
        // Standard output carries only the result line; a writer's error messages go straight
        // through to this process's standard error.
        process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // The order here must match the argv indices in RunLockWriter: the path is argv[2], the
        // pace argv[7] and the four jitter values argv[8] to argv[11].
        process->start(
            QCoreApplication::applicationFilePath(),
            {QStringLiteral("--lock-writer"), QString::fromStdString(path),
             QString::number(static_cast<int>(handOff.fileSystem)), QString::number(i), QString::number(start),
             QString::number(kWindowMs), QString::number(static_cast<int>(handOff.pace)),
             QString::number(handOff.jitter.shortestMicroseconds), QString::number(handOff.jitter.longestMicroseconds),
             QString::number(handOff.jitter.agingAfterMilliseconds),
             QString::number(handOff.jitter.agedLongestMicroseconds)});
        if (!process->waitForStarted(10000)) throw std::runtime_error("a writer process did not start");
        processes.push_back(std::move(process));
    }
    std::vector<WriterResult> results;
    for (auto& process : processes) {
        // 700 + 3000 + 120000 = 123700 ms, which leaves room for a writer that begins a wait of up
        // to 60 s just before its window closes.
        if (!process->waitForFinished(kStartDelayMs + kWindowMs + 120000) || process->exitCode() != 0)
            throw std::runtime_error("a writer process failed");
        WriterResult result;
        if (std::sscanf(process->readAllStandardOutput().constData(), "%ld %ld %lf", &result.commits, &result.failures,
                        &result.worstWaitMs) != 3)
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
    double worstWaitMs = 0;
    std::string perWriter;
    for (auto _ : state) {
        const std::vector<WriterResult> results = RunWriters(path, handOff, writers);
        long total = 0;
        long slowest = results.front().commits;
        for (const WriterResult& result : results) {
            total += result.commits;
            failures += result.failures;
            slowest = std::min(slowest, result.commits);
            worstWaitMs = std::max(worstWaitMs, result.worstWaitMs);
            perWriter += (perWriter.empty() ? "" : ", ") + std::to_string(result.commits);
        }
        commits += total;
        // With 300 and 100 commits the share is 100 / 400 = 0.25, against a fair share of 0.5 for
        // two writers. The minimum keeps the worst window, and the test avoids dividing by zero
        // when nobody committed.
        if (total > 0) slowestShare = std::min(slowestShare, static_cast<double>(slowest) / static_cast<double>(total));
        state.SetIterationTime(kWindowMs / 1000.0);
    }
    const double seconds = static_cast<double>(state.iterations()) * kWindowMs / 1000.0;
    state.counters["commits/s"] = static_cast<double>(commits) / seconds;
    state.counters["slowest_share"] = slowestShare;
    state.counters["fair_share"] = 1.0 / writers;
    state.counters["failed"] = static_cast<double>(failures);
    state.counters["worst_wait_ms"] = worstWaitMs;
    AddNote("Lock hand-off: commits of each writer in the window",
            std::string(handOff.label) + ", " + std::to_string(writers) + " writers: " + perWriter);
}

}  // namespace

// The child side of RunWriters: opens the file, sleeps until the common start, then commits in a
// loop until the window ends and prints its counts.
int RunLockWriter(int argc, char** argv) {
    if (argc < 12) return 2;
    try {
        const auto fileSystem = static_cast<CKestrix::FileSystem>(std::atoi(argv[3]));
        const std::string key = std::string("bench.writer.") + argv[4];
        const qint64 start = std::atoll(argv[5]);
        const qint64 end = start + std::atoll(argv[6]);
        const auto pace = static_cast<Pace>(std::atoi(argv[7]));
        CKestrix kestrix(argv[2], fileSystem);
        ScheduleHandler schedule(pace == Pace::FixedOneMs);
        const kestrix_cli::WaitPace jitter{std::atoi(argv[8]), std::atoi(argv[9]), std::atoll(argv[10]),
                                           std::atoi(argv[11])};
        kestrix_cli::PacedBusyHandler tool(kGiveUpMs, jitter);
        CKestrix::BusyHandler* handler =
            pace == Pace::Jittered ? static_cast<CKestrix::BusyHandler*>(&tool) : &schedule;
        // Set before the first statement, because the writers open the file at about the same time
        // and may already meet each other's locks in InitializeSchema.
        Check(kestrix, kestrix.SetBusyHandler(handler), "SetBusyHandler");
        Check(kestrix, kestrix.InitializeSchema(), "InitializeSchema");
        const qint64 wait = start - QDateTime::currentMSecsSinceEpoch();
        // A writer that is ready late skips the sleep and has only the rest of the window, since
        // the end is fixed too.
        if (wait > 0) QThread::msleep(static_cast<unsigned long>(wait));
        WriterResult result;
        QElapsedTimer attempt;
        // The time is checked only between attempts: one begun before the end runs to completion
        // and its commit still counts.
        while (QDateTime::currentMSecsSinceEpoch() < end) {
            attempt.start();
            if (!kestrix.BeginExclusiveTransaction()) {
                ++result.failures;
                continue;
            }
            // Each writer has its own key, and the value moves on with every commit.
            const bool written = kestrix.SetPreference(key, std::to_string(result.commits));
            if (written && kestrix.Commit()) {
                ++result.commits;
                result.worstWaitMs = std::max(result.worstWaitMs, attempt.nsecsElapsed() / 1e6);
                continue;
            }
            ++result.failures;
            // SQLite can end a transaction by itself on some errors, so roll back only if one is
            // still open.
            if (kestrix.InTransaction()) kestrix.Rollback();
        }
        // RunWriters parses exactly these three fields, in this order.
        std::printf("%ld %ld %.3f\n", result.commits, result.failures, result.worstWaitMs);
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "lock writer: %s\n", error.what());
        return 1;
    }
}

void RegisterLockHandOffBenchmarks() {
    const kestrix_cli::WaitPace shared = kestrix_cli::WaitPace::ForStorage(true);
    const kestrix_cli::WaitPace local = kestrix_cli::WaitPace::ForStorage(false);
    // Sleeps of 1000 to 4000 microseconds. Ageing is ruled out twice: its threshold equals the
    // give-up time, and the aged limit is the same 4000.
    const kestrix_cli::WaitPace unaged{1000, 4000, kGiveUpMs, 4000};
    // Static because the registered lambdas keep references to these rows and run after this
    // function has returned.
    static const HandOffCase cases[] = {
        {"LockHandOff/ChangeMarker", "change-marker layer, default delays", CKestrix::DotFileSystem,
         Pace::DefaultDelays},
        {"LockHandOff/Default", "default layer, default delays", CKestrix::DefaultFileSystem, Pace::DefaultDelays},
        {"LockHandOff/ChangeMarker/Sleep1ms", "change-marker layer, handler sleeping 1 ms each time",
         CKestrix::DotFileSystem, Pace::FixedOneMs},
        {"LockHandOff/ChangeMarker/Jitter1to4ms", "change-marker layer, jittered 1-4 ms without ageing",
         CKestrix::DotFileSystem, Pace::Jittered, unaged},
        {"LockHandOff/ChangeMarker/ToolHandler", "change-marker layer, the tool's handler as with --shared",
         CKestrix::DotFileSystem, Pace::Jittered, shared},
        {"LockHandOff/ChangeMarker/ToolHandlerLocalPace", "change-marker layer, the tool's handler at the local pace",
         CKestrix::DotFileSystem, Pace::Jittered, local},
        {"LockHandOff/Default/ToolHandler", "default layer, the tool's handler", CKestrix::DefaultFileSystem,
         Pace::Jittered, local},
    };
    // Seven cases with 2 and 8 writers, one window each: 14 windows of 3 s, about 42 s plus the
    // start-up of the processes.
    for (const HandOffCase& handOff : cases) {
        benchmark::RegisterBenchmark(
            handOff.name, [&handOff](benchmark::State& state) { Guard(state, [&] { LockHandOff(state, handOff); }); })
            ->Arg(2)
            ->Arg(8)
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
}

}  // namespace bench
