// The figures of the project's live page beyond "kestrix status": who works
// on what and how fast the work goes (what failed: reports/failure_report.h). Each is read from the
// logs by the tool's own queries; the caller holds the read lock.
#pragma once

#include "project/project.h"
#include "reports/failure_report.h"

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
    QString since;  // start time of its open log entry: the claim's last heartbeat
    double seconds = 0.0;
    QString claimed;  // when the claim began (project/attempt_notes.h); since when no note holds
    double runningSeconds = 0.0;
};

// A held entry whose start time has not moved on for this long belongs to
// a service that is gone (the library's stale age of a running mob entry;
// a working service moves it on at a quarter of that).
constexpr double kStaleClaimSeconds = 900;

// One indexer of one host.
struct ServiceRow {
    QString host;
    QString indexer;
    QString state;                    // "working", "idle" or "gone" (holds a clip it no longer keeps)
    std::optional<HeldClip> holding;  // its newest entry still "indexing"
    long long completedLastHour = 0;
    double perMinute = 0.0;  // completed clips a minute over the last 10 minutes
    long long completed = 0;
    QString lastSeen;  // its last write to either log, as the log writes times; empty: never
    double secondsSinceSeen = 0.0;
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

}  // namespace kestrix_cli
