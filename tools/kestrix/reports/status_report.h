// What "kestrix status" shows: the state of the catalogue and of the
// indexing work, through the library's progress queries and a few queries
// of the tool's own.
#pragma once

#include "project/project.h"
#include "reports/failure_report.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <optional>
#include <utility>
#include <vector>

namespace kestrix_cli {

struct LogEntry {
    QString kind;     // "bin" or "mob"
    QString subject;  // bin name, or the mob's SMPTE id
    QString indexer;  // host/name
    QString status;
    QString start;  // ISO 8601 in UTC ("2026-12-31T07:06:38.902Z"); empty when not recorded
    QString stop;
    QString patFile;  // mob entries
    // A running mob entry: when its claim began (its start time is the last
    // heartbeat's), and how long it has run; empty and none otherwise.
    QString claimed;
    std::optional<double> runningSeconds;
};

struct StatusReport {
    QString database;
    QString host;  // empty: the project's own bins only
    long schemaVersion = 0;
    bool workQueueIndex = false;  // see ToolIndexes
    QStringList missingIndexes;   // of ToolIndexes
    QString language;  // the phonetic indexing language; empty when none is set
    long long bins = 0;
    long long scriptBins = 0;
    long long mobs = 0;
    unsigned long masterClips = 0;
    unsigned long completed = 0;                            // master clips whose entry is completed
    unsigned long notIndexed = 0;                           // bin memberships of master clips without an entry
    std::vector<std::pair<QString, long long>> mobEntries;  // status name, count
    // Each master clip once, by the status of its current log entry
    // ("notIndexed" without one); the figures add up to masterClips.
    std::vector<std::pair<QString, long long>> masterClipStates;
    long long databaseBytes = 0;
    bool plannerStatistics = false;  // ANALYZE has filled sqlite_stat1
    QStringList binsWithWorkLeft;
    QStringList queuedPatFiles;
    std::vector<std::pair<QString, QStringList>> hosts;  // host, its indexers
    std::vector<LogEntry> latest;
    FailureReport failures;  // the newest few, and how many there are
};

// How many of the newest failed clips and bins status shows, and how many
// lines of each clip's stderr its text gives.
constexpr long long kStatusFailures = 5;
constexpr int kStatusStderrLines = 3;

// "2 h 05 min", "3 min 07 s", "12 s": how long a claim has run.
QString RunningForText(double seconds);

// A log time as the library stores it ("2026-12-31 07:06:38.902", UTC) in
// ISO 8601 with its zone; empty stays empty, anything unreadable as it is.
QString IsoTime(const QString& stored);
// The same for JSON, where a time not yet there is null, not "".
QJsonValue TimeOrNull(const QString& stored);

// The master clips and their states, each figure counted inside an index
// (no row of the project is read), so that it costs the same at a thousand
// clips as at a million.
struct MasterClipCounts {
    unsigned long all = 0;
    // The mob log's entries by status, in the order of the status ids; every
    // status is there, zero or not.
    std::vector<std::pair<QString, long long>> entries;
    // Each master clip by the status of its entry ("notIndexed" without one,
    // first), adding up to all: the entries by status, since only master
    // clips are claimed and each keeps one entry.
    std::vector<std::pair<QString, long long>> states;
    long long InState(const QString& state) const;
};
std::vector<std::pair<QString, long long>> CountLogEntries(Project& project);
MasterClipCounts CountMasterClips(Project& project);

// keepCounts: read the counted figures from the user's cache when they were
// kept for the database as it is now, and keep them there otherwise
// (reports/status_cache.h); for "kestrix status", whose every run is a new
// process. The server keeps its readings itself.
StatusReport CollectStatus(Project& project, int logEntries, bool keepCounts = false);
QString FormatStatus(const StatusReport& report);
QJsonObject StatusJson(const StatusReport& report);

}  // namespace kestrix_cli
