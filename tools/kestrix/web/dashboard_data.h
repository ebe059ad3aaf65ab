// The figures of the project's live page beyond "kestrix status": who works
// on what, how fast the work goes, and what failed. Each is read from the
// logs by the tool's own queries; the caller holds the read lock.
#pragma once

#include "project/project.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace kestrix_cli {

struct HeldClip {
    QString smpteid;
    QString name;
    QString since;  // start time of its open log entry
    double seconds = 0.0;
};

// One indexer of one host.
struct ServiceRow {
    QString host;
    QString indexer;
    std::optional<HeldClip> holding;  // its newest entry still "indexing"
    long long completedLastHour = 0;
    long long completed = 0;
    QString lastSeen;  // newest start or stop time in either log; empty: never
};

std::vector<ServiceRow> CollectServices(Project& project);
QJsonArray ServicesJson(const std::vector<ServiceRow>& services);

// Completed mob entries per interval of a window that ends now.
struct ProgressReport {
    QString from;  // window start and end, as the log writes times
    QString to;
    long long intervalSeconds = 0;
    struct Series {
        QString indexer;  // host/name
        std::vector<long long> counts;
    };
    std::vector<Series> series;
    long long completedInWindow = 0;
    double perHour = 0.0;               // completedInWindow over the window's length
    long long remaining = 0;            // master clips without a completed entry
    std::optional<double> secondsLeft;  // remaining at perHour; none while nothing completes
};

constexpr int kProgressIntervals = 24;
constexpr long long kLongestProgressHours = 24 * 366;

// hours: the window's length; none: from the first mob entry on (the
// project's life).
ProgressReport CollectProgress(Project& project, std::optional<long long> hours);
QJsonObject ProgressJson(const ProgressReport& report);

struct FailedClip {
    QString smpteid;
    QString name;
    QStringList bins;
    QString indexer;
    QString status;
    QString time;
};

struct FailedBin {
    QString name;
    QString indexer;
    QString status;
    QString time;
};

// Master clips and bins whose current log entry is aborted, failed or
// offline, newest first, at most limit of each.
struct FailureReport {
    std::vector<FailedClip> clips;
    std::vector<FailedBin> bins;
};

FailureReport CollectFailures(Project& project, long long limit);
QJsonObject FailuresJson(const FailureReport& report);

}  // namespace kestrix_cli
