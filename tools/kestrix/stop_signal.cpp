#include "stop_signal.h"

#include <csignal>

namespace kestrix_cli {
namespace {

volatile std::sig_atomic_t g_stopSignal = 0;

extern "C" void RecordStop(int signalNumber) { g_stopSignal = signalNumber; }

}  // namespace

void InstallStopHandlers() {
    struct sigaction action = {};
    action.sa_handler = RecordStop;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a blocking wait returns early and the loop sees the request.
    action.sa_flags = 0;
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

}  // namespace kestrix_cli
