#include "project/attempt_notes.h"

#include <algorithm>

namespace kestrix_cli {

const char* const kAttemptTable = "mobattempt";

namespace {

// No foreign key: the library deletes and reuses log entries with foreign
// keys on or off, and a note must never stand in the way of either.
const char* const kAttemptTableStatement =
    "CREATE TABLE IF NOT EXISTS mobattempt ("
    "entryid INTEGER PRIMARY KEY, "  // mobindexer.id of the attempt
    "claimed TEXT, "                 // when the claim began, as the log writes times
    "refreshed TEXT, "               // the entry's start time as the claim's heartbeat last wrote it
    "stoptime TEXT, "                // the entry's stop time when the failure was noted
    "exitstatus INTEGER, "           // the engine's exit status; NULL: it did not exit by itself
    "reason TEXT, "                  // why the attempt failed, as the service said it
    "stderr TEXT)";                  // the last lines of the engine's stderr

void Note(Project& project, const QString& sql, const QVariantList& values) {
    project.Query(sql, values, QStringLiteral("Cannot note the attempt in %1").arg(QLatin1String(kAttemptTable)));
}

}  // namespace

bool HasAttemptTable(Project& project) {
    return project.Number(QStringLiteral("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?"),
                          {QLatin1String(kAttemptTable)}) > 0;
}

bool EnsureAttemptTable(Project& project) {
    long version = 0;
    if (project.Db().GetUserVersion(version) != 0)
        project.Fail(QStringLiteral("Cannot read the schema version of \"%1\"").arg(project.Options().path));
    if (version != kCurrentSchemaVersion || HasAttemptTable(project)) return false;
    project.Query(QLatin1String(kAttemptTableStatement), {}, QStringLiteral("Cannot create the attempt table"));
    return true;
}

void NoteClaim(Project& project, CKestrix::int64 entryId) {
    if (!HasAttemptTable(project)) return;
    Note(project,
         QStringLiteral("INSERT OR REPLACE INTO mobattempt(entryid, claimed, refreshed) "
                        "SELECT id, starttime, starttime FROM mobindexer e WHERE id = ? AND NOT EXISTS "
                        "(SELECT 1 FROM mobattempt a WHERE a.entryid = e.id AND a.refreshed = e.starttime)"),
         {qlonglong(entryId)});
}

void NoteHeartbeat(Project& project, CKestrix::int64 entryId) {
    if (!HasAttemptTable(project)) return;
    Note(project,
         QStringLiteral("UPDATE mobattempt SET refreshed = (SELECT starttime FROM mobindexer WHERE id = ?) "
                        "WHERE entryid = ?"),
         {qlonglong(entryId), qlonglong(entryId)});
}

void NoteFailure(Project& project, CKestrix::int64 entryId, const AttemptFailure& failure) {
    if (!HasAttemptTable(project)) return;
    // The claim's note stays; the stop time ties the failure's to this outcome.
    Note(project,
         QStringLiteral("INSERT OR REPLACE INTO mobattempt(entryid, claimed, refreshed, stoptime, exitstatus, "
                        "reason, stderr) SELECT e.id, a.claimed, a.refreshed, e.stoptime, ?, ?, ? FROM "
                        "mobindexer e LEFT JOIN mobattempt a ON a.entryid = e.id WHERE e.id = ?"),
         {failure.exitStatus ? QVariant(*failure.exitStatus) : QVariant(QMetaType(QMetaType::Int)), failure.reason,
          failure.stderrTail.isEmpty() ? QVariant(QMetaType(QMetaType::QString)) : QVariant(failure.stderrTail),
          qlonglong(entryId)});
}

void ForgetAttempt(Project& project, CKestrix::int64 entryId) {
    if (!HasAttemptTable(project)) return;
    Note(project, QStringLiteral("DELETE FROM mobattempt WHERE entryid = ?"), {qlonglong(entryId)});
}

QString ClaimedSql(bool hasTable, const QString& alias) {
    if (!hasTable) return alias + QStringLiteral(".starttime");
    // Any machine writes the table: a claim time that is no time is none.
    return QStringLiteral(
               "coalesce((SELECT a.claimed FROM mobattempt a WHERE a.entryid = %1.id AND a.refreshed = "
               "%1.starttime AND julianday(a.claimed) IS NOT NULL), %1.starttime)")
        .arg(alias);
}

QString FailureColumnsSql(bool hasTable, const QString& alias) {
    if (!hasTable) return QStringLiteral("NULL, NULL, NULL");
    // Bounded as the service writes them, whatever another writer put there.
    const char* const columns[] = {
        "CASE WHEN typeof(a.exitstatus) = 'integer' THEN a.exitstatus END",  // the exit status
        "substr(a.reason, 1, 1000)",                                         // the service's sentence
        "substr(a.stderr, -4096)",                                           // the stderr's last lines
    };
    QStringList selected;
    for (const char* column : columns)
        selected << QStringLiteral("(SELECT %1 FROM mobattempt a WHERE a.entryid = %2.id AND a.stoptime = %2.stoptime)")
                        .arg(QLatin1String(column), alias);
    return selected.join(QStringLiteral(", "));
}

QString StderrTail(const QStringList& lines) {
    QStringList kept;
    qsizetype bytes = 0;
    for (qsizetype i = lines.size() - 1; i >= 0 && kept.size() < kKeptStderrLines; --i) {
        const qsizetype size = lines.at(i).toUtf8().size() + (kept.isEmpty() ? 0 : 1);
        if (bytes + size <= kKeptStderrBytes) {
            kept.prepend(lines.at(i));
            bytes += size;
            continue;
        }
        if (kept.isEmpty()) {
            // The newest alone is too long: its end, cut between characters.
            QString line = lines.at(i);
            while (line.toUtf8().size() > kKeptStderrBytes) {
                qsizetype cut = std::max<qsizetype>(1, (line.toUtf8().size() - kKeptStderrBytes) / 4);
                if (cut < line.size() && line.at(cut).isLowSurrogate()) ++cut;
                line.remove(0, cut);
            }
            kept.prepend(line);
        }
        break;
    }
    return kept.join(QLatin1Char('\n'));
}

}  // namespace kestrix_cli
