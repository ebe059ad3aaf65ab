/*
 * Paces the wait for a locked database: on each busy call OnBusy sleeps a short random time and
 * answers whether to try again. A count of 0 starts a new wait with a fresh clock and notice. A
 * stop request, when the handler is interruptible, or a spent limit ends it; LockWaitInterrupted
 * reports the first through a process-wide flag that stays set.
 */
#include "lock_wait.h"

#include "stop_signal.h"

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
void SleepMilliseconds(qint64 milliseconds) {
    const timespec pause{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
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

PacedBusyHandler::PacedBusyHandler(qint64 limitMilliseconds, bool sharedStorage)
    : m_limit(limitMilliseconds), m_shared(sharedStorage) {}

int PacedBusyHandler::ShortestSleep(bool sharedStorage) { return sharedStorage ? 2 : 1; }

int PacedBusyHandler::LongestSleep(bool sharedStorage) { return sharedStorage ? 8 : 4; }

bool PacedBusyHandler::OnBusy(int count) {
    if (count == 0) {
        m_waiting.start();
        m_noticeShown = false;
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
    // bounded() excludes its upper end, hence the + 1: shared storage draws 2 to 8 ms, other
    // storage 1 to 4. The random draw keeps several waiters from retrying in step.
    const int sleep = QRandomGenerator::global()->bounded(ShortestSleep(m_shared), LongestSleep(m_shared) + 1);
    // The sleep is cut to what is left of the limit: with 3 ms left, a draw of 8 sleeps 3.
    SleepMilliseconds(std::min<qint64>(sleep, m_limit - waited));
    return true;
}

bool LockWaitInterrupted() { return g_interrupted; }

}  // namespace kestrix_cli
