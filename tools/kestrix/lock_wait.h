// Waiting on a database that another process or machine has locked.
#pragma once

#include <kestrix/kestrix.h>

#include <QElapsedTimer>

namespace kestrix_cli {

// Retries with the library's back-off schedule until the lock comes free or
// the time limit is reached; while interruptible, a stop request (SIGINT,
// SIGTERM) ends the wait at once.
class PacedBusyHandler : public CKestrix::BusyHandler {
public:
    explicit PacedBusyHandler(qint64 limitMilliseconds);
    bool OnBusy(int count) override;
    void SetInterruptible(bool interruptible) { m_interruptible = interruptible; }

private:
    qint64 m_limit;
    bool m_interruptible = false;
    QElapsedTimer m_waiting;
};

}  // namespace kestrix_cli
