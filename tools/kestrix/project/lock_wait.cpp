#include "project/lock_wait.h"

#include "cli/cli.h"
#include "cli/stop_signal.h"

#include <QRandomGenerator>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>

namespace kestrix_cli {
namespace {

constexpr qint64 kNoticeAfterMilliseconds = 1000;

std::atomic<bool> g_interrupted{false};

// A signal cuts the sleep short (the stop handlers do not restart calls).
void SleepMicroseconds(qint64 microseconds) {
    const timespec pause{static_cast<time_t>(microseconds / 1000000), static_cast<long>(microseconds % 1000000) * 1000L};
    nanosleep(&pause, nullptr);
}

void ShowWaitingNotice() {
    if (!isatty(STDERR_FILENO)) return;
    // Starts at the left margin, over a progress bar that may be drawn.
    const char* term = std::getenv("TERM");
    const bool dumb = term != nullptr && std::strcmp(term, "dumb") == 0;
    std::fprintf(stderr, "\rkestrix: waiting for the database lock held by another process...%s\n",
                 dumb ? "" : "\033[K");
    std::fflush(stderr);
}

}  // namespace

WaitPace WaitPace::ForStorage(bool sharedStorage) {
    return sharedStorage ? WaitPace{2000, 8000, 100, 2000} : WaitPace{1000, 4000, 100, 1000};
}

PacedBusyHandler::PacedBusyHandler(qint64 limitMilliseconds, bool sharedStorage)
    : PacedBusyHandler(limitMilliseconds, WaitPace::ForStorage(sharedStorage)) {}

PacedBusyHandler::PacedBusyHandler(qint64 limitMilliseconds, const WaitPace& pace)
    : m_limit(limitMilliseconds), m_pace(pace) {}

bool PacedBusyHandler::OnBusy(int count) {
    if (count == 0) {
        m_waiting.start();
        m_noticeShown = false;
        Trace(QStringLiteral("the database is locked by another process; waiting up to %1 ms").arg(m_limit));
    }
    if (m_interruptible && StopRequested()) {
        g_interrupted = true;
        return false;
    }
    const qint64 waited = m_waiting.elapsed();
    if (waited >= m_limit) return false;
    if (!m_noticeShown && waited >= kNoticeAfterMilliseconds) {
        m_noticeShown = true;
        ShowWaitingNotice();
    }
    const bool aged = waited >= m_pace.agingAfterMilliseconds;
    const int shortest = aged ? m_pace.shortestMicroseconds / 4 : m_pace.shortestMicroseconds;
    const int longest = aged ? m_pace.agedLongestMicroseconds : m_pace.longestMicroseconds;
    const qint64 sleep = QRandomGenerator::global()->bounded(shortest, std::max(shortest, longest) + 1);
    SleepMicroseconds(std::min<qint64>(sleep, (m_limit - waited) * 1000));
    return true;
}

bool LockWaitInterrupted() { return g_interrupted; }

}  // namespace kestrix_cli
