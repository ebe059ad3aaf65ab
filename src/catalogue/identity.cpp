// Hosts and indexers: the machine and the index service a connection works as.
#include "connection/internal.h"

#include <QSqlQuery>

#include <sqlite3.h>

#include <stdexcept>

bool CKestrix::FindOrInsertRow(const QString& select, const QString& insert, std::initializer_list<QVariant> values,
                               int64& id) {
    const auto find = [&](bool* found) {
        QSqlQuery query(m_database);
        if (!RunStatement(query, select, values)) return false;
        *found = query.next();
        if (*found) id = kestrix::ReadId(query.value(0));
        return true;
    };
    bool found = false;
    if (!find(&found)) return false;
    if (found) return true;
    QSqlQuery query(m_database);
    if (RunStatement(query, insert, values)) {
        id = kestrix::ReadId(query.lastInsertId());
        return true;
    }
    // Another connection (two services of one host starting together) may
    // have inserted the same row between the look and the insert, which then
    // fails on the row's uniqueness: the row is there, and is the answer.
    if (GetLastError(nullptr) != SQLITE_CONSTRAINT) return false;
    const QSqlError failure = m_lastError;
    ClearLastError();
    if (find(&found) && found) return true;
    if (!found) m_lastError = failure;
    return false;
}

bool CKestrix::SetHost(const std::string& name, int64& id) {
    if (!EnsureSchema()) return false;
    ClearLastError();
    int64 hostId = 0;
    if (!FindOrInsertRow(QStringLiteral("SELECT id from host WHERE name = ?"),
                         QStringLiteral("INSERT INTO host(name) VALUES(?)"), {kestrix::FromUtf8(name)}, hostId))
        return false;
    id = hostId;
    m_hostId = hostId;
    return true;
}

bool CKestrix::SetHost(const std::string& name) {
    if (m_hostId > 0) throw std::runtime_error("CKestrix::SetHost: Already called!");
    if (name.empty()) throw std::invalid_argument("CKestrix::SetHost: name was not initialized!");
    return SetHost(name, m_hostId);
}

CKestrix::int64 CKestrix::GetHost() const { return m_hostId; }

bool CKestrix::SetIndexer(const std::string& name, int64& id) {
    if (name.empty()) throw std::invalid_argument("CKestrix::SetIndexer: name was not initialized!");
    if (!EnsureSchema()) return false;
    // Empty pieces do not count: "a//b" and "/a/b/" name host a, indexer b.
    const QStringList pieces = kestrix::FromUtf8(name).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (pieces.size() != 2)
        throw std::invalid_argument("CKestrix::SetIndexer: name not of the form 'hostName/indexerName'!");
    int64 hostId = 0;
    if (!SetHost(kestrix::ToUtf8(pieces.at(0)), hostId)) return false;
    ClearLastError();
    int64 indexerId = 0;
    if (!FindOrInsertRow(QStringLiteral("SELECT id from indexer WHERE name = ? AND hostid = ?"),
                         QStringLiteral("INSERT INTO indexer(name, hostid) VALUES(?, ?)"),
                         {pieces.at(1), kestrix::IdValue(hostId)}, indexerId))
        return false;
    id = indexerId;
    return true;
}

bool CKestrix::SetIndexer(const std::string& name) {
    if (m_indexerId > 0) throw std::runtime_error("CKestrix::SetIndexer: Indexer already set!");
    if (!SetIndexer(name, m_indexerId)) return false;
    // An indexer works without foreign-key checks; the operations that need
    // cascades switch them on for their own duration.
    return EnableForeignKeys(false);
}
