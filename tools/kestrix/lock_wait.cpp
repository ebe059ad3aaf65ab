#include "lock_wait.h"

#include "stop_signal.h"

#include <QThread>

namespace kestrix_cli {

PacedBusyHandler::PacedBusyHandler(qint64 limitMilliseconds) : m_limit(limitMilliseconds) {}

bool PacedBusyHandler::OnBusy(int count) {
    if (count == 0) m_waiting.start();
    if (m_interruptible && StopRequested()) return false;
    if (m_waiting.elapsed() >= m_limit) return false;
    QThread::msleep(CKestrix::GetDefaultTimeoutDelay(count));
    return true;
}

}  // namespace kestrix_cli
