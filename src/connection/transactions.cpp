// Explicit transactions and the read lock.
#include "connection/internal.h"

#include <QDebug>
#include <QSqlQuery>

#include <stdexcept>

// Foreign-key enforcement cannot change while a transaction is open, yet the
// operations that delete rows rely on its cascades (SetIndexer switches it off
// for the connection): an explicit transaction runs with enforcement on, and
// the connection's own setting comes back when the transaction is over.
bool CKestrix::RunTransactionStatement(const char* sql, int countChange) {
    ClearLastError();
    const bool begins = countChange > 0;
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
    if (done != begins && !m_foreignKeysOutsideTransaction) {
        const QSqlError error = m_lastError;
        EnableForeignKeys(false);
        m_lastError = error;
    }
    if (!done) return false;
    m_transactionCount += countChange;
    m_removePatFilesAfterCommit = false;
    return true;
}

bool CKestrix::BeginTransaction() {
    if (m_transactionCount > 0)
        throw std::logic_error(
            "CKestrix::BeginTransaction - Error: already started a transaction. Commit() or Rollback() must be called!");
    return RunTransactionStatement("BEGIN TRANSACTION", 1);
}

bool CKestrix::BeginExclusiveTransaction() {
    if (m_transactionCount > 0)
        throw std::logic_error(
            "CKestrix::BeginExclusiveTransaction - Error: already started a transaction. Commit() or Rollback() must be "
            "called!");
    return RunTransactionStatement("BEGIN EXCLUSIVE TRANSACTION", 1);
}

bool CKestrix::Commit() {
    if (m_transactionCount <= 0)
        throw std::logic_error(
            "CKestrix::Commit - Error: No transaction started. Missing call to BeginExclusiveTransaction() or "
            "BeginTransaction()!");
    const bool removeFiles = m_removePatFilesAfterCommit;
    if (!RunTransactionStatement("COMMIT", -1)) return false;
    // What the transaction queued may go now that it is kept.
    if (removeFiles && !RemoveStalePatFiles()) qWarning("CKestrix::Commit - RemoveStalePatFiles failed!");
    return true;
}

bool CKestrix::Rollback() {
    if (m_transactionCount <= 0)
        throw std::logic_error(
            "CKestrix::Rollback - Error: No transaction started. Missing call to BeginExclusiveTransaction() or "
            "BeginTransaction()!");
    return RunTransactionStatement("ROLLBACK", -1);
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
