// The mob-indexing cycle: an index service picks a master clip, claims it in
// the mob-indexer log and records the outcome and its ".pat" file.
#include "connection/internal.h"

#include <QSqlQuery>

#include <stdexcept>

namespace {

const char* const kNeverIndexedQuery =
    "SELECT mob.smpteid, bin.name, bin.id FROM mob, bin, binmob WHERE mob.type = 7 AND "
    "(mob.mobindexerid IS NULL OR mob.mobindexerid = 0) AND (mob.id = binmob.mobid) AND (bin.id = binmob.binid) AND "
    "(bin.hostid IS NULL OR bin.hostid=?) LIMIT 1";
const char* const kReindexQuery =
    "SELECT mob.smpteid, bin.name, bin.id, mobindexer.statusid FROM mob, bin, binmob, mobindexer WHERE mob.type = 7 "
    "AND (mobindexer.id = mob.mobindexerid) AND (mobindexer.statusid IN (0, 4, 5, 6, 7)) AND "
    "(mob.id = binmob.mobid) AND (bin.id = binmob.binid) AND (bin.hostid IS NULL OR bin.hostid=?) "
    "ORDER BY mobindexer.starttime ASC LIMIT 1";
const char* const kRetryQuery =
    "SELECT mob.smpteid, bin.name, bin.id, mobindexer.statusid FROM mob, bin, binmob, mobindexer WHERE mob.type = 7 "
    "AND (mobindexer.id = mob.mobindexerid) AND (mobindexer.statusid IN (0, 5, 6, 7)) AND "
    "(mob.id = binmob.mobid) AND (bin.id = binmob.binid) AND (bin.hostid IS NULL OR bin.hostid=?) "
    "ORDER BY mobindexer.starttime ASC LIMIT 1";

}  // namespace

bool CKestrix::FindNextMobToIndex(const int64* /*hostId*/, std::string& smpteid, std::string& binName, int64& binId,
                                  IndexerStatus& status, bool retryFailed, bool reindexCompleted) {
    if (!EnsureSchema()) return false;
    ClearLastError();
    status = NoStatus;
    // Never-indexed master clips come first; each later query runs only when
    // the one before found nothing.
    const struct {
        const char* sql;
        bool wanted;
        bool hasStatus;
    } queries[] = {
        {kNeverIndexedQuery, true, false},
        {kReindexQuery, reindexCompleted, true},
        {kRetryQuery, retryFailed, true},
    };
    for (const auto& candidate : queries) {
        if (!candidate.wanted) continue;
        QSqlQuery query(m_database);
        if (!RunStatement(query, QLatin1String(candidate.sql), {kestrix::IdValue(m_hostId)})) return false;
        if (!query.next()) continue;
        smpteid = kestrix::ToUtf8(query.value(0).toString());
        binName = kestrix::ToUtf8(query.value(1).toString());
        binId = kestrix::ReadId(query.value(2));
        if (candidate.hasStatus) status = static_cast<IndexerStatus>(query.value(3).toInt());
        return true;
    }
    return false;
}

bool CKestrix::BeginIndexingMob(const std::string& smpteid, bool reindex) {
    if (m_mobId > 0) throw std::runtime_error("CKestrix::BeginIndexingMob: already indexing a mob!");
    if (smpteid.empty()) throw std::runtime_error("CKestrix::BeginIndexingMob: smpteid is uninitialized!");
    long type = 0;
    std::string name;
    unsigned long modified = 0;
    int64 mobId = 0;
    if (!FindMob(smpteid, type, name, modified, mobId, nullptr)) return false;
    ClearLastError();
    int64 entryId = 0;
    {
        QSqlQuery query(m_database);
        if (!RunStatement(query, QStringLiteral("SELECT mobindexerid FROM mob WHERE id = ?"),
                          {kestrix::IdValue(mobId)}))
            return false;
        if (!query.next()) return false;
        entryId = kestrix::ReadId(query.value(0));
    }
    long current = NoStatus;
    if (entryId > 0) {
        QSqlQuery query(m_database);
        if (!RunStatement(query, QStringLiteral("SELECT statusid FROM mobindexer WHERE id = ?"),
                          {kestrix::IdValue(entryId)}))
            return false;
        if (!query.next()) return false;
        current = query.value(0).toInt();
    }
    // A finished index is redone only on request; a running one is left to
    // its indexer when re-indexing.
    if (current == Completed && !reindex) return false;
    if (current == Indexing && reindex) return false;
    const int64 existingEntryId = entryId;
    const bool opened = OpenMobEntry(mobId, modified, entryId, QStringLiteral(""));
    // A new entry whose link from the mob failed is still this object's
    // last one, until the next claim.
    if (opened || (existingEntryId == 0 && entryId > 0)) m_mobIndexerId = entryId;
    if (!opened) return false;
    m_mobId = mobId;
    return true;
}

bool CKestrix::OpenMobEntry(int64 mobId, unsigned long modified, int64& entryId, const QString& patFile) {
    if (entryId > 0) {
        // Leaving a completed entry queues its old ".pat" file (trigger).
        QSqlQuery query(m_database);
        if (!RunStatement(query,
                          QStringLiteral("UPDATE mobindexer SET indexerid = ?, mobModified = ?, "
                                         "starttime = strftime('%Y-%m-%d %H:%M:%f', 'now'), stoptime = ?, "
                                         "statusid = ?, patfile = ? WHERE id = ?"),
                          {kestrix::IdValue(m_indexerId), kestrix::TimeValue(modified), QStringLiteral(""),
                           kestrix::Int32Value(Indexing), patFile, kestrix::IdValue(entryId)}))
            return false;
        return true;
    }
    {
        QSqlQuery query(m_database);
        // Only while the mob is there: with foreign keys off, an entry for
        // a mob that another connection has just pruned would name no mob.
        if (!RunStatement(query,
                          QStringLiteral("INSERT INTO mobindexer(mobid, indexerid, mobModified, starttime, "
                                         "statusid, patfile) SELECT id, ?, ?, "
                                         "strftime('%Y-%m-%d %H:%M:%f', 'now'), ?, ? FROM mob WHERE id = ?"),
                          {kestrix::IdValue(m_indexerId), kestrix::TimeValue(modified),
                           kestrix::Int32Value(Indexing), patFile, kestrix::IdValue(mobId)}))
            return false;
        if (query.numRowsAffected() == 0) return false;
        entryId = kestrix::ReadId(query.lastInsertId());
    }
    QSqlQuery query(m_database);
    return RunStatement(query, QStringLiteral("UPDATE mob SET mobindexerid = ? WHERE id = ?"),
                        {kestrix::IdValue(entryId), kestrix::IdValue(mobId)});
}

bool CKestrix::EndIndexingMob(IndexerStatus status, std::string patFile) {
    if (m_mobId <= 0) return false;
    ClearLastError();
    bool recorded = true;
    if (m_mobIndexerId > 0) {
        // One statement: another indexer that took the same entry sees either
        // outcome whole, never a completed entry without its file. An
        // unsuccessful attempt owns no ".pat" file.
        const bool unsuccessful = status == Aborted || status == Failed || status == Offline;
        QSqlQuery query(m_database);
        if (!RunStatement(query,
                          QStringLiteral("UPDATE mobindexer SET statusid = ?, "
                                         "stoptime = strftime('%Y-%m-%d %H:%M:%f', 'now'), patfile = ? WHERE id = ?"),
                          {kestrix::IdValue(status), unsuccessful ? QStringLiteral("") : kestrix::FromUtf8(patFile),
                           kestrix::IdValue(m_mobIndexerId)}))
            return false;
        // The entry went while the work ran (a clean-up, or its mob was
        // pruned): nothing records the outcome, and the caller's file is its own.
        recorded = query.numRowsAffected() > 0;
    }
    m_mobId = 0;
    m_mobIndexerId = 0;
    return recorded;
}
