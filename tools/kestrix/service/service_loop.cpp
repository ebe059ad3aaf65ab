#include "service/service_loop.h"

#include "cli/service_manager.h"
#include "cli/stop_signal.h"
#include "service/database_watch.h"

#include <QElapsedTimer>

#include <algorithm>
#include <ctime>

namespace kestrix_cli {
namespace {

// The first pause after the queue empties or the database changed: new
// bins tend to come in bursts.
constexpr qint64 kFirstPauseMilliseconds = 250;
// A look at the queue itself at least this often, whatever the stamp says: a
// change may hide in the stamp's resolution (a marker time set twice within
// one tick of the file server's clock).
constexpr qint64 kFullLookMilliseconds = 60000;
// A stop request cuts a pause short at least this soon.
constexpr qint64 kStopCheckMilliseconds = 50;

// False when a stop was requested meanwhile.
bool Pause(qint64 milliseconds) {
    QElapsedTimer clock;
    clock.start();
    for (qint64 left = milliseconds; left > 0 && !StopRequested(); left = milliseconds - clock.elapsed()) {
        const qint64 slice = std::min(left, kStopCheckMilliseconds);
        const timespec pause{static_cast<time_t>(slice / 1000), static_cast<long>(slice % 1000) * 1000000L};
        nanosleep(&pause, nullptr);
    }
    return !StopRequested();
}

// Waits until a round would take a clip (true) or a stop is requested
// (false). Reads the stamp before each look at the queue, so that a change
// that comes after the look always moves the stamp it waits on.
bool WaitForWork(Project& project, const WorkOptions& options, const WorkRun& run, const DatabaseWatch& watch,
                 const FollowOptions& follow) {
    const qint64 firstPause = std::min(kFirstPauseMilliseconds, follow.pollMilliseconds);
    ChangeStamp seen = watch.Read();
    if (ClipWaiting(project, options, run)) return true;
    if (!options.quiet) WriteOut(QStringLiteral("waiting for new master clips in %1\n").arg(project.Options().path));
    qint64 pause = firstPause;
    QElapsedTimer sinceLook;
    sinceLook.start();
    for (;;) {
        if (!Pause(pause)) return false;
        const ChangeStamp now = watch.Read();
        if (now == seen && sinceLook.elapsed() < kFullLookMilliseconds) {
            pause = std::min(pause * 2, follow.pollMilliseconds);
            continue;
        }
        watch.CheckSameFile();
        seen = now;
        sinceLook.restart();
        if (ClipWaiting(project, options, run)) return true;
        if (StopRequested()) return false;
        pause = firstPause;
    }
}

}  // namespace

WorkSummary FollowWork(Project& project, const WorkOptions& options, const FollowOptions& follow) {
    const DatabaseWatch watch(project.Options());
    // The project is open and watched: a unit of Type=notify may count the
    // service as started.
    NotifyReady();
    WorkRun run;
    for (;;) {
        RunWorkRound(project, options, run);
        if (StopRequested() || MaxReached(options, run)) break;
        if (!WaitForWork(project, options, run, watch, follow)) break;
    }
    run.summary.stopped = StopRequested();
    return run.summary;
}

}  // namespace kestrix_cli
