#include "web/query_deadline.h"

#include <sqlite3.h>

namespace kestrix_cli {
namespace {

// Virtual machine steps between two looks at the clock: a look costs far
// less than a thousand steps.
constexpr int kStepsPerLook = 1000;

}  // namespace

QueryDeadline::QueryDeadline(Project& project, std::chrono::milliseconds limit, const std::atomic<bool>* cancel)
    : m_deadline(std::chrono::steady_clock::now() + limit), m_cancel(cancel) {
    m_handle = project.Connection();
    if (m_handle) sqlite3_progress_handler(static_cast<sqlite3*>(m_handle), kStepsPerLook, &QueryDeadline::Passed, this);
}

QueryDeadline::~QueryDeadline() {
    if (m_handle) sqlite3_progress_handler(static_cast<sqlite3*>(m_handle), 0, nullptr, nullptr);
}

int QueryDeadline::Passed(void* self) {
    const auto* deadline = static_cast<QueryDeadline*>(self);
    if (deadline->m_cancel && deadline->m_cancel->load()) return 1;
    return std::chrono::steady_clock::now() >= deadline->m_deadline ? 1 : 0;
}

}  // namespace kestrix_cli
