// Explicit transactions and the read lock.
#include "connection/internal.h"

#include <QSqlQuery>

#include <sqlite3.h>

#include <cstring>
#include <stdexcept>

// Foreign-key enforcement cannot change while a transaction is open, yet the
// operations that delete rows rely on its cascades (SetIndexer switches it off
// for the connection): an explicit transaction runs with enforcement on, and
// the connection's own setting comes back when the transaction is over.
bool CKestrix::RunTransactionStatement(const char* sql, bool begins) {
    ClearLastError();
    if (begins) {
        bool enabled = false;
        if (!ForeignKeysEnabled(enabled) || (!enabled && !EnableForeignKeys(true))) return false;
        m_foreignKeysOutsideTransaction = enabled;
    }
    bool done = false;
    {
        QSqlQuery query(m_database);
        done = RunStatement(query, QLatin1String(sql));
    }
    // After an I/O error, a full disk and the like SQLite has rolled the
    // transaction back by itself: COMMIT and ROLLBACK fail, yet the
    // transaction is over, and a rollback has what it asked for.
    sqlite3* handle = GetSqliteHandle();
    const bool open = begins ? done : handle && sqlite3_get_autocommit(handle) == 0;
    if (!done && !open && std::strcmp(sql, "ROLLBACK") == 0) {
        ClearLastError();
        done = true;
    }
    m_transactionCount = open ? 1 : 0;
    if (!open) {
        m_removePatFilesAfterCommit = false;
        if (!m_foreignKeysOutsideTransaction) {
            const QSqlError error = m_lastError;
            EnableForeignKeys(false);
            m_lastError = error;
        }
    }
    return done;
}

bool CKestrix::BeginTransaction() {
    if (m_transactionCount > 0)
        throw std::logic_error(
            "CKestrix::BeginTransaction - Error: already started a transaction. Commit() or Rollback() must be called!");
    return RunTransactionStatement("BEGIN TRANSACTION", true);
}

bool CKestrix::BeginExclusiveTransaction() {
    if (m_transactionCount > 0)
        throw std::logic_error(
            "CKestrix::BeginExclusiveTransaction - Error: already started a transaction. Commit() or Rollback() must be "
            "called!");
    return RunTransactionStatement("BEGIN EXCLUSIVE TRANSACTION", true);
}

bool CKestrix::Commit() {
    if (m_transactionCount <= 0)
        throw std::logic_error(
            "CKestrix::Commit - Error: No transaction started. Missing call to BeginExclusiveTransaction() or "
            "BeginTransaction()!");
    const bool removeFiles = m_removePatFilesAfterCommit;
    if (!RunTransactionStatement("COMMIT", false)) return false;
    // What the transaction queued may go now that it is kept.
    if (removeFiles && !RemoveStalePatFiles())
        qCWarning(kestrix::LogCategory, "CKestrix::Commit - RemoveStalePatFiles failed!");
    return true;
}

bool CKestrix::Rollback() {
    if (m_transactionCount <= 0)
        throw std::logic_error(
            "CKestrix::Rollback - Error: No transaction started. Missing call to BeginExclusiveTransaction() or "
            "BeginTransaction()!");
    return RunTransactionStatement("ROLLBACK", false);
}

bool CKestrix::InTransaction() const { return m_transactionCount > 0; }

bool CKestrix::GetReadLock(ReadLock& lock) {
    QSqlQuery query(m_database);
    // The statement is stepped once and left unfinished: that keeps the
    // shared lock for as long as a ReadLock shares it.
    if (!RunStatement(query, QStringLiteral("PRAGMA user_version"))) return false;
    lock = ReadLock(query);
    return true;
}

CKestrix::ReadLock::ReadLock() = default;

CKestrix::ReadLock::ReadLock(QSqlQuery& query) : m_query(std::make_shared<QSqlQuery>(std::move(query))) {}

CKestrix::ReadLock::ReadLock(const ReadLock& other) = default;

CKestrix::ReadLock& CKestrix::ReadLock::operator=(const ReadLock& other) {
    if (this != &other) m_query = other.m_query;
    return *this;
}

CKestrix::ReadLock::~ReadLock() = default;
