// Shared by the catalogue tests: a database file with the current schema, and
// a record of the statements SQLite runs on the object's connection.
#pragma once

#include "support/fixtures.h"

#include <kestrix/kestrix.h>

#include <QSqlDriver>
#include <QVariant>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestrix_test {

class CatalogueTest : public ::testing::Test {
protected:
    void SetUp() override {
        db = std::make_unique<CKestrix>(project.path(), CKestrix::DefaultFileSystem);
        ASSERT_TRUE(db->InitializeSchema());
    }
    std::string Sql(const QString& sql) { return Query(*db, sql); }

    TempProject project;
    std::unique_ptr<CKestrix> db;
};

// "out_of_range: <what>", "invalid_argument: <what>" or "nothing thrown".
template <class F>
std::string Thrown(F&& call) {
    try {
        call();
    } catch (const std::out_of_range& e) {
        return std::string("out_of_range: ") + e.what();
    } catch (const std::invalid_argument& e) {
        return std::string("invalid_argument: ") + e.what();
    } catch (const std::exception& e) {
        return std::string("exception: ") + e.what();
    }
    return "nothing thrown";
}

// Records the text of every statement run on the connection while it lives,
// once per run (trigger programs and cascades are not separate runs).
class StatementLog {
public:
    explicit StatementLog(CKestrix& db) {
        const QVariant handle = db.GetDatabase().driver()->handle();
        if (handle.isValid() && qstrcmp(handle.typeName(), "sqlite3*") == 0)
            m_handle = *static_cast<sqlite3* const*>(handle.constData());
        if (m_handle) sqlite3_trace_v2(m_handle, SQLITE_TRACE_PROFILE, &StatementLog::Record, this);
    }
    ~StatementLog() {
        if (m_handle) sqlite3_trace_v2(m_handle, 0, nullptr, nullptr);
    }
    StatementLog(const StatementLog&) = delete;
    StatementLog& operator=(const StatementLog&) = delete;

    bool attached() const { return m_handle != nullptr; }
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
