#include "cli/stop_signal.h"

#include <atomic>
#include <csignal>
#include <pthread.h>
#include <cstring>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace kestrix_cli {
namespace {

std::atomic<int> g_stopSignal{0};
std::atomic<pid_t> g_programGroup{0};
int g_descriptor = -1;
pthread_t g_readingThread;

sigset_t StopSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signalNumber : {SIGHUP, SIGINT, SIGPIPE, SIGQUIT, SIGTERM}) sigaddset(&set, signalNumber);
    return set;
}

// Someone who will not wait for the clean stop: the program's group goes
// first, as it lives in a group of its own that the terminal's signals do not
// reach; then the process ends the signal's default way.
void EndNow(int signalNumber) {
    const pid_t group = g_programGroup.load();
    if (group > 0) kill(-group, SIGKILL);
    signal(signalNumber, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signalNumber);
    raise(signalNumber);                         // pending in this thread, where it is blocked
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);  // and delivered here
    _exit(128 + signalNumber);
}

// The first signal asks for the clean stop and decides the exit code.
void Take(int signalNumber) {
    int none = 0;
    if (g_stopSignal.compare_exchange_strong(none, signalNumber)) return;
    if (signalNumber == SIGPIPE) return;  // the clean stop's own writes to a closed pipe
    EndNow(signalNumber);
}

}  // namespace

void BlockStopSignals() {
    const sigset_t set = StopSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    if (g_descriptor >= 0) return;
    g_descriptor = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    g_readingThread = pthread_self();
}

bool StopRequested() {
    // Only the thread that made the descriptor reads it: there the event loop
    // watches it, and a SIGPIPE of its writes to stdout waits for it alone.
    // Other threads (the page's server's) see what it has read.
    if (g_descriptor >= 0 && pthread_equal(pthread_self(), g_readingThread)) {
        signalfd_siginfo info;
        while (read(g_descriptor, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
            Take(static_cast<int>(info.ssi_signo));
    }
    return g_stopSignal.load() != 0;
}

int StopSignalDescriptor() { return g_descriptor; }

void UnblockStopSignals() {
    const sigset_t set = StopSignals();
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

QString StopSignalName() {
    const int signalNumber = g_stopSignal.load();
    const char* name = signalNumber == 0 ? nullptr : sigabbrev_np(signalNumber);
    return name ? QStringLiteral("SIG") + QLatin1String(name) : QString();
}

int StopExitCode() { return 128 + g_stopSignal.load(); }

void SetRunningProgramGroup(pid_t group) { g_programGroup.store(group); }

}  // namespace kestrix_cli
