// Clean-up of the indexing logs, of mobs no bin holds, and of stale ".pat"
// files queued in patcleanup.
#include "connection/internal.h"

#include <QSqlQuery>

#include <sqlite3.h>

#include <vector>

namespace {

struct RunningEntry {
    CKestrix::int64 id;
    CKestrix::int64 indexerId;
    QString startTime;
};

}  // namespace

bool CKestrix::CleanupIndexerEntries(const char* table, long staleAfterSeconds) {
    if (!EnsureSchema()) return false;
    // Deleting an entry must clear the bin's or mob's link to it.
    ForeignKeyScope foreignKeys(this, true);
    ClearLastError();
    const QString log = QLatin1String(table);
    {
        QSqlQuery query(m_database);
        if (!RunStatement(query, QStringLiteral("DELETE FROM %1 WHERE statusid = 5").arg(log))) return false;
    }
    // Read the running entries first, so that no SELECT stays open on the
    // table while its rows are deleted.
    std::vector<RunningEntry> running;
    {
        QSqlQuery query(m_database);
        if (!RunStatement(
                query, QStringLiteral("SELECT id, indexerid, starttime, stoptime FROM %1 WHERE statusid = 2").arg(log)))
            return false;
        while (query.next()) {
            const QString startTime = query.value(2).toString();
            if (startTime.isEmpty() || !query.value(3).toString().isEmpty()) continue;
            running.push_back({kestrix::ReadId(query.value(0)), kestrix::ReadId(query.value(1)), startTime});
        }
        if (!RowsEnded(query)) return false;
    }
    for (const RunningEntry& entry : running) {
        if (entry.indexerId != m_indexerId) {
            QSqlQuery age(m_database);
            if (!RunStatement(age, QStringLiteral("SELECT strftime('%s', 'now') - strftime('%s', ?)"),
                              {entry.startTime}))
                return false;
            // Signed: a start time ahead of this clock (another host's clock
            // runs fast) is fresh, not stale. NULL (unparseable) reads as 0.
            const qlonglong seconds = age.next() ? age.value(0).toLongLong() : 0;
            if (seconds <= staleAfterSeconds) continue;
        }
        QSqlQuery remove(m_database);
        if (!RunStatement(remove, QStringLiteral("DELETE FROM %1 WHERE id = ?").arg(log), {kestrix::IdValue(entry.id)}))
            return false;
    }
    return true;
}

bool CKestrix::CleanupBinIndexerEntries() { return CleanupIndexerEntries("binindexer", 5400); }

bool CKestrix::CleanupMobIndexerEntries() { return CleanupIndexerEntries("mobindexer", kestrix::kStaleMobEntrySeconds); }

bool CKestrix::DeleteMobIndexerEntries(const std::vector<int64>& ids) {
    if (ids.empty()) return false;
    if (!EnsureSchema()) return false;
    ForeignKeyScope foreignKeys(this, true);
    ClearLastError();
    QSqlQuery query(m_database);
    return RunStatement(
        query, QStringLiteral("DELETE FROM mobindexer WHERE id IN (") + kestrix::JoinIds(ids) + QLatin1Char(')'));
}

bool CKestrix::RemoveStalePatFiles() {
    if (!EnsureSchema()) return false;
    ClearLastError();
    // A removed file cannot be brought back, but a rollback can bring back
    // the completed entry that owns it: inside a transaction the queue waits,
    // and Commit empties it once the transaction is kept.
    sqlite3* handle = GetSqliteHandle();
    if (handle && !sqlite3_get_autocommit(handle)) {
        m_removePatFilesAfterCommit = true;
        return true;
    }
    m_removePatFilesAfterCommit = false;
    // A trigger calls remove_patfile() for each row; one failure undoes the
    // whole statement, so every path stays queued for a later attempt. A mob
    // re-indexed into the same path queued its old file under the name its
    // completed entry now owns again: that file stays, and so does its row,
    // until no completed entry names it.
    QSqlQuery query(m_database);
    return RunStatement(query, QStringLiteral("DELETE FROM patcleanup WHERE pat NOT IN "
                                              "(SELECT patfile FROM mobindexer WHERE statusid = 4 AND patfile IS NOT NULL)"));
}

bool CKestrix::ClearMobIndexerData() {
    ClearLastError();
    ForeignKeyScope foreignKeys(this, true);
    {
        QSqlQuery query(m_database);
        if (!RunStatement(query, QStringLiteral("DELETE FROM mobindexer"))) return false;
    }
    if (!RemoveStalePatFiles())
        qCWarning(kestrix::LogCategory, "CKestrix::ClearMobIndexerData - RemoveStalePatFiles failed!");
    return true;
}

bool CKestrix::DeleteUnreferencedMobs() {
    if (!EnsureSchema()) return false;
    ClearLastError();
    // References, memberships and log entries cascade with the mob; the
    // completed entries queue their ".pat" files.
    ForeignKeyScope foreignKeys(this, true);
    {
        QSqlQuery query(m_database);
        if (!RunStatement(query, QStringLiteral("DELETE FROM mob WHERE id IN (SELECT id FROM mob WHERE id NOT IN "
                                                "(SELECT DISTINCT binmob.mobid FROM binmob))")))
            return false;
    }
    if (!RemoveStalePatFiles())
        qCWarning(kestrix::LogCategory, "CKestrix::DeleteUnreferencedMobs - RemoveStalePatFiles failed!");
    return true;
}
