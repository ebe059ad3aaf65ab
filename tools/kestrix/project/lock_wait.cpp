#include "project/lock_wait.h"

#include "cli/cli.h"
#include "cli/stop_signal.h"
#include "project/turnstile.h"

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
// The longest one wait, or one newcomer, holds back for a long waiter: a
// holder of the turnstile that is stuck or has forgotten it costs no more.
constexpr qint64 kDeferAtMostMilliseconds = 1000;
// How often a process that holds back looks whether the turnstile is free.
constexpr qint64 kTurnstileLookMicroseconds = 2000;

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

PacedBusyHandler::~PacedBusyHandler() = default;

void PacedBusyHandler::UseTurnstile(const QString& databasePath, qint64 announceAfterMilliseconds) {
    m_turnstile = std::make_unique<Turnstile>(databasePath);
    m_announceAfterMilliseconds = announceAfterMilliseconds;
}

void PacedBusyHandler::LetLongWaiterFirst() {
    if (!m_turnstile) return;
    QElapsedTimer held;
    held.start();
    while (held.elapsed() < kDeferAtMostMilliseconds && m_turnstile->OtherWaiting() &&
           !(m_interruptible && StopRequested()))
        SleepMicroseconds(kTurnstileLookMicroseconds);
}

void PacedBusyHandler::LockSettled() {
    if (m_turnstile) m_turnstile->Withdraw();
}

bool PacedBusyHandler::OnBusy(int count) {
    if (count == 0) {
        m_waiting.start();
        m_noticeShown = false;
        m_deferredMilliseconds = 0;
        // A turn the last wait announced and never settled is over.
        LockSettled();
        Trace(QStringLiteral("the database is locked by another process; waiting up to %1 ms").arg(m_limit));
    }
    if (m_interruptible && StopRequested()) {
        g_interrupted = true;
        LockSettled();
        return false;
    }
    const qint64 waited = m_waiting.elapsed();
    if (waited >= m_limit) {
        LockSettled();
        return false;
    }
    if (m_turnstile && !m_turnstile->Held()) {
        // A long wait takes the turnstile; while another's holds it, this
        // wait lets that one have the lock first.
        if (waited >= m_announceAfterMilliseconds && m_turnstile->Announce()) {
            Trace(QStringLiteral("waited %1 ms for the database lock; the other waiters now let this one go first")
                      .arg(waited));
        } else if (m_deferredMilliseconds < kDeferAtMostMilliseconds && m_turnstile->OtherWaiting()) {
            QElapsedTimer deferring;
            deferring.start();
            const qint64 most = std::min(kDeferAtMostMilliseconds - m_deferredMilliseconds, m_limit - waited);
            while (deferring.elapsed() < most && m_turnstile->OtherWaiting() && !(m_interruptible && StopRequested()))
                SleepMicroseconds(kTurnstileLookMicroseconds);
            m_deferredMilliseconds += deferring.elapsed();
            return true;
        }
    }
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
