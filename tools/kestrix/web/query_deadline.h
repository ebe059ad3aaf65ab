// A time limit on the statements of one connection: past the deadline,
// SQLite stops the running statement with SQLITE_INTERRUPT, which reaches
// the caller as a DatabaseError of that code. A search with many terms on
// a large script table, or a view of a very large project, cannot then
// keep a worker of the server (and a read lock) for ever.
#pragma once

#include "project/project.h"

#include <atomic>
#include <chrono>

namespace kestrix_cli {

// SQLite's result code of an interrupted statement.
constexpr long kInterruptedCode = 9;

class QueryDeadline {
public:
    // Installs the limit on the project's connection, in the thread that
    // uses it; the connection must outlive this object. cancel, when given,
    // stops the statement as soon as it turns true (a server that stops).
    QueryDeadline(Project& project, std::chrono::milliseconds limit, const std::atomic<bool>* cancel = nullptr);
    ~QueryDeadline();
    QueryDeadline(const QueryDeadline&) = delete;
    QueryDeadline& operator=(const QueryDeadline&) = delete;

private:
    static int Passed(void* self);

    void* m_handle = nullptr;  // sqlite3*
    std::chrono::steady_clock::time_point m_deadline;
    const std::atomic<bool>* m_cancel;
};

}  // namespace kestrix_cli
