// The bin-indexing pass: one bin's mobs, column values, references and script
// text mirrored into the database, with the bin's entry in the bin-indexer log.
#include "connection/internal.h"

#include <QSqlQuery>

#include <stdexcept>

namespace {

// A time exactly one hour off is the same file seen across a daylight-saving
// shift, so it counts as unchanged. The difference is taken on 32 bits.
bool IsUnchanged(unsigned long modified, unsigned long stored) {
    const quint32 difference = static_cast<quint32>(modified) - static_cast<quint32>(stored);
    return difference == 0 || difference == 3600 || difference == static_cast<quint32>(-3600);
}

}  // namespace

bool CKestrix::BeginIndexingBin(const std::string& name, BinType type, unsigned long modified, bool force) {
    if (m_binId > 0) throw std::runtime_error("CKestrix::BeginIndexingBin: Already indexing a bin!");
    ClearLastError();
    int64 binId = 0;
    BinType storedType = Bin;
    unsigned long storedModified = 0;
    int64 binIndexerId = 0;
    IndexerStatus status = NoStatus;
    if (FindBin(name, binId, storedType, storedModified, binIndexerId, status)) {
        // An id whose entry is gone (deleted while foreign keys were off)
        // is no entry: the bin must be indexed again.
        const bool hasEntry = binIndexerId > 0 && status != NoStatus;
        if (hasEntry && IsUnchanged(modified, storedModified) && status != Aborted && !force) return false;
        if (!UpdateBin(binId, name, type, modified)) return false;
        // The bin's memberships are rebuilt by this pass; their column values
        // go with them.
        ForeignKeyScope foreignKeys(this, true);
        QSqlQuery query(m_database);
        if (!RunStatement(query, QStringLiteral("DELETE FROM binmob WHERE binid = ?"), {kestrix::IdValue(binId)}))
            return false;
        m_binId = binId;
        m_binMobsDeleted = true;
    } else if (!AddBin(name, type, modified, m_binId)) {
        return false;
    }
    if (binIndexerId > 0) {
        QSqlQuery query(m_database);
        if (!RunStatement(query,
                          QStringLiteral("UPDATE binindexer SET indexerid = ?, binModified = ?, "
                                         "starttime = datetime('now'), stoptime = ?, statusid = ? WHERE id = ?"),
                          {kestrix::IdValue(m_indexerId), kestrix::TimeValue(modified), QStringLiteral(""),
                           kestrix::Int32Value(Indexing), kestrix::IdValue(binIndexerId)}))
            return false;
        if (query.numRowsAffected() > 0) {
            m_binIndexerId = binIndexerId;
            return true;
        }
        // The entry is gone; the pass gets a new one.
    }
    {
        QSqlQuery query(m_database);
        if (!RunStatement(query,
                          QStringLiteral("INSERT INTO binindexer(binid, indexerid, binModified, starttime, statusid) "
                                         "VALUES(?, ?, ?, datetime('now'), ?)"),
                          {kestrix::IdValue(m_binId), kestrix::IdValue(m_indexerId), kestrix::TimeValue(modified),
                           kestrix::Int32Value(Indexing)}))
            return false;
        m_binIndexerId = kestrix::ReadId(query.lastInsertId());
    }
    QSqlQuery query(m_database);
    return RunStatement(query, QStringLiteral("UPDATE bin SET binindexerid = ? WHERE id = ?"),
                        {kestrix::IdValue(m_binIndexerId), kestrix::IdValue(m_binId)});
}

bool CKestrix::SetScriptText(const std::string& text) {
    if (!IsIndexingBin()) return false;
    ClearLastError();
    bool exists = false;
    {
        QSqlQuery query(m_database);
        if (!RunStatement(query, QStringLiteral("SELECT rowid FROM script WHERE rowid = ?"),
                          {kestrix::IdValue(m_binId)}))
            return false;
        exists = query.next();
    }
    return exists ? UpdateScript(m_binId, text) : AddScript(m_binId, text);
}

bool CKestrix::BeginAddMob(const std::string& smpteid, long type, const std::string& name, unsigned long modified) {
    if (m_binId <= 0)
        throw std::runtime_error("CKestrix::BeginAddMob: BeginIndexingBin must be called successfully first!");
    if (m_mobId > 0 || IsAddingMob()) throw std::runtime_error("CKestrix::BeginAddMob: Already indexing a mob!");
    // Checked before the lookup, which may already change memberships.
    const QString mobName = kestrix::FromUtf8(name);
    ClearLastError();
    // Without a transaction another connection's pruning may take the mob
    // between its lookup (or insert) and its membership, while it is in no
    // bin: the membership is inserted only while the mob is there, and a mob
    // that went is added again.
    for (int attempt = 0;; ++attempt) {
        long storedType = 0;
        std::string storedName;
        unsigned long storedModified = 0;
        int64 mobId = 0;
        if (FindMob(smpteid, storedType, storedName, storedModified, mobId, nullptr)) {
            if (static_cast<quint32>(modified) > static_cast<quint32>(storedModified) &&
                !UpdateMob(mobId, type, name, modified))
                return false;
            if (m_binMobsDeleted) {
                // A second appearance in the same re-index replaces the first,
                // and the mob's references are written again by this pass.
                ForeignKeyScope foreignKeys(this, true);
                QSqlQuery memberships(m_database);
                if (!RunStatement(memberships, QStringLiteral("DELETE FROM binmob WHERE mobid = ? AND binid = ?"),
                                  {kestrix::IdValue(mobId), kestrix::IdValue(m_binId)}))
                    return false;
                QSqlQuery references(m_database);
                if (!RunStatement(references, QStringLiteral("DELETE FROM mobref WHERE mobid = ?"),
                                  {kestrix::IdValue(mobId)}))
                    return false;
            }
        } else if (m_lastError.isValid() || !AddMob(smpteid, type, name, modified, mobId)) {
            // A failed lookup is not a missing mob.
            return false;
        }
        QSqlQuery query(m_database);
        if (!RunStatement(query,
                          QStringLiteral("INSERT INTO binmob(binid, mobid, name, modified) "
                                         "SELECT ?, id, ?, ? FROM mob WHERE id = ?"),
                          {kestrix::IdValue(m_binId), mobName, kestrix::TimeValue(modified),
                           kestrix::IdValue(mobId)}))
            return false;
        if (query.numRowsAffected() > 0) {
            m_binMobId = kestrix::ReadId(query.lastInsertId());
            m_mobId = mobId;
            return true;
        }
        if (attempt == 9) {
            m_lastError = QSqlError(QStringLiteral("The mob was deleted by another connection each time it was added"),
                                    QString(), QSqlError::StatementError, QStringLiteral("-1"));
            return false;
        }
    }
}

bool CKestrix::AddMobSystemColumn(const std::string& bincolumnname, const std::string& value) {
    return AddMobColumn(false, bincolumnname, value);
}

bool CKestrix::AddMobCustomColumn(const std::string& bincolumnname, const std::string& value) {
    return AddMobColumn(true, bincolumnname, value);
}

bool CKestrix::AddMobColumn(bool custom, const std::string& bincolumnname, const std::string& value) {
    if (m_binMobId <= 0)
        throw std::runtime_error("CKestrix::AddMobColumn: BeginAddMob must be called successfully first!");
    // Checked before a new column is added for it.
    const QString text = kestrix::FromUtf8(value);
    ClearLastError();
    int64 columnId = 0;
    if (!FindBinColumn(custom, bincolumnname, columnId)) {
        // A failed lookup is not a missing column.
        if (m_lastError.isValid() || !AddBinColumn(custom, bincolumnname, columnId)) return false;
    }
    QSqlQuery query(m_database);
    return RunStatement(query, QStringLiteral("INSERT INTO columndata(binmobid, bincolumnid, value) VALUES(?, ?, ?)"),
                        {kestrix::IdValue(m_binMobId), kestrix::IdValue(columnId), text});
}

bool CKestrix::EndAddMob() {
    m_binMobId = 0;
    m_mobId = 0;
    return true;
}

bool CKestrix::AddMobRef(const int64& fromMobid, const int64& toMobid, double offsetInSecs, double durationInSecs) {
    if (m_binId <= 0)
        throw std::runtime_error("CKestrix::AddMobRef: BeginIndexingBin must be called successfully first!");
    if (fromMobid <= 0) throw std::runtime_error("CKestrix::AddMobRef: fromMobid is not valid!");
    if (toMobid <= 0) throw std::runtime_error("CKestrix::AddMobRef: toMobid is not valid!");
    ClearLastError();
    // Bound as reals: whole seconds are stored as integers by the columns'
    // affinity, fractions survive.
    QSqlQuery query(m_database);
    return RunStatement(
        query,
        QStringLiteral("INSERT OR REPLACE INTO mobref(mobid, refmobid, offsetinsecs, durationinsecs) "
                       "VALUES(?, ?, ?, ?)"),
        {kestrix::IdValue(fromMobid), kestrix::IdValue(toMobid), QVariant(offsetInSecs), QVariant(durationInSecs)});
}

bool CKestrix::EndIndexingBin(IndexerStatus status) {
    if (!IsIndexingBin()) return false;
    if (m_binIndexerId > 0) {
        ClearLastError();
        {
            QSqlQuery query(m_database);
            if (!RunStatement(
                    query,
                    QStringLiteral("UPDATE binindexer SET statusid = ?, stoptime = datetime('now') WHERE id = ?"),
                    {kestrix::IdValue(status), kestrix::IdValue(m_binIndexerId)}))
                return false;
        }
        // A pass that did not finish may have left mobs out that the bin
        // still holds; only a finished re-index may prune.
        if (status != Aborted && status != Failed && m_binMobsDeleted) DeleteUnreferencedMobs();
    }
    m_mobId = 0;
    m_binIndexerId = 0;
    m_binId = 0;
    m_binMobsDeleted = false;
    return true;
}

bool CKestrix::IsIndexingBin() const { return m_binId > 0; }

bool CKestrix::IsAddingMob() const { return m_binMobId > 0; }
