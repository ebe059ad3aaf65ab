#include "cli/stop_signal.h"

#include <csignal>
#include <cstring>
#include <signal.h>

namespace kestrix_cli {
namespace {

volatile std::sig_atomic_t g_stopSignal = 0;
volatile std::sig_atomic_t g_programGroup = 0;

// The first signal asks for the clean stop and decides the exit code. A
// second one, from someone who will not wait for it, ends the process the
// default way; the program's group goes first, as it lives in a group of its
// own that the terminal's signals do not reach.
extern "C" void RecordStop(int signalNumber) {
    if (g_stopSignal == 0) {
        g_stopSignal = signalNumber;
        return;
    }
    if (signalNumber == SIGPIPE) return;  // the clean stop's own writes to a closed pipe
    const pid_t group = static_cast<pid_t>(g_programGroup);
    if (group > 0) kill(-group, SIGKILL);
    signal(signalNumber, SIG_DFL);
    raise(signalNumber);  // delivered as this handler returns
}

}  // namespace

void InstallStopHandlers() {
    struct sigaction action = {};
    action.sa_handler = RecordStop;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a blocking wait returns early and the loop sees the
    // request.
    action.sa_flags = 0;
    for (const int signalNumber : {SIGHUP, SIGINT, SIGPIPE, SIGQUIT, SIGTERM})
        sigaction(signalNumber, &action, nullptr);
}

bool StopRequested() { return g_stopSignal != 0; }

QString StopSignalName() {
    const char* name = g_stopSignal == 0 ? nullptr : sigabbrev_np(g_stopSignal);
    return name ? QStringLiteral("SIG") + QLatin1String(name) : QString();
}

int StopExitCode() { return 128 + g_stopSignal; }

void SetRunningProgramGroup(pid_t group) { g_programGroup = group; }

}  // namespace kestrix_cli
