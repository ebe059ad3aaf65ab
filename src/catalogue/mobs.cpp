// The mob table, and the walk up the references between mobs.
#include "connection/internal.h"

#include <QSqlQuery>

#include <limits>
#include <set>
#include <stdexcept>

namespace {

// Mob types are stored as signed 32-bit integers; a wider value would be
// stored as another type, so it is refused like a negative one.
void CheckMobArguments(long type, const std::string& name) {
    // The upper bound matters where long has 64 bits: 2147483647 passes and 2147483648 throws.
    // Where long has 32 bits, only a negative type can fail here.
    if (type < 0 || type > std::numeric_limits<std::int32_t>::max())
        throw std::out_of_range("CKestrix::AddMob: type is invalid!");
    if (name.empty()) throw std::invalid_argument("CKestrix::AddMob: name not initialized!");
}

}  // namespace

// Argument errors throw before id is touched. After that id is zeroed ahead of the first database
// call, so a false return leaves 0 in it, never a stale id. The smpteid is not looked up first;
// whether a repeated one is accepted is left to the table.
bool CKestrix::AddMob(const std::string& smpteid, long type, const std::string& name, unsigned long modified,
                      int64& id) {
    if (smpteid.empty()) throw std::invalid_argument("CKestrix::AddMob: smpteid not initialized!");
    CheckMobArguments(type, name);
    id = 0;
    if (!EnsureSchema()) return false;
    ClearLastError();
    QSqlQuery query(m_database);
    if (!RunStatement(query, QStringLiteral("INSERT INTO mob(smpteid, type, name, modified) VALUES(?, ?, ?, ?)"),
                      {kestrix::FromUtf8(smpteid), kestrix::Int32Value(type), kestrix::FromUtf8(name),
                       kestrix::TimeValue(modified)}))
        return false;
    id = kestrix::ReadId(query.lastInsertId());
    return true;
}

// False means either "no such mob" or a failed statement. GetLastError tells them apart, since it
// gives 0 when the mob is simply missing. In that case type, name and modified keep the caller's
// values, while id is 0 and status, if given, is NoStatus.
bool CKestrix::FindMob(const std::string& smpteid, long& type, std::string& name, unsigned long& modified, int64& id,
                       IndexerStatus* status) {
    if (smpteid.empty()) throw std::invalid_argument("CKestrix::FindMob: smpteid not initialized!");
    id = 0;
    if (status) *status = NoStatus;
    if (!EnsureSchema()) return false;
    ClearLastError();
    int64 mobIndexerId = 0;
    {
        // The inner scope destroys this query, and so releases its statement and read lock, before
        // the second lookup runs.
        QSqlQuery query(m_database);
        if (!RunStatement(query,
                          QStringLiteral("SELECT id, type, name, modified, mobindexerid FROM mob WHERE smpteid = ?"),
                          {kestrix::FromUtf8(smpteid)}))
            return false;
        if (!query.next()) return false;
        id = kestrix::ReadId(query.value(0));
        type = query.value(1).toInt();
        name = kestrix::ToUtf8(query.value(2).toString());
        modified = kestrix::ReadTime(query.value(3));
        mobIndexerId = kestrix::ReadId(query.value(4));
    }
    // A NULL mobindexerid reads as 0, so a mob without an indexer entry ends here with NoStatus. A
    // caller that passes no status is spared the second statement.
    if (!status || mobIndexerId <= 0) return true;
    QSqlQuery query(m_database);
    if (!RunStatement(query, QStringLiteral("SELECT statusid FROM mobindexer WHERE id = ?"),
                      {kestrix::IdValue(mobIndexerId)}))
        return false;
    // ReadTime serves here only for its unsigned 32-bit conversion; the column is no time. If the
    // mobindexer row is gone, the status stays NoStatus and the call still succeeds.
    if (query.next()) *status = static_cast<IndexerStatus>(kestrix::ReadTime(query.value(0)));
    return true;
}

// An UPDATE that matches no row is a success for SQLite, so true does not prove that a mob with
// this id exists. The smpteid cannot be changed here.
bool CKestrix::UpdateMob(const int64& id, long type, const std::string& name, unsigned long modified) {
    CheckMobArguments(type, name);
    ClearLastError();
    QSqlQuery query(m_database);
    return RunStatement(
        query, QStringLiteral("UPDATE mob SET name = ?, type = ?, modified = ? WHERE id = ?"),
        {kestrix::FromUtf8(name), kestrix::Int32Value(type), kestrix::TimeValue(modified), kestrix::IdValue(id)});
}

// Collects the mobs that refer to mobid directly or through other mobs. Say 2 and 3 refer to 1,
// and 4 refers to both: level "1" finds 2 and 3, level "2,3" finds 4 twice and keeps it once, and
// level "4" finds nothing, which ends the loop. Results are appended to refs, which is not cleared
// first and may hold part of the walk when false is returned.
bool CKestrix::FindMobRefsTo(const int64& mobid, std::vector<MobIDOffsetSecsPair>& refs) {
    ClearLastError();
    // Breadth first, one statement per level. The starting mob is left out of
    // the visited set, so a cycle back to it lists it once; every mob found
    // is marked, so the walk ends.
    std::set<int64> visited;
    QString level = QString::number(mobid);
    while (!level.isEmpty()) {
        // The ids go into the text because their number varies from level to level; they come from
        // QString::number, so they need no quoting. The join with mob drops references whose
        // referring mob has no row. The text must be built before level is cleared, as level then
        // gathers the next round.
        const QString sql = QStringLiteral(
                                "SELECT mobref.mobid, mobref.offsetinsecs, mobref.durationinsecs FROM mobref, mob "
                                "WHERE mobref.refmobid IN (%1) AND mobref.mobid = mob.id")
                                .arg(level);
        level.clear();
        QSqlQuery query(m_database);
        if (!RunStatement(query, sql)) return false;
        while (query.next()) {
            const int64 referring = kestrix::ReadId(query.value(0));
            // A mob that refers to several mobs of a level, or to one of them twice, is listed
            // with the first row read. Its offset and duration are those of that single reference,
            // not sums along the path from mobid.
            if (!visited.insert(referring).second) continue;
            if (!level.isEmpty()) level += QLatin1Char(',');
            level += QString::number(referring);
            MobIDOffsetSecsPair pair;
            pair.mobId = referring;
            pair.offsetInSecs = query.value(1).toDouble();
            pair.durationInSecs = query.value(2).toDouble();
            refs.push_back(pair);
        }
        // next() returns false at the end of the rows and on an error alike. Without this check an
        // interrupted read would pass for a complete walk.
        if (!RowsEnded(query)) return false;
    }
    return true;
}
