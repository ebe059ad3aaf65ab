// Lock waiting: the busy time-out, the caller's busy handler and the
// back-off schedule for such handlers.
#include "connection/internal.h"

#include <sqlite3.h>

CKestrix::BusyHandler::~BusyHandler() = default;

bool CKestrix::SetBusyHandler(BusyHandler* handler) {
    sqlite3* handle = GetSqliteHandle();
    if (!handle) return false;
    m_busyHandler = handler;
    const int result = handler ? sqlite3_busy_handler(handle, &CKestrix::BusyHandlerWrapper, handler)
                               : sqlite3_busy_handler(handle, nullptr, nullptr);
    return result == SQLITE_OK;
}

void CKestrix::SetLockWaitTimeout(unsigned long milliseconds) {
    sqlite3* handle = GetSqliteHandle();
    if (!handle) return;
    if (sqlite3_busy_timeout(handle, static_cast<int>(static_cast<std::uint32_t>(milliseconds))) == SQLITE_OK)
        m_busyHandler = nullptr;
}

unsigned long CKestrix::GetDefaultTimeoutDelay(long attempt) {
    // The pauses SQLite's own busy time-out makes between its retries.
    static const unsigned long delays[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
    const std::uint32_t index = static_cast<std::uint32_t>(attempt);
    return index < sizeof(delays) / sizeof(delays[0]) ? delays[index] : 100;
}

int CKestrix::BusyHandlerWrapper(void* handler, int count) {
    if (!handler) return 0;
    try {
        return static_cast<BusyHandler*>(handler)->OnBusy(count) ? 1 : 0;
    } catch (...) {
        // Nothing may unwind through SQLite; a failing handler ends the wait.
        return 0;
    }
}
