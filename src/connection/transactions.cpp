// Explicit transactions and the read lock.
#include "connection/internal.h"

#include <QSqlQuery>

#include <stdexcept>

bool CKestrix::BeginTransaction() {
    if (m_transactionCount > 0)
        throw std::logic_error(
            "CKestrix::BeginTransaction - Error: already started a transaction. Commit() or Rollback() must be called!");
    ClearLastError();
    QSqlQuery query(m_database);
    if (!RunStatement(query, QStringLiteral("BEGIN TRANSACTION"))) return false;
    ++m_transactionCount;
    return true;
}

bool CKestrix::BeginExclusiveTransaction() {
    if (m_transactionCount > 0)
        throw std::logic_error(
            "CKestrix::BeginExclusiveTransaction - Error: already started a transaction. Commit() or Rollback() must be "
            "called!");
    ClearLastError();
    QSqlQuery query(m_database);
    if (!RunStatement(query, QStringLiteral("BEGIN EXCLUSIVE TRANSACTION"))) return false;
    ++m_transactionCount;
    return true;
}

bool CKestrix::Commit() {
    if (m_transactionCount <= 0)
        throw std::logic_error(
            "CKestrix::Commit - Error: No transaction started. Missing call to BeginExclusiveTransaction() or "
            "BeginTransaction()!");
    ClearLastError();
    QSqlQuery query(m_database);
    if (!RunStatement(query, QStringLiteral("COMMIT"))) return false;
    --m_transactionCount;
    return true;
}

bool CKestrix::Rollback() {
    if (m_transactionCount <= 0)
        throw std::logic_error(
            "CKestrix::Rollback - Error: No transaction started. Missing call to BeginExclusiveTransaction() or "
            "BeginTransaction()!");
    ClearLastError();
    QSqlQuery query(m_database);
    if (!RunStatement(query, QStringLiteral("ROLLBACK"))) return false;
    --m_transactionCount;
    return true;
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
