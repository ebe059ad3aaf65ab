// Maintenance of a project's database: creating or upgrading the schema,
// the log clean-ups with the removal of queued ".pat" files, and planner
// statistics.
#pragma once

#include "project.h"

#include <QString>
#include <QStringList>

namespace kestrix_cli {

struct SchemaOutcome {
    long before = 0;  // 0: a new file
    long after = 0;
};

// Creates version 3 in a new file or upgrades an older one.
SchemaOutcome BringSchemaUp(Project& project);
QString FormatSchemaOutcome(const QString& path, const SchemaOutcome& outcome);

struct CleanupSummary {
    long long binEntries = 0;  // log entries deleted
    long long mobEntries = 0;
    QStringList patFiles;  // queued ".pat" files removed
};

// Deletes aborted and stale log entries (those of the project's indexer,
// when one is set, at any age) and the queued ".pat" files, in one
// exclusive transaction so that the figures are exact.
CleanupSummary RunCleanup(Project& project);
QString FormatCleanup(const CleanupSummary& summary);

// The ".pat" files waiting for removal, oldest first.
QStringList QueuedPatFiles(Project& project);

// Runs ANALYZE; returns the number of statistics rows the planner now has.
long long GatherPlannerStatistics(Project& project);

}  // namespace kestrix_cli
