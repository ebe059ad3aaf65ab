// What failed: the master clips and bins whose current log entry is
// aborted, failed or offline, with what the service noted of each clip's
// attempt. Read by the tool's own queries; the caller holds the read lock.
#pragma once

#include "project/project.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace kestrix_cli {

struct FailedClip {
    QString smpteid;
    QString name;
    QStringList bins;
    QString indexer;
    QString status;
    QString time;
    // What the service noted of the attempt (project/attempt_notes.h), as
    // the engine wrote it: outside text, to be escaped wherever it is shown.
    std::optional<int> exitStatus;
    QString reason;  // empty: none noted
    QString stderrTail;
};

struct FailedBin {
    QString name;
    QString indexer;
    QString status;
    QString time;
};

// Master clips and bins whose current log entry is aborted, failed or
// offline, newest first: a page of at most limit of each after offset, and
// how many there are in all.
struct FailureReport {
    std::vector<FailedClip> clips;
    std::vector<FailedBin> bins;
    long long clipCount = 0;
    long long binCount = 0;
};

struct FailureFilter {
    long long limit = 20;
    long long offset = 0;
    QString indexer;  // host/name; empty: every one
    QString status;   // "aborted", "failed" or "offline"; empty: each of them
    // false: the page alone, the counts left at 0 (the caller knows them).
    bool count = true;
};

FailureReport CollectFailures(Project& project, const FailureFilter& filter);
QJsonObject FailuresJson(const FailureReport& report);

// "failed 2 (exit status 3): reason" and the stderr lines below it, each
// made printable, for the terminal.
QString FormatFailedClip(const FailedClip& clip, int stderrLines);

}  // namespace kestrix_cli
