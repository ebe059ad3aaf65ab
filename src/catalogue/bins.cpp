// The bin table: adding, finding, updating, listing, loading and deleting bins.
#include "connection/internal.h"

#include <QSqlQuery>

#include <stdexcept>

namespace {

// A bin outside the project carries an absolute path of one machine. The
// database is shared by hosts of every platform, so the test reads the text
// alone, the same everywhere: "/x", "\x", "\\server\share" and "D:x" are
// absolute; "1:x" and every other name are relative.
bool IsAbsoluteBinName(const QString& name) {
    if (name.isEmpty()) return false;
    const QChar first = name.at(0);
    if (first == QLatin1Char('/') || first == QLatin1Char('\\')) return true;
    const bool asciiLetter = (first >= QLatin1Char('a') && first <= QLatin1Char('z')) ||
                             (first >= QLatin1Char('A') && first <= QLatin1Char('Z'));
    return asciiLetter && name.size() > 1 && name.at(1) == QLatin1Char(':');
}

// Types are checked as unsigned, so negative values are refused as well.
bool IsValidBinType(CKestrix::BinType type) { return static_cast<unsigned int>(type) <= 1; }

CKestrix::BinType ReadBinType(const QVariant& value) { return static_cast<CKestrix::BinType>(value.toInt()); }

}  // namespace

bool CKestrix::AddBin(const std::string& name, BinType type, unsigned long modified, int64& id) {
    if (name.empty()) throw std::invalid_argument("CKestrix::AddBin: name == NULL!");
    if (!IsValidBinType(type)) throw std::out_of_range("CKestrix::AddBin: type is invalid!");
    const QString binName = kestrix::FromUtf8(name);
    const bool absolute = IsAbsoluteBinName(binName);
    if (absolute && m_hostId <= 0)
        throw std::invalid_argument("CKestrix::AddBin: m_hostId invalid for absolute bin path");
    id = 0;
    if (!EnsureSchema()) return false;
    ClearLastError();
    QSqlQuery query(m_database);
    const bool inserted =
        absolute ? RunStatement(
                       query, QStringLiteral("INSERT INTO bin(name, type, modified, hostid) VALUES(?, ?, ?, ?)"),
                       {binName, kestrix::Int32Value(type), kestrix::TimeValue(modified), kestrix::IdValue(m_hostId)})
                 : RunStatement(query, QStringLiteral("INSERT INTO bin(name, type, modified) VALUES(?, ?, ?)"),
                                {binName, kestrix::Int32Value(type), kestrix::TimeValue(modified)});
    if (!inserted) return false;
    id = kestrix::ReadId(query.lastInsertId());
    return true;
}

bool CKestrix::FindBin(const std::string& name, int64& id, BinType& type, unsigned long& modified, int64& binIndexerId,
                       IndexerStatus& status) {
    if (name.empty()) throw std::invalid_argument("CKestrix::SetBinIndexer: name not initialized!");
    id = 0;
    binIndexerId = 0;
    status = NoStatus;
    if (!EnsureSchema()) return false;
    ClearLastError();
    {
        QSqlQuery query(m_database);
        if (!RunStatement(query, QStringLiteral("SELECT id, type, modified, binindexerid FROM bin WHERE name = ?"),
                          {kestrix::FromUtf8(name)}))
            return false;
        if (!query.next()) return false;
        id = kestrix::ReadId(query.value(0));
        type = ReadBinType(query.value(1));
        modified = kestrix::ReadTime(query.value(2));
        binIndexerId = kestrix::ReadId(query.value(3));
    }
    if (binIndexerId <= 0) return true;
    QSqlQuery query(m_database);
    if (!RunStatement(query, QStringLiteral("SELECT binindexer.statusid FROM binindexer WHERE binindexer.id = ?"),
                      {kestrix::IdValue(binIndexerId)}))
        return false;
    if (query.next()) status = static_cast<IndexerStatus>(kestrix::ReadTime(query.value(0)));
    return true;
}

bool CKestrix::UpdateBin(const int64& binid, const std::string& name, BinType type, unsigned long modified) {
    if (binid <= 0) throw std::out_of_range("CKestrix::UpdateBin: binid is invalid!");
    if (name.empty()) throw std::invalid_argument("CKestrix::UpdateBin: name not initialized!");
    if (!IsValidBinType(type)) throw std::out_of_range("CKestrix::UpdateBin: type is invalid!");
    ClearLastError();
    QSqlQuery query(m_database);
    return RunStatement(
        query, QStringLiteral("UPDATE bin SET name = ?, type = ?, modified = ? WHERE id = ?"),
        {kestrix::FromUtf8(name), kestrix::Int32Value(type), kestrix::TimeValue(modified), kestrix::IdValue(binid)});
}

bool CKestrix::DeleteBinRows(const QString& sql, std::initializer_list<QVariant> values) {
    if (!EnsureSchema()) return false;
    // With enforcement on, the bin's memberships, column values and log
    // entries cascade; a trigger removes its script row.
    ForeignKeyScope foreignKeys(this, true);
    ClearLastError();
    {
        QSqlQuery query(m_database);
        if (!RunStatement(query, sql, values)) return false;
        if (query.numRowsAffected() <= 0) return false;
    }
    DeleteUnreferencedMobs();
    return true;
}

bool CKestrix::DeleteBin(const int64& binid) {
    return DeleteBinRows(QStringLiteral("DELETE FROM bin WHERE id = ?"), {kestrix::IdValue(binid)});
}

bool CKestrix::DeleteBins(const std::vector<int64>& binIds) {
    if (binIds.empty()) return false;
    return DeleteBinRows(QStringLiteral("DELETE FROM bin WHERE id IN (") + kestrix::JoinIds(binIds) + QLatin1Char(')'),
                         {});
}

bool CKestrix::GetAllBins(std::map<std::string, unsigned long>& bins) {
    if (!EnsureSchema()) return false;
    ClearLastError();
    QSqlQuery query(m_database);
    if (!RunStatement(query, QStringLiteral("SELECT name, modified FROM bin WHERE (hostid IS NULL OR hostid=?)"),
                      {kestrix::IdValue(m_hostId)}))
        return false;
    while (query.next()) bins.emplace(kestrix::ToUtf8(query.value(0).toString()), kestrix::ReadTime(query.value(1)));
    return RowsEnded(query);
}

bool CKestrix::GetHostBins(QMap<QString, int64>& bins) {
    if (!EnsureSchema()) return false;
    ClearLastError();
    QSqlQuery query(m_database);
    if (!RunStatement(query, QStringLiteral("SELECT name, id FROM bin WHERE hostid = ?"), {kestrix::IdValue(m_hostId)}))
        return false;
    while (query.next()) bins[query.value(0).toString()] = kestrix::ReadId(query.value(1));
    return RowsEnded(query);
}

bool CKestrix::LoadBinDataMap(CreateKeyFunc createKeyFunc, void* context, std::map<std::string, BinData>& bins) {
    if (!createKeyFunc) throw std::invalid_argument("CKestrix::LoadBinDataMap: createKeyFunc is NULL!");
    bins.clear();
    QSqlQuery query(m_database);
    if (!RunStatement(query,
                      QStringLiteral("SELECT id, name, type, modified, hostid FROM bin "
                                     "WHERE (hostid IS NULL OR hostid=?) ORDER BY id"),
                      {kestrix::IdValue(m_hostId)}))
        return false;
    while (query.next()) {
        BinData binData;
        binData.id = kestrix::ReadId(query.value(0));
        binData.name = kestrix::ToUtf8(query.value(1).toString());
        binData.type = ReadBinType(query.value(2));
        binData.modified = kestrix::ReadTime(query.value(3));
        binData.hostId = kestrix::ReadId(query.value(4));
        std::string key;
        if (!createKeyFunc(binData, key, context)) return false;
        bins.emplace(std::move(key), std::move(binData));
    }
    return RowsEnded(query);
}
