// Progress of phonetic indexing: counts of master clips, the bins that still
// hold work, and the ".pat" files of completed mobs.
#include "connection/internal.h"

#include <QSqlQuery>

// Runs a count statement for the three public counts, binding the values to its '?' marks in
// order. The count is zeroed first, so a caller that ignores a false result reads 0, not an old
// number. A failed EnsureSchema returns before ClearLastError, which keeps its error readable.
bool CKestrix::CountMasterMobs(const QString& sql, std::initializer_list<QVariant> values, unsigned long& count) {
    count = 0;
    if (!EnsureSchema()) return false;
    ClearLastError();
    QSqlQuery query(m_database);
    if (!RunStatement(query, sql, values)) return false;
    // count(*) without GROUP BY yields exactly one row, even over empty tables, so a missing row
    // is a failure and not a zero.
    if (!query.next()) return false;
    // Only the low 32 bits are kept, whatever the width of unsigned long: 4294967297 would come
    // out as 1.
    count = static_cast<quint32>(query.value(0).toLongLong());
    return true;
}

bool CKestrix::GetNumMasterMobs(unsigned long& count) {
    // No join with bins and no host filter: a completed clip held by two visible bins counts once
    // here but twice in GetNumIndexCompletedMobs, and a clip in no bin counts only here.
    return CountMasterMobs(QStringLiteral("SELECT count(*) FROM mob WHERE mob.type = 7"), {}, count);
}

// The host-filtered counts count memberships: a master clip held by two
// visible bins counts twice.
bool CKestrix::GetNumIndexCompletedMobs(unsigned long& count) {
    return CountMasterMobs(
        QStringLiteral("SELECT count(*) FROM mob, bin, binmob, mobindexer WHERE mob.type = 7 AND "
                       "mob.mobindexerid NOT NULL AND (mob.id = binmob.mobid) AND (bin.id = binmob.binid) AND "
                       "(mob.mobindexerid = mobindexer.id) AND (bin.hostid IS NULL OR bin.hostid=?) AND "
                       "(mobindexer.statusid = 4)"),
        {kestrix::IdValue(m_hostId)}, count);
}

// A clip whose current entry has a status other than 4 is counted neither here nor as completed,
// so the two counts need not add up to all memberships.
bool CKestrix::GetNumUnindexedMobs(unsigned long& count) {
    return CountMasterMobs(
        QStringLiteral("SELECT count(*) FROM mob, bin, binmob WHERE mob.type = 7 AND "
                       "(mob.mobindexerid IS NULL OR mob.mobindexerid = 0) AND (mob.id = binmob.mobid) AND "
                       "(bin.id = binmob.binid) AND (bin.hostid IS NULL OR bin.hostid=?)"),
        {kestrix::IdValue(m_hostId)}, count);
}

// Both results are added to what the caller passes in; nothing is cleared, and rows read before a
// failure stay.
bool CKestrix::FindBinsWithMobsToIndex(std::vector<std::string>& bins, std::set<std::string>& completed) {
    if (!EnsureSchema()) return false;
    ClearLastError();
    {
        // Bins holding a master clip without an entry or with an unfinished
        // one (running entries included), most recently modified first.
        QSqlQuery query(m_database);
        // UNION drops equal rows, so a bin with many waiting clips is listed once. Each half has
        // its own '?', hence the host id twice.
        if (!RunStatement(
                query,
                QStringLiteral(
                    "SELECT bin.name, bin.modified FROM mob, bin, binmob WHERE mob.type = 7 AND "
                    "(mob.id = binmob.mobid) AND (bin.id = binmob.binid) AND (bin.hostid IS NULL OR bin.hostid=?) AND "
                    "(mob.mobindexerid IS NULL OR mob.mobindexerid = 0) UNION "
                    "SELECT bin.name, bin.modified FROM mob, bin, binmob, mobindexer WHERE mob.type = 7 AND "
                    "(mob.id = binmob.mobid) AND (bin.id = binmob.binid) AND (bin.hostid IS NULL OR bin.hostid=?) AND "
                    "(mob.mobindexerid = mobindexer.id AND mobindexer.statusid != 4) ORDER BY bin.modified DESC"),
                {kestrix::IdValue(m_hostId), kestrix::IdValue(m_hostId)}))
            return false;
        while (query.next()) bins.push_back(kestrix::ToUtf8(query.value(0).toString()));
        if (!RowsEnded(query)) return false;
    }
    QSqlQuery query(m_database);
    // Joined through mobindexer.mobid, not mob.mobindexerid: a mob with an older completed entry
    // is included even if its current entry is unfinished.
    if (!RunStatement(query, QStringLiteral("SELECT mob.smpteid FROM mobindexer, mob "
                                            "WHERE statusid=%1 AND mobindexer.mobid=mob.id")
                                 .arg(Completed)))
        return false;
    while (query.next()) completed.insert(kestrix::ToUtf8(query.value(0).toString()));
    return RowsEnded(query);
}

// A null list means every mob. A mob with several completed log rows can yield several pairs.
bool CKestrix::FindMobIndexFiles(const std::vector<int64>* mobIds, std::vector<MobIDFilePair>& files) {
    if (!EnsureSchema()) return false;
    ClearLastError();
    QString sql = QStringLiteral("SELECT mobid, patfile FROM mobindexer WHERE statusid=%1").arg(Completed);
    // An empty list selects nothing.
    if (mobIds) sql += QStringLiteral(" AND mobid IN (") + kestrix::JoinIds(*mobIds) + QLatin1Char(')');
    QSqlQuery query(m_database);
    if (!RunStatement(query, sql)) return false;
    while (query.next()) {
        MobIDFilePair pair;
        pair.patFile = kestrix::ToUtf8(query.value(1).toString());
        // A NULL patfile reads as an empty string and is skipped too.
        if (pair.patFile.empty()) continue;
        pair.mobId = kestrix::ReadId(query.value(0));
        files.push_back(pair);
    }
    return RowsEnded(query);
}
