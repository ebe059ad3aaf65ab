#include "stop_signal.h"

#include <csignal>

namespace kestrix_cli {
namespace {

volatile std::sig_atomic_t g_stopSignal = 0;

// The first signal decides the exit code.
extern "C" void RecordStop(int signalNumber) {
    if (g_stopSignal == 0) g_stopSignal = signalNumber;
}

}  // namespace

void InstallStopHandlers() {
    struct sigaction action = {};
    action.sa_handler = RecordStop;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a blocking wait returns early and the loop sees the
    // request. SA_RESETHAND: a second Ctrl-C, for someone who cannot wait for
    // the clean stop, ends the process the default way.
    action.sa_flags = SA_RESETHAND;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

bool StopRequested() { return g_stopSignal != 0; }

QString StopSignalName() {
    switch (g_stopSignal) {
        case SIGINT:
            return QStringLiteral("SIGINT");
        case SIGTERM:
            return QStringLiteral("SIGTERM");
        default:
            return QString();
    }
}

int StopExitCode() { return 128 + g_stopSignal; }

}  // namespace kestrix_cli
