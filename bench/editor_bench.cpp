// The editor beside the index services: a process that saves a bin of 1,000
// mobs in one exclusive transaction every few seconds, as an editor does,
// waiting for the lock with the kestrix tool's busy handler. Started by
// bench/network-gap.sh as "kestrix_bench --editor DB SECONDS INTERVAL_MS MOBS
// [--shared]"; prints one line per pass ("pass WAIT_MS HOLD_MS": the wait for
// the lock, then the pass and its commit) and the count at the end. The
// bin holds sub-clips only, so that it adds no master clips to index. Runs
// for SECONDS (at least one pass), or until SIGTERM or SIGINT, which ends it
// after the pass in hand.
#include "bench_cases.h"
#include "bin_pass.h"
#include "project/lock_wait.h"
#include "cli/stop_signal.h"
#include "support.h"

#include <QElapsedTimer>
#include <QSqlQuery>
#include <QThread>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>

namespace bench {
namespace {

constexpr qint64 kGiveUpMs = 60000;  // a stuck lock ends the run instead of hanging it

const char* const kBinName = "Editor Bin";

int64 Number(CKestrix& kestrix, const QString& sql) {
    QSqlQuery query(kestrix.GetDatabase());
    if (!query.exec(sql) || !query.next()) throw std::runtime_error("cannot read " + sql.toStdString());
    return query.value(0).toLongLong();
}

}  // namespace

int RunEditor(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr, "usage: %s --editor DB SECONDS INTERVAL_MS MOBS [--shared]\n", argv[0]);
        return 2;
    }
    try {
        const bool shared = argc > 6 && std::strcmp(argv[6], "--shared") == 0;
        const qint64 seconds = std::atoll(argv[3]);
        const unsigned long interval = static_cast<unsigned long>(std::atol(argv[4]));
        const int mobs = std::atoi(argv[5]);
        // Before anything may start a thread: the signals are read from a signalfd.
        kestrix_cli::BlockStopSignals();
        CKestrix kestrix(argv[2], shared ? CKestrix::DotFileSystem : CKestrix::DefaultFileSystem);
        kestrix_cli::PacedBusyHandler handler(kGiveUpMs, shared);
        // A stop ends the run between passes, never a pass in mid-wait.
        handler.SetInterruptible(false);
        // The tool's editor role: on shared storage it takes turns with the services.
        if (shared) handler.UseTurnstile(QString::fromLocal8Bit(argv[2]), 150);
        // Before anything else: the services keep the lock busy from the start.
        Check(kestrix, kestrix.SetBusyHandler(&handler), "SetBusyHandler");
        Check(kestrix, kestrix.SetIndexer("editor/bins"), "SetIndexer");
        std::optional<BinRecord> bin;
        QElapsedTimer run;
        run.start();
        int passes = 0;
        do {
            QElapsedTimer clock;
            clock.start();
            const bool locked = kestrix.BeginExclusiveTransaction();
            handler.LockSettled();
            Check(kestrix, locked, "BeginExclusiveTransaction");
            const double waitMs = static_cast<double>(clock.nsecsElapsed()) / 1e6;
            // The mobs' ids follow whatever the file held at the editor's
            // first pass; later passes, also of later runs, find the same mobs.
            if (!bin) {
                bin = MakeBin(kBinName, mobs,
                              Number(kestrix, QStringLiteral("SELECT coalesce((SELECT min(binmob.mobid) - 1 FROM binmob "
                                                             "JOIN bin ON bin.id = binmob.binid WHERE bin.name = '%1'), "
                                                             "(SELECT coalesce(max(id), 0) FROM mob))")
                                                  .arg(QLatin1String(kBinName))));
                // Sub-clips only: the editor's bin gives the index services
                // beside it no work of its own.
                for (MobRecord& mob : bin->mobs) mob.type = 2;
            }
            // Each pass saves a newer bin, which a pass never finds up to date.
            const auto modified = static_cast<unsigned long>(
                Number(kestrix, QStringLiteral("SELECT coalesce(max(modified), 1800000000) + 1 FROM bin WHERE name = '%1'")
                                    .arg(QLatin1String(kBinName))));
            LibraryPass(kestrix, *bin, modified, false);
            Check(kestrix, kestrix.Commit(), "Commit");
            const double holdMs = static_cast<double>(clock.nsecsElapsed()) / 1e6 - waitMs;
            std::printf("pass %.3f %.3f\n", waitMs, holdMs);
            std::fflush(stdout);
            ++passes;
            if (run.elapsed() + static_cast<qint64>(interval) >= seconds * 1000) break;
            QElapsedTimer pause;
            pause.start();
            while (!kestrix_cli::StopRequested() && pause.elapsed() < static_cast<qint64>(interval))
                QThread::msleep(10);
        } while (!kestrix_cli::StopRequested());
        std::printf("editor: %d passes of %d mobs\n", passes, mobs);
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "editor: %s\n", error.what());
        return 1;
    }
}

}  // namespace bench
