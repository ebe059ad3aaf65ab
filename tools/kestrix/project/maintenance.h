// Maintenance of a project's database: creating or upgrading the schema,
// the log clean-ups with the removal of queued ".pat" files, and planner
// statistics.
#pragma once

#include "project/project.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <vector>

namespace kestrix_cli {

struct SchemaOutcome {
    long before = 0;  // 0: a new file
    long after = 0;
};

// Creates version 3 in a new file or upgrades an older one, verifies the
// schema, and adds the work queue index (below). Throws CommandError when it
// cannot, or when the schema is damaged.
SchemaOutcome BringSchemaUp(Project& project);
// Throws CommandError naming the tables, indexes and triggers that the file
// lacks, or with the error of a schema that cannot be read.
void VerifySchema(Project& project);
QString FormatSchemaOutcome(const QString& path, const SchemaOutcome& outcome);
QJsonObject SchemaJson(const QString& path, const SchemaOutcome& outcome);

// A row of the ".pat" removal queue.
struct QueuedPatFile {
    long long row = 0;
    QString path;    // as stored
    QString reason;  // why it cannot be removed (for those that cannot)
};

struct CleanupSummary {
    long long binEntries = 0;  // log entries deleted
    long long mobEntries = 0;
    QStringList removed;                     // queued ".pat" files that were there and are gone
    QStringList alreadyGone;                 // queued paths where no file was left
    long long ownedAgain = 0;                // queued paths that a completed entry names again: they stay
    std::vector<QueuedPatFile> unremovable;  // refused or failing paths: they stay queued
    std::vector<QueuedPatFile> dropped;      // unremovable rows taken off the queue, files left
    QStringList orphans;                     // ".pat" files that nothing named, removed
};

// Deletes aborted and stale log entries (those of the project's indexer,
// when one is set, at any age) in one exclusive transaction, so that the
// figures are exact; then, outside any transaction so that every removal is
// final when it is reported, works through the queued ".pat" files one row
// at a time. A row that cannot go (a refused path, a directory, a file the
// user may not remove) stays queued and is reported, or with
// dropUnremovable is taken off the queue, its file left as it is. Last, the
// library's sweep of the ".pat" files that no entry and no queued row names
// and that are older than CKestrix::UnnamedPatFileAge(): those of a service
// that was killed, or cut off before it could record its outcome or remove
// its file. A live claim's file is named by its running entry.
CleanupSummary RunCleanup(Project& project, bool dropUnremovable = false);
QString FormatCleanup(const CleanupSummary& summary);
QJsonObject CleanupJson(const CleanupSummary& summary);

// The ".pat" files waiting for removal, oldest first.
QStringList QueuedPatFiles(Project& project);

// The indexes the tool adds beside the schema's own: they lie outside its
// creation (whose count of schema changes they would upset), so they are
// added to files of the current version afterwards; the library and every
// peer work unchanged on a file that has them, and user_version stays.
// - the work queue index, which keeps the search for the next master clip
//   flat as a project grows: mob_mobindexerid_idx alone also holds every
//   mob without an entry that is not a master clip;
// - the log time indexes, for the latest log entries and the first one;
// - the service index, for each service's counts, pace and last entries;
// - the failure index, for the newest failed clips, filtered and counted.
struct ToolIndex {
    const char* name;
    const char* table;
    const char* columns;
    const char* kind;  // "work queue index", as the tool names it in its output
};
const std::vector<ToolIndex>& ToolIndexes();
extern const char* const kWorkQueueIndexName;
// "CREATE INDEX IF NOT EXISTS ..." of that index.
QString ToolIndexStatement(const ToolIndex& index);
QString WorkQueueIndexStatement();
bool HasWorkQueueIndex(Project& project);
// The names of the tool's indexes that the file lacks.
QStringList MissingToolIndexes(Project& project);
// Creates the missing ones on a file of the current schema version and
// returns those it created. Looks before it writes, so that a file that has
// them is not written (and its change marker not stamped) again.
std::vector<ToolIndex> EnsureToolIndexes(Project& project);

// Runs ANALYZE; returns the number of statistics rows the planner now has.
long long GatherPlannerStatistics(Project& project);
QString FormatPlannerStatistics(const QString& path, long long rows);
QJsonObject PlannerStatisticsJson(const QString& path, long long rows);

}  // namespace kestrix_cli
