/*
 * Works on a project's database through its Project; failures leave through project.Fail or a
 * CommandError, and results come back as small structs that the Format functions turn into text.
 * Bringing the schema up ends by adding the work queue index, which is created only once the file
 * holds the current version. The clean-up counts and deletes inside one transaction, so its
 * database changes take effect together or are rolled back.
 */
#include "maintenance.h"

namespace kestrix_cli {

QStringList QueuedPatFiles(Project& project) {
    return project.Column(QStringLiteral("SELECT pat FROM patcleanup ORDER BY id"));
}

SchemaOutcome BringSchemaUp(Project& project) {
    CKestrix& db = project.Db();
    SchemaOutcome outcome;
    if (db.GetUserVersion(outcome.before) != 0)
        project.Fail(QStringLiteral("Cannot read the schema version of \"%1\"").arg(project.Options().path));
    // Refused before InitializeSchema runs, so that a file from a newer tool is not touched; a
    // version equal to kCurrentSchemaVersion passes.
    if (outcome.before > kCurrentSchemaVersion)
        throw CommandError(QStringLiteral("\"%1\" holds schema version %2, which is newer than this tool (version %3).")
                               .arg(project.Options().path)
                               .arg(outcome.before)
                               .arg(kCurrentSchemaVersion));
    if (!db.InitializeSchema()) project.Fail(QStringLiteral("Cannot create or upgrade the schema"));
    if (db.GetUserVersion(outcome.after) != 0) project.Fail(QStringLiteral("Cannot read the new schema version"));
    EnsureWorkQueueIndex(project);
    return outcome;
}

QString FormatSchemaOutcome(const QString& path, const SchemaOutcome& outcome) {
    if (outcome.before == 0) return QStringLiteral("Created schema version %1 in %2.\n").arg(outcome.after).arg(path);
    if (outcome.before != outcome.after)
        return QStringLiteral("Upgraded %1 from schema version %2 to %3.\n")
            .arg(path)
            .arg(outcome.before)
            .arg(outcome.after);
    return QStringLiteral("%1 already holds schema version %2.\n").arg(path).arg(outcome.after);
}

CleanupSummary RunCleanup(Project& project) {
    CKestrix& db = project.Db();
    if (!db.BeginExclusiveTransaction()) project.Fail(QStringLiteral("Cannot lock the database for the clean-up"));
    auto fail = [&](const QString& what) {
        // The error text is read before the rollback, which is itself a database call and may
        // replace it.
        const QString reason = what + QStringLiteral(": ") + project.LastErrorText();
        db.Rollback();
        throw CommandError(reason);
    };
    CleanupSummary summary;
    try {
        // Other writers are kept out until the commit, so before minus after is what this run
        // deleted: 120 entries before and 95 after give 25.
        const long long binEntries = project.Number(QStringLiteral("SELECT count(*) FROM binindexer"));
        const long long mobEntries = project.Number(QStringLiteral("SELECT count(*) FROM mobindexer"));
        if (!db.CleanupBinIndexerEntries()) fail(QStringLiteral("Cannot clean up the bin-indexing log"));
        if (!db.CleanupMobIndexerEntries()) fail(QStringLiteral("Cannot clean up the mob-indexing log"));
        // Read while the queue still has its rows; after RemoveStalePatFiles there would be
        // nothing left to list.
        const QStringList queued = QueuedPatFiles(project);
        // Success empties the whole queue.
        if (!db.RemoveStalePatFiles()) fail(QStringLiteral("Cannot remove the queued .pat files"));
        summary.patFiles = queued;
        summary.binEntries = binEntries - project.Number(QStringLiteral("SELECT count(*) FROM binindexer"));
        summary.mobEntries = mobEntries - project.Number(QStringLiteral("SELECT count(*) FROM mobindexer"));
    } catch (const CommandError&) {
        // A failure raised through fail has already rolled back; one from a query may arrive with
        // the transaction still open.
        if (db.InTransaction()) db.Rollback();
        throw;
    }
    if (!db.Commit()) fail(QStringLiteral("Cannot commit the clean-up"));
    return summary;
}

QString FormatCleanup(const CleanupSummary& summary) {
    QString text = QStringLiteral("Removed %1 bin log entries, %2 mob log entries and %3 queued .pat files.\n")
                       .arg(summary.binEntries)
                       .arg(summary.mobEntries)
                       .arg(summary.patFiles.size());
    for (const QString& file : summary.patFiles) text += QStringLiteral("  removed %1\n").arg(file);
    return text;
}

// The index is looked up by this name alone, so a change of its columns under the same name would
// not reach files that already have it.
const char* const kWorkQueueIndexName = "mob_type_mobindexerid_idx";

bool HasWorkQueueIndex(Project& project) {
    return project.Number(QStringLiteral("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name = ?"),
                          {QLatin1String(kWorkQueueIndexName)}) > 0;
}

bool EnsureWorkQueueIndex(Project& project) {
    long version = 0;
    if (project.Db().GetUserVersion(version) != 0)
        project.Fail(QStringLiteral("Cannot read the schema version of \"%1\"").arg(project.Options().path));
    // False covers both a file of another version and one that has the index already; IF NOT
    // EXISTS below covers a process that creates it after this look.
    if (version != kCurrentSchemaVersion || HasWorkQueueIndex(project)) return false;
    project.Query(QStringLiteral("CREATE INDEX IF NOT EXISTS %1 ON mob (type, mobindexerid)")
                      .arg(QLatin1String(kWorkQueueIndexName)),
                  {}, QStringLiteral("Cannot create the work queue index"));
    return true;
}

long long GatherPlannerStatistics(Project& project) {
    // ANALYZE creates sqlite_stat1 when it is lacking, so the count below has a table to read.
    project.Query(QStringLiteral("ANALYZE"), {}, QStringLiteral("Cannot gather planner statistics"));
    return project.Number(QStringLiteral("SELECT count(*) FROM sqlite_stat1"));
}

}  // namespace kestrix_cli
