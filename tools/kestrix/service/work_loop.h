// The index service's loop: claim the next master clip, produce its ".pat"
// file, record the outcome; until no master clip is left, --max is reached
// or a stop is requested.
#pragma once

#include "project/project.h"

#include <QJsonObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <cstddef>
#include <utility>
#include <vector>

namespace kestrix_cli {

struct WorkOptions {
    bool retryFailed = false;  // also take clips whose last attempt failed, aborted or went offline
    bool reindex = false;      // also take completed clips again
    long long max = 0;         // 0: no limit
    std::size_t batch = 4;     // clips claimed, and recorded, in one transaction
    QStringList program;       // empty: the built-in stand-in engine
    qint64 engineTimeoutMilliseconds = 0;  // the program's time limit; 0: none
    bool quiet = false;
    bool clipLines = true;  // unless quiet, a line on stdout for each clip completed
};

struct WorkSummary {
    int completed = 0;
    int failed = 0;
    bool stopped = false;
    QString abortedSmpteid;  // the clip whose entry the stop ended as Aborted
    std::vector<std::pair<QString, QString>> failures;  // SMPTE id, why it failed
};

// What a run of the service keeps from one round to the next.
struct WorkRun {
    WorkSummary summary;
    // The claims of the next batch: its skip holds the SMPTE ids (UTF-8) of
    // the clips this run claimed, kept from one claim to the next.
    CKestrix::MobClaimRequest claims;
    long long attempts = 0;
};

// One round: takes clips until none is left, --max is reached or a stop is
// requested. The project's indexer must be set. Throws CommandError when the
// database fails (after ending an open entry) or the program cannot be
// started.
void RunWorkRound(Project& project, const WorkOptions& options, WorkRun& run);
// A run of one round.
WorkSummary RunWorkLoop(Project& project, const WorkOptions& options);

// Whether a round would take a clip now: a look without a lock.
bool ClipWaiting(Project& project, const WorkOptions& options, const WorkRun& run);
bool MaxReached(const WorkOptions& options, const WorkRun& run);

QString FormatWorkSummary(const QString& indexer, const WorkSummary& summary);
QJsonObject WorkJson(const QString& indexer, const WorkSummary& summary);

}  // namespace kestrix_cli
