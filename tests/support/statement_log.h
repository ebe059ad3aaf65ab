// A record of the statements SQLite runs on a CKestrix connection, through
// SQLite's trace hook on the connection's own handle; and that handle.
#pragma once

#include <kestrix/kestrix.h>

#include <QSqlDriver>
#include <QVariant>

#include <sqlite3.h>

#include <string>
#include <vector>

namespace kestrix_test {

// SQLite's handle of the connection; null when it has none.
inline sqlite3* SqliteHandleOf(CKestrix& db) {
    const QVariant handle = db.GetDatabase().driver()->handle();
    if (!handle.isValid() || qstrcmp(handle.typeName(), "sqlite3*") != 0) return nullptr;
    return *static_cast<sqlite3* const*>(handle.constData());
}

// Records the text of every statement run on the connection while it lives,
// once per run (trigger programs and cascades are not separate runs).
class StatementLog {
public:
    explicit StatementLog(CKestrix& db) : m_handle(SqliteHandleOf(db)) {
        if (m_handle) sqlite3_trace_v2(m_handle, SQLITE_TRACE_PROFILE, &StatementLog::Record, this);
    }
    ~StatementLog() {
        if (m_handle) sqlite3_trace_v2(m_handle, 0, nullptr, nullptr);
    }
    StatementLog(const StatementLog&) = delete;
    StatementLog& operator=(const StatementLog&) = delete;

    bool attached() const { return m_handle != nullptr; }
    // The statements recorded since the last call, in order, and forgotten.
    std::vector<std::string> take() {
        std::vector<std::string> taken;
        taken.swap(m_statements);
        return taken;
    }
    // The recorded statements that begin with prefix, in order.
    std::vector<std::string> startingWith(const std::string& prefix) const {
        std::vector<std::string> found;
        for (const std::string& statement : m_statements)
            if (statement.compare(0, prefix.size(), prefix) == 0) found.push_back(statement);
        return found;
    }

private:
    static int Record(unsigned, void* context, void* statement, void*) {
        const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
        if (sql) static_cast<StatementLog*>(context)->m_statements.emplace_back(sql);
        return 0;
    }

    sqlite3* m_handle = nullptr;
    std::vector<std::string> m_statements;
};

}  // namespace kestrix_test
