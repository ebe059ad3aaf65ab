/*
 * Creates, upgrades and checks a project's schema, cleans its logs and file queue, and renders the
 * outcomes as text or JSON. BringSchemaUp() compares the file with a freshly built reference
 * schema before it adds the tool's own indexes and the attempt table, so the check does not demand
 * those. RunCleanup() passes one CleanupSummary through its steps: the logs in a single
 * transaction, the queued files a row at a time, then the files that nothing names. Failures leave
 * as exceptions, except that a queued file that cannot be removed is recorded in the summary and
 * the loop goes on.
 */
#include "project/maintenance.h"

#include "cli/printable.h"
#include "project/attempt_notes.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QSqlError>

namespace kestrix_cli {

// Lists the whole queue, including paths that a completed entry names again, which RunCleanup()
// counts as ownedAgain and leaves alone. The two figures can therefore differ.
QStringList QueuedPatFiles(Project& project) {
    return project.Column(QStringLiteral("SELECT pat FROM patcleanup ORDER BY id"));
}

SchemaOutcome BringSchemaUp(Project& project) {
    CKestrix& db = project.Db();
    SchemaOutcome outcome;
    if (db.GetUserVersion(outcome.before) != 0)
        project.Fail(QStringLiteral("Cannot read the schema version of \"%1\"").arg(project.Options().path));
    // Refused before InitializeSchema() runs, so that a file from a newer tool is not written to.
    if (outcome.before > kCurrentSchemaVersion)
        throw CommandError(QStringLiteral("\"%1\" holds schema version %2, which is newer than this tool (version %3).")
                               .arg(project.Options().path)
                               .arg(outcome.before)
                               .arg(kCurrentSchemaVersion));
    if (!db.InitializeSchema()) project.Fail(QStringLiteral("Cannot create or upgrade the schema"));
    if (db.GetUserVersion(outcome.after) != 0) project.Fail(QStringLiteral("Cannot read the new schema version"));
    // Verified even when the version was already current: user_version alone does not show that a
    // table, index or trigger has been lost. A damaged file throws here, before the two steps
    // below add anything to it.
    VerifySchema(project);
    EnsureToolIndexes(project);
    EnsureAttemptTable(project);
    return outcome;
}

namespace {

// "type name" of the tables, indexes and triggers in the schema that query's
// connection reads, sorted.
QStringList SchemaObjects(QSqlQuery query, const QString& what) {
    // An entry reads like "index mob_type_mobindexerid_idx"; with the type in front, a table and
    // an index are told apart when the lists are compared.
    query.setForwardOnly(true);
    QStringList objects;
    if (query.exec(QStringLiteral("SELECT type || ' ' || name FROM sqlite_master "
                                  "WHERE type IN ('table', 'index', 'trigger') ORDER BY type, name")))
        while (query.next()) objects << query.value(0).toString();
    // Stands after the loop because next() returns false at the end of the rows and on an error
    // alike. It also catches an exec() that failed, so a partial list is not returned as a whole
    // one.
    Project::CheckQuery(query, what);
    return objects;
}

}  // namespace

// The comparison goes one way and by type and name. Objects that the file has beyond the
// reference, such as the tool's indexes, pass; a table of the right name with other columns passes
// too.
void VerifySchema(Project& project) {
    const QString path = project.Options().path;
    QStringList expected;
    {
        // The library's own creation in an empty database is the measure.
        CKestrix reference(":memory:", CKestrix::DefaultFileSystem);
        if (!reference.InitializeSchema()) throw CommandError(QStringLiteral("Cannot create the reference schema."));
        // The query is handed over by value and ends with the call, before the reference database
        // closes at the end of this block. Only the strings outlive it.
        expected =
            SchemaObjects(QSqlQuery(reference.GetDatabase()), QStringLiteral("Cannot read the reference schema"));
    }
    const QStringList present = SchemaObjects(QSqlQuery(project.Db().GetDatabase()),
                                              QStringLiteral("The schema of \"%1\" is damaged").arg(path));
    QStringList missing;
    for (const QString& object : expected)
        if (!present.contains(object)) missing << object;
    if (!missing.isEmpty())
        throw CommandError(QStringLiteral("The schema of \"%1\" is damaged: it lacks %2.")
                               .arg(path, missing.join(QStringLiteral(", "))));
}

// The version before decides the wording: 0 to 3 is "Created", 2 to 3 is "Upgraded", and 3 to 3 is
// "already holds". Zero is tested first, as it also differs from the version after.
QString FormatSchemaOutcome(const QString& path, const SchemaOutcome& outcome) {
    if (outcome.before == 0) return QStringLiteral("Created schema version %1 in %2.\n").arg(outcome.after).arg(path);
    if (outcome.before != outcome.after)
        return QStringLiteral("Upgraded %1 from schema version %2 to %3.\n")
            .arg(path)
            .arg(outcome.before)
            .arg(outcome.after);
    return QStringLiteral("%1 already holds schema version %2.\n").arg(path).arg(outcome.after);
}

QJsonObject SchemaJson(const QString& path, const SchemaOutcome& outcome) {
    // The same three cases in the same order as in FormatSchemaOutcome(); a change to one belongs
    // in the other, or text and JSON will disagree.
    const QString change = outcome.before == 0             ? QStringLiteral("created")
                           : outcome.before != outcome.after ? QStringLiteral("upgraded")
                                                             : QStringLiteral("unchanged");
    // The versions are long, for which QJsonValue has no constructor of its own; without the casts
    // the conversion would be ambiguous.
    return QJsonObject{{QStringLiteral("database"), path},
                       {QStringLiteral("schemaVersionBefore"), static_cast<double>(outcome.before)},
                       {QStringLiteral("schemaVersion"), static_cast<double>(outcome.after)},
                       {QStringLiteral("change"), change}};
}

namespace {

// The queued paths that a removal may take: one that a completed entry names
// again (a clip re-indexed into the same path) stays, as the library keeps it.
const char* const kRemovableQueue =
    "pat NOT IN (SELECT patfile FROM mobindexer WHERE statusid = 4 AND patfile IS NOT NULL)";

void CleanUpLogs(Project& project, CleanupSummary& summary) {
    CKestrix& db = project.Db();
    if (!db.BeginExclusiveTransaction()) project.Fail(QStringLiteral("Cannot lock the database for the clean-up"));
    try {
        // The library's clean-up calls are used here for success or failure only, so the number
        // deleted is the difference of two counts: 12 entries before and 9 after give 3. Both
        // counts lie inside the exclusive transaction, where no other process can add entries
        // between them.
        const long long binEntries = project.Number(QStringLiteral("SELECT count(*) FROM binindexer"));
        const long long mobEntries = project.Number(QStringLiteral("SELECT count(*) FROM mobindexer"));
        if (!db.CleanupBinIndexerEntries()) project.Fail(QStringLiteral("Cannot clean up the bin-indexing log"));
        // Has to come before the attempt notes are deleted below: that statement keeps the notes
        // whose entry still exists, so it must see the log as the clean-up left it.
        if (!db.CleanupMobIndexerEntries()) project.Fail(QStringLiteral("Cannot clean up the mob-indexing log"));
        summary.binEntries = binEntries - project.Number(QStringLiteral("SELECT count(*) FROM binindexer"));
        summary.mobEntries = mobEntries - project.Number(QStringLiteral("SELECT count(*) FROM mobindexer"));
        // The notes of the entries that went with them.
        if (HasAttemptTable(project))
            project.Query(QStringLiteral("DELETE FROM mobattempt WHERE entryid NOT IN (SELECT id FROM mobindexer)"), {},
                          QStringLiteral("Cannot clean up the attempt notes"));
        if (!db.Commit()) project.Fail(QStringLiteral("Cannot commit the clean-up of the logs"));
    } catch (const CommandError&) {
        // The transaction may already be over when a statement or the commit has failed, hence the
        // question before the rollback. The summary may hold counts by then, but the rethrow keeps
        // RunCleanup() from returning them.
        if (db.InTransaction()) db.Rollback();
        throw;
    }
}

// Takes a row off the queue without removing its file: the trigger on the
// queue removes the file of the path a row holds when it goes, and an empty
// path removes nothing.
void DropQueuedRow(Project& project, long long row) {
    CKestrix& db = project.Db();
    // Both statements share one transaction, so that a failed delete also undoes the update: the
    // row then stays queued with the path it had, and a later clean-up can try it again.
    if (!db.BeginTransaction()) project.Fail(QStringLiteral("Cannot drop queued row %1").arg(row));
    try {
        project.Query(QStringLiteral("UPDATE patcleanup SET pat = '' WHERE id = ?"), {row},
                      QStringLiteral("Cannot drop queued row %1").arg(row));
        project.Query(QStringLiteral("DELETE FROM patcleanup WHERE id = ?"), {row},
                      QStringLiteral("Cannot drop queued row %1").arg(row));
        if (!db.Commit()) project.Fail(QStringLiteral("Cannot drop queued row %1").arg(row));
    } catch (const CommandError&) {
        if (db.InTransaction()) db.Rollback();
        throw;
    }
}

// What a service that was killed or cut off left: files that nothing names.
void RemoveUnnamedPatFiles(Project& project, CleanupSummary& summary) {
    std::vector<std::string> removed;
    // The library fills the list with the names it removed; they are UTF-8 and are converted for
    // the summary.
    if (!project.Db().RemoveUnnamedPatFiles(&removed))
        project.Fail(QStringLiteral("Cannot look for .pat files that nothing names"));
    for (const std::string& name : removed) summary.orphans << FromUtf8(name);
}

}  // namespace

CleanupSummary RunCleanup(Project& project, bool dropUnremovable) {
    CleanupSummary summary;
    // The logs go first because the queue is filtered by the completed entries in mobindexer: what
    // this step deletes there no longer keeps a path from being removed.
    CleanUpLogs(project, summary);

    std::vector<QueuedPatFile> queue;
    {
        // The rows are copied out and the query ends with this block, so no read is open on
        // patcleanup while the loop below deletes from it. The filter's subquery leaves out NULL
        // patfiles because NOT IN against a list that holds a NULL is never true, and no row would
        // be found.
        QSqlQuery rows = project.Query(
            QStringLiteral("SELECT id, pat FROM patcleanup WHERE %1 ORDER BY id").arg(QLatin1String(kRemovableQueue)));
        while (rows.next()) queue.push_back({rows.value(0).toLongLong(), rows.value(1).toString(), QString()});
        Project::CheckQuery(rows, QStringLiteral("Cannot read the queued .pat files"));
    }
    summary.ownedAgain = project.Number(
        QStringLiteral("SELECT count(*) FROM patcleanup WHERE NOT (%1)").arg(QLatin1String(kRemovableQueue)));
    // One row to a statement: the library's removal is all or nothing, so one
    // path that can never go would keep every other file on disk.
    for (QueuedPatFile& entry : queue) {
        // Looked up before the delete, since the delete's trigger takes the file away. exists()
        // follows a symbolic link and is false for one whose target is gone, so the link itself is
        // asked for as well.
        const bool wasThere = QFileInfo(project.PatFilePath(entry.path)).exists() ||
                              QFileInfo(project.PatFilePath(entry.path)).isSymLink();
        QSqlQuery remove(project.Db().GetDatabase());
        remove.setForwardOnly(true);
        // The filter is repeated in the delete because a completed entry may have come to name the
        // path since the queue was read. Such a row affects nothing, just like one that another
        // process has taken, and goes into neither list.
        const bool ran = remove.prepare(
            QStringLiteral("DELETE FROM patcleanup WHERE id = ? AND %1").arg(QLatin1String(kRemovableQueue)));
        remove.addBindValue(entry.row);
        if (!ran || !remove.exec()) {
            // Only code 1 is tied to this one path. With 5 (SQLITE_BUSY), for example,
            // CheckQuery() throws and the clean-up ends; the rows deleted before it stay deleted,
            // as each statement was committed by itself.
            const QSqlError error = remove.lastError();
            // remove_patfile() fails its statement with the plain error code;
            // anything else (a lock, the disk) ends the clean-up.
            if (error.nativeErrorCode() != QLatin1String("1"))
                Project::CheckQuery(remove,
                                    QStringLiteral("Cannot remove the queued .pat file \"%1\"").arg(entry.path));
            entry.reason = error.databaseText().trimmed();
            summary.unremovable.push_back(entry);
            continue;
        }
        if (remove.numRowsAffected() == 0) continue;  // another process took it meanwhile
        (wasThere ? summary.removed : summary.alreadyGone) << entry.path;
    }
    if (dropUnremovable) {
        // Each row moves to dropped only after its own transaction went through. The list is
        // cleared after the loop, so that unremovable ends up naming just the rows that are still
        // queued.
        for (const QueuedPatFile& entry : summary.unremovable) {
            DropQueuedRow(project, entry.row);
            summary.dropped.push_back(entry);
        }
        summary.unremovable.clear();
    }
    RemoveUnnamedPatFiles(project, summary);
    return summary;
}

// The first line counts a queued path as done whether or not its file was still there: 3 removed
// and 2 already gone read as 5 queued files, and the lines below tell them apart.
QString FormatCleanup(const CleanupSummary& summary) {
    QString text =
        QStringLiteral("Removed %1, %2 and %3.\n")
            .arg(Count(summary.binEntries, QStringLiteral("bin log entry"), QStringLiteral("bin log entries")),
                 Count(summary.mobEntries, QStringLiteral("mob log entry"), QStringLiteral("mob log entries")),
                 Count(static_cast<long long>(summary.removed.size() + summary.alreadyGone.size()),
                       QStringLiteral("queued .pat file"), QStringLiteral("queued .pat files")));
    for (const QString& file : summary.removed) text += QStringLiteral("  removed %1\n").arg(Printable(file));
    for (const QString& file : summary.alreadyGone) text += QStringLiteral("  already gone %1\n").arg(Printable(file));
    if (summary.ownedAgain > 0)
        text += QStringLiteral("Kept %1 that a completed entry names again.\n")
                    .arg(Count(summary.ownedAgain, QStringLiteral("queued .pat file"),
                               QStringLiteral("queued .pat files")));
    for (const QueuedPatFile& entry : summary.dropped)
        text += QStringLiteral("  dropped row %1 \"%2\" from the queue, the file left as it is: %3\n")
                    .arg(entry.row)
                    .arg(Printable(entry.path), Printable(entry.reason));
    if (!summary.orphans.isEmpty())
        text += QStringLiteral("Removed %1 that nothing named, left by a service that was killed or cut off.\n")
                    .arg(Count(summary.orphans.size(), QStringLiteral(".pat file"), QStringLiteral(".pat files")));
    for (const QString& file : summary.orphans) text += QStringLiteral("  removed %1\n").arg(Printable(file));
    return text;
}

const char* const kWorkQueueIndexName = "mob_type_mobindexerid_idx";

// The work queue index has to stay first, because WorkQueueIndexStatement() takes the front entry.
// The list is built on the first call and lives until the process ends, so callers may keep the
// reference.
const std::vector<ToolIndex>& ToolIndexes() {
    static const std::vector<ToolIndex> kIndexes = {
        {kWorkQueueIndexName, "mob", "type, mobindexerid", "work queue index"},
        {"mobindexer_starttime_idx", "mobindexer", "starttime", "log time index"},
        {"binindexer_starttime_idx", "binindexer", "starttime", "log time index"},
        {"mobindexer_indexerid_statusid_stoptime_idx", "mobindexer", "indexerid, statusid, stoptime", "service index"},
        {"mobindexer_statusid_stoptime_indexerid_idx", "mobindexer", "statusid, stoptime, indexerid", "failure index"},
    };
    return kIndexes;
}

// The parts go into the text directly, since SQL cannot bind identifiers as values; they come from
// the table above. The log time index of mobindexer gives "CREATE INDEX IF NOT EXISTS
// mobindexer_starttime_idx ON mobindexer (starttime)".
QString ToolIndexStatement(const ToolIndex& index) {
    return QStringLiteral("CREATE INDEX IF NOT EXISTS %1 ON %2 (%3)")
        .arg(QLatin1String(index.name), QLatin1String(index.table), QLatin1String(index.columns));
}

QString WorkQueueIndexStatement() { return ToolIndexStatement(ToolIndexes().front()); }

bool HasWorkQueueIndex(Project& project) { return !MissingToolIndexes(project).contains(kWorkQueueIndexName); }

// An index counts as present by its name alone. Changing the columns of an entry under the same
// name would leave existing files with the old index, so new columns need a new name.
QStringList MissingToolIndexes(Project& project) {
    const QStringList present = project.Column(QStringLiteral("SELECT name FROM sqlite_master WHERE type = 'index'"));
    QStringList missing;
    for (const ToolIndex& index : ToolIndexes())
        if (!present.contains(QLatin1String(index.name))) missing << QLatin1String(index.name);
    return missing;
}

std::vector<ToolIndex> EnsureToolIndexes(Project& project) {
    long version = 0;
    if (project.Db().GetUserVersion(version) != 0)
        project.Fail(QStringLiteral("Cannot read the schema version of \"%1\"").arg(project.Options().path));
    std::vector<ToolIndex> created;
    // A file of another version is left as it is and reported as nothing created; that is no
    // error.
    if (version != kCurrentSchemaVersion) return created;
    const QStringList missing = MissingToolIndexes(project);
    for (const ToolIndex& index : ToolIndexes()) {
        if (!missing.contains(QLatin1String(index.name))) continue;
        // IF NOT EXISTS covers another process that creates the index after the look above; the
        // index is then still listed as created. No transaction is opened here, so when a later
        // index fails, a caller without one of its own keeps the earlier ones, and the next call
        // adds the rest.
        project.Query(ToolIndexStatement(index), {},
                      QStringLiteral("Cannot create the %1 %2").arg(QLatin1String(index.kind), QLatin1String(index.name)));
        created.push_back(index);
    }
    return created;
}

QJsonObject CleanupJson(const CleanupSummary& summary) {
    // Unremovable and dropped rows share one shape. Paths appear as stored here, while
    // FormatCleanup() passes them through Printable() for the terminal.
    auto rows = [](const std::vector<QueuedPatFile>& entries) {
        QJsonArray array;
        for (const QueuedPatFile& entry : entries)
            array.append(QJsonObject{{QStringLiteral("row"), entry.row},
                                     {QStringLiteral("path"), entry.path},
                                     {QStringLiteral("reason"), entry.reason}});
        return array;
    };
    return QJsonObject{{QStringLiteral("binEntries"), static_cast<double>(summary.binEntries)},
                       {QStringLiteral("mobEntries"), static_cast<double>(summary.mobEntries)},
                       {QStringLiteral("removed"), QJsonArray::fromStringList(summary.removed)},
                       {QStringLiteral("alreadyGone"), QJsonArray::fromStringList(summary.alreadyGone)},
                       {QStringLiteral("ownedAgain"), summary.ownedAgain},
                       {QStringLiteral("unremovable"), rows(summary.unremovable)},
                       {QStringLiteral("dropped"), rows(summary.dropped)},
                       {QStringLiteral("orphansRemoved"), QJsonArray::fromStringList(summary.orphans)}};
}

long long GatherPlannerStatistics(Project& project) {
    project.Query(QStringLiteral("ANALYZE"), {}, QStringLiteral("Cannot gather planner statistics"));
    // Has to follow ANALYZE, which creates sqlite_stat1 when the file has none yet.
    return project.Number(QStringLiteral("SELECT count(*) FROM sqlite_stat1"));
}

QString FormatPlannerStatistics(const QString& path, long long rows) {
    return QStringLiteral("Gathered planner statistics for %1: %2.\n")
        .arg(path, Count(rows, QStringLiteral("statistics row"), QStringLiteral("statistics rows")));
}

QJsonObject PlannerStatisticsJson(const QString& path, long long rows) {
    return QJsonObject{{QStringLiteral("database"), path}, {QStringLiteral("statisticsRows"), static_cast<double>(rows)}};
}

}  // namespace kestrix_cli
