// Waiting on a database that another process or machine has locked: the one
// busy handler that every command installs.
#pragma once

#include <kestrix/kestrix.h>

#include <QElapsedTimer>
#include <QString>

#include <memory>

namespace kestrix_cli {

// How long one waiter sleeps between two attempts: a random time in
// [shortest, longest] microseconds, and once the wait has lasted
// agingAfterMilliseconds, in [shortest / 4, agedLongest], so that a waiter
// that has been passed over tries more often than the newcomers.
struct WaitPace {
    int shortestMicroseconds;
    int longestMicroseconds;
    qint64 agingAfterMilliseconds;
    int agedLongestMicroseconds;

    // The tool's pace on local storage and with --shared, where every
    // attempt is a request to the file server.
    static WaitPace ForStorage(bool sharedStorage);
};

// Sleeps short, randomly jittered intervals between attempts, so that many
// waiters share the lock fairly: a waiter that sleeps ever longer, as SQLite's
// own schedule does, loses every hand-off to the ones that come back sooner.
// Gives up at the time limit and, unless told otherwise, as soon as a stop is
// requested (SIGINT, SIGTERM). Once a wait has lasted about a second it says
// so, once, on a terminal.
class Turnstile;

class PacedBusyHandler : public CKestrix::BusyHandler {
public:
    PacedBusyHandler(qint64 limitMilliseconds, bool sharedStorage);
    PacedBusyHandler(qint64 limitMilliseconds, const WaitPace& pace);
    ~PacedBusyHandler() override;
    bool OnBusy(int count) override;

    // Takes turns through the turnstile beside the database
    // (project/turnstile.h): a wait that has lasted long holds it, and while
    // another process holds it, this one's waits, and LetLongWaiterFirst(),
    // hold back for a while.
    // announceAfterMilliseconds: how long a wait lasts before it takes the
    // turnstile; an editor's saves take it sooner than the services.
    void UseTurnstile(const QString& databasePath, qint64 announceAfterMilliseconds);
    // Before taking the lock unasked (a newcomer): lets a long waiter that
    // holds the turnstile go first, for a while at most.
    void LetLongWaiterFirst();
    // After the lock was had, or the attempt gave up: lets the turnstile go.
    void LockSettled();

    // While false, a stop request does not end a wait: for the writes that
    // close work cleanly after the stop (the time limit still holds).
    void SetInterruptible(bool interruptible) { m_interruptible = interruptible; }
    bool Interruptible() const { return m_interruptible; }

private:
    qint64 m_limit;
    WaitPace m_pace;
    bool m_interruptible = true;
    bool m_noticeShown = false;
    QElapsedTimer m_waiting;
    std::unique_ptr<Turnstile> m_turnstile;
    qint64 m_announceAfterMilliseconds = 0;
    qint64 m_deferredMilliseconds = 0;  // this wait's time spent letting a long waiter go first
};

// Keeps waits going through a stop request for its lifetime.
class WaitThroughStop {
public:
    explicit WaitThroughStop(PacedBusyHandler& handler) : m_handler(handler), m_was(handler.Interruptible()) {
        m_handler.SetInterruptible(false);
    }
    ~WaitThroughStop() { m_handler.SetInterruptible(m_was); }
    WaitThroughStop(const WaitThroughStop&) = delete;
    WaitThroughStop& operator=(const WaitThroughStop&) = delete;

private:
    PacedBusyHandler& m_handler;
    bool m_was;
};

// True once a stop request has ended a lock wait in this process.
bool LockWaitInterrupted();

}  // namespace kestrix_cli
