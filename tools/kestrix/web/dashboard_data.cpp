/*
 * Gathers the live figures of a project from its database and turns them into JSON. Each collector
 * fills plain structs that its JSON counterpart then rounds and names, so the JSON functions run
 * no queries. Times stay texts in the log's format, which sort in time order and can be compared
 * in SQL as they are; SQLite also does the arithmetic on them, with differences in days from
 * julianday multiplied by 86400 to give seconds. The caller must hold the read lock across a
 * collector, since each runs several queries whose results are combined.
 */
#include "web/dashboard_data.h"

#include "project/attempt_notes.h"
#include "reports/status_report.h"

#include <algorithm>
#include <cmath>
#include <map>

namespace kestrix_cli {
// One query lists the services with their counts, then up to two more run for each service. Status
// 4 is what counts as completed here and status 2 marks an entry still held. The join leaves out
// an indexer without a host row. Newest stop times are asked for status by status because the
// index orders stop times only within one service and one status, so each maximum is the end of a
// range.
std::vector<ServiceRow> CollectServices(Project& project) {
    // Each figure from the service index (indexerid, statusid, stoptime): a
    // range of one service's entries of one status, never the whole log.
    // The last time a service wrote: its held entry's start time (which it
    // moves on while it works) or its newest stop time of any outcome. The
    // unary plus keeps SQLite from looking for a largest start time along
    // the log's time index, which for a service holding nothing walks the
    // whole log: its running entries are a short range of the service index.
    QSqlQuery query = project.Query(QStringLiteral(
        "SELECT indexer.id, host.name, indexer.name, "
        "(SELECT count(*) FROM mobindexer WHERE indexerid = indexer.id AND statusid = 4), "
        "(SELECT count(*) FROM mobindexer WHERE indexerid = indexer.id AND statusid = 4 "
        " AND stoptime >= strftime('%Y-%m-%d %H:%M:%f', 'now', '-1 hour')), "
        "(SELECT count(*) FROM mobindexer WHERE indexerid = indexer.id AND statusid = 4 "
        " AND stoptime >= strftime('%Y-%m-%d %H:%M:%f', 'now', '-10 minutes')), "
        "(SELECT max(seen) FROM ("
        " SELECT max(+starttime) AS seen FROM mobindexer WHERE indexerid = indexer.id AND statusid = 2 "
        " UNION ALL SELECT max(stoptime) FROM mobindexer WHERE indexerid = indexer.id AND statusid = 1 "
        " UNION ALL SELECT max(stoptime) FROM mobindexer WHERE indexerid = indexer.id AND statusid = 3 "
        " UNION ALL SELECT max(stoptime) FROM mobindexer WHERE indexerid = indexer.id AND statusid = 4 "
        " UNION ALL SELECT max(stoptime) FROM mobindexer WHERE indexerid = indexer.id AND statusid = 5 "
        " UNION ALL SELECT max(stoptime) FROM mobindexer WHERE indexerid = indexer.id AND statusid = 6 "
        " UNION ALL SELECT max(stoptime) FROM mobindexer WHERE indexerid = indexer.id AND statusid = 7 "
        " UNION ALL SELECT max(+starttime) FROM binindexer WHERE indexerid = indexer.id "
        " UNION ALL SELECT max(+stoptime) FROM binindexer WHERE indexerid = indexer.id)) "
        "FROM indexer JOIN host ON host.id = indexer.hostid ORDER BY host.name, indexer.name, indexer.id"));
    std::vector<ServiceRow> services;
    // Runs parallel to services, since ServiceRow carries no id: ids[i] must belong to
    // services[i], so both grow in the same pass and neither may be sorted alone.
    std::vector<qlonglong> ids;
    while (query.next()) {
        ids.push_back(query.value(0).toLongLong());
        ServiceRow row;
        row.host = query.value(1).toString();
        row.indexer = query.value(2).toString();
        row.completed = query.value(3).toLongLong();
        row.completedLastHour = query.value(4).toLongLong();
        // The count covers ten minutes: 25 completed clips give 2.5 a minute.
        row.perMinute = query.value(5).toDouble() / 10.0;
        // The maximum is null for a service with no entry in either log, which becomes an empty
        // text and stands for never seen.
        row.lastSeen = query.value(6).toString();
        services.push_back(row);
    }
    // QSqlQuery::next() returns false at the end and on an error alike, so the check has to follow
    // the loop; without it a list cut short would pass for the full one.
    Project::CheckQuery(query, QStringLiteral("Cannot list the services"));
    // Built once for all services; the alias e must be the one the query below gives to
    // mobindexer.
    const QString claimed = ClaimedSql(HasAttemptTable(project), QStringLiteral("e"));
    for (size_t i = 0; i < services.size(); ++i) {
        ServiceRow& row = services[i];
        // For a service never seen the age stays 0, which looks the same as seen just now. Readers
        // must test lastSeen to tell the two apart, as ServicesJson does. A time later than now
        // counts as an age of 0.
        if (!row.lastSeen.isEmpty()) {
            QSqlQuery seen = project.Query(
                QStringLiteral("SELECT (julianday('now') - julianday(?)) * 86400.0"), {row.lastSeen});
            if (seen.next()) row.secondsSinceSeen = std::max(0.0, seen.value(0).toDouble());
        }
        // The inner query picks the newest held entry, the higher id winning between equal start
        // times, and names the claim's beginning so that the outer one can compute its age. The
        // third column is the last heartbeat and the fifth the start of the claim, so the two ages
        // differ while a service works on a long clip.
        QSqlQuery held = project.Query(
            QStringLiteral("SELECT smpteid, name, starttime, (julianday('now') - julianday(starttime)) * 86400.0, "
                           "claimed, (julianday('now') - julianday(claimed)) * 86400.0 FROM (SELECT mob.smpteid, "
                           "mob.name, e.starttime, %1 AS claimed FROM mobindexer e JOIN mob ON mob.id = e.mobid "
                           "WHERE e.indexerid = ? AND e.statusid = 2 ORDER BY e.starttime DESC, e.id DESC LIMIT 1)")
                .arg(claimed),
            {ids[i]});
        // Without a row, holding stays empty and the state below becomes "idle". Otherwise the age
        // of the heartbeat decides, not that of the claim: 899 seconds is still "working", 900 is
        // already "gone".
        if (held.next())
            row.holding = HeldClip{held.value(0).toString(), held.value(1).toString(),
                                   held.value(2).toString(), std::max(0.0, held.value(3).toDouble()),
                                   held.value(4).toString(), std::max(0.0, held.value(5).toDouble())};
        // A holder that has not moved its claim on within the stale age is
        // dead: anyone's clean-up would take the clip from it.
        if (!row.holding)
            row.state = QStringLiteral("idle");
        else if (row.holding->seconds < kStaleClaimSeconds)
            row.state = QStringLiteral("working");
        else
            row.state = QStringLiteral("gone");
    }
    return services;
}

QJsonArray ServicesJson(const std::vector<ServiceRow>& services) {
    QJsonArray array;
    for (const ServiceRow& row : services) {
        // A default QJsonValue is null, so a service that holds nothing still has the key
        // "holding", with null as its value.
        QJsonValue holding;
        if (row.holding)
            holding =
                QJsonObject{{QStringLiteral("smpteid"), row.holding->smpteid},
                            {QStringLiteral("name"), row.holding->name},
                            {QStringLiteral("since"), IsoTime(row.holding->since)},
                            {QStringLiteral("seconds"), std::round(row.holding->seconds * 10) / 10},
                            {QStringLiteral("claimed"), IsoTime(row.holding->claimed)},
                            {QStringLiteral("runningSeconds"), std::round(row.holding->runningSeconds * 10) / 10}};
        // Counts go out as doubles, which hold whole numbers exactly up to 2^53. The rate is a
        // count divided by ten, so rounding to one decimal loses nothing. The age since last seen
        // is null, not 0, for a service that never wrote.
        array.append(QJsonObject{
            {QStringLiteral("host"), row.host},
            {QStringLiteral("indexer"), row.indexer},
            {QStringLiteral("state"), row.state},
            {QStringLiteral("holding"), holding},
            {QStringLiteral("completedLastHour"), static_cast<double>(row.completedLastHour)},
            {QStringLiteral("perMinute"), std::round(row.perMinute * 10) / 10},
            {QStringLiteral("completed"), static_cast<double>(row.completed)},
            {QStringLiteral("lastSeen"), TimeOrNull(row.lastSeen)},
            {QStringLiteral("secondsSinceSeen"),
             row.lastSeen.isEmpty() ? QJsonValue() : QJsonValue(std::round(row.secondsSinceSeen))}});
    }
    return array;
}

// Fixes the window first, then picks an interval length, counts completed entries per service and
// interval, and derives the rate and the time left. The end of the window is read once and handed
// to the later queries, so the window does not move on between them.
ProgressReport CollectProgress(Project& project, std::optional<long long> hours) {
    ProgressReport report;
    // Times in the log's own format (mob entries), so that they compare as texts.
    report.to = project.Column(QStringLiteral("SELECT strftime('%Y-%m-%d %H:%M:%f', 'now')")).value(0);
    // Without hours the window starts at the first entry's start time. An empty log makes start
    // and end equal, a window of 0 seconds that the steps below must cope with.
    report.from =
        hours ? project
                    .Column(QStringLiteral("SELECT strftime('%Y-%m-%d %H:%M:%f', ?, ?)"),
                            {report.to, QStringLiteral("-%1 hours").arg(*hours)})
                    .value(0)
              : project.Column(QStringLiteral("SELECT coalesce(min(starttime), ?) FROM mobindexer"), {report.to})
                    .value(0);
    QSqlQuery span =
        project.Query(QStringLiteral("SELECT (julianday(?) - julianday(?)) * 86400.0"), {report.to, report.from});
    double seconds = span.next() ? std::max(0.0, span.value(0).toDouble()) : 0.0;
    // The shortest interval that reads well and fits the window into kProgressIntervals.
    static const long long kIntervals[] = {1,     2,     5,      10,     15,      30,     60,    120,
                                           300,   600,   900,    1800,   3600,    7200,   10800, 21600,
                                           43200, 86400, 172800, 604800, 1209600, 2592000};
    // The longest interval stands unless a shorter one fits. A window of 10000 seconds needs at
    // least 416.7 seconds in each of 24 intervals, so 300 is too short and 600 is taken. The table
    // must stay in ascending order, since the first fit wins.
    report.intervalSeconds = kIntervals[std::size(kIntervals) - 1];
    for (long long interval : kIntervals) {
        if (interval * kProgressIntervals >= seconds) {
            report.intervalSeconds = interval;
            break;
        }
    }
    // A life longer than the longest intervals allow is shown from its latest part.
    if (seconds > static_cast<double>(report.intervalSeconds * kProgressIntervals)) {
        // The limit is 24 intervals of 30 days, 720 days, which a window of kLongestProgressHours
        // (366 days) does not reach. Both seconds and the start are changed, so that the intervals
        // and the rate cover the same span. The format 'f' without decimals writes 62208000 in
        // full; the default would give an exponent, which is no valid SQLite time modifier.
        seconds = static_cast<double>(report.intervalSeconds * kProgressIntervals);
        report.from = project
                          .Column(QStringLiteral("SELECT strftime('%Y-%m-%d %H:%M:%f', ?, ?)"),
                                  {report.to, QStringLiteral("-%1 seconds").arg(seconds, 0, 'f', 0)})
                          .value(0);
    }
    // 10000 seconds at 600 give 17 intervals, the last of which covers only the remaining 400
    // seconds. The lower bound of 1 keeps one interval for an empty window. This number also ends
    // the recursion that builds the slots below, where each slot excludes its end, so that an
    // entry on a boundary is counted once; the last slot's end is moved on by a millisecond, the
    // finest step of the time format.
    const long long intervals = std::clamp<long long>(
        static_cast<long long>(std::ceil(seconds / report.intervalSeconds)), 1, kProgressIntervals);

    // Service by service and interval by interval, each count a range of the
    // service index (indexerid, statusid, stoptime) counted inside it: no
    // entry of the window is read, however many it holds. The last interval
    // ends at the window's end, which it includes.
    QSqlQuery counts = project.Query(
        QStringLiteral(
            "WITH RECURSIVE slot(i, a, b) AS (SELECT 0, ?, strftime('%Y-%m-%d %H:%M:%f', ?, ?) UNION ALL "
            "SELECT i + 1, b, strftime('%Y-%m-%d %H:%M:%f', b, ?) FROM slot WHERE i + 1 < ?) "
            "SELECT host.name || '/' || indexer.name, slot.i, (SELECT count(*) FROM mobindexer e WHERE e.indexerid = "
            "indexer.id AND e.statusid = 4 AND e.stoptime >= slot.a AND e.stoptime < CASE WHEN slot.i + 1 = ? "
            "THEN strftime('%Y-%m-%d %H:%M:%f', ?, '+0.001 seconds') ELSE slot.b END) "
            "FROM indexer JOIN host ON host.id = indexer.hostid CROSS JOIN slot ORDER BY 1, 2"),
        {report.from, report.from, QStringLiteral("+%1 seconds").arg(report.intervalSeconds),
         QStringLiteral("+%1 seconds").arg(report.intervalSeconds), intervals, intervals, report.to});
    // Keyed by host and name, so two indexers that share both are added into one line; this is why
    // counts are added below and not assigned. The map also puts the lines of the report in order
    // of that key.
    std::map<QString, std::vector<long long>> series;
    while (counts.next()) {
        // A service that completed nothing in the window gets no line at all, not a line of zeros.
        if (counts.value(2).toLongLong() == 0) continue;
        std::vector<long long>& line = series[counts.value(0).toString()];
        // Fills the line with zeros when the key is first seen; later calls find the size already
        // right and leave the counts alone. All lines therefore have the same length, even where a
        // slot had no row.
        line.resize(static_cast<size_t>(intervals), 0);
        const long long slot = std::clamp<long long>(counts.value(1).toLongLong(), 0, intervals - 1);
        line[static_cast<size_t>(slot)] += counts.value(2).toLongLong();
        report.completedInWindow += counts.value(2).toLongLong();
    }
    // As in CollectServices, this comes after the loop because a failed step ends the loop just as
    // the last row does.
    Project::CheckQuery(counts, QStringLiteral("Cannot count the completed clips"));
    for (auto& [indexer, line] : series) report.series.push_back(ProgressReport::Series{indexer, line});
    // 50 entries in 10000 seconds make 18 an hour. An empty window gives 0 instead of a division
    // by zero.
    report.perHour = seconds > 0 ? report.completedInWindow * 3600.0 / seconds : 0.0;
    {
        // Counted over the master clips as they stand now, whatever the window, so a short window
        // changes the rate but not the work left.
        const MasterClipCounts clips = CountMasterClips(project);
        report.remaining = static_cast<long long>(clips.all) - clips.InState(QStringLiteral("completed"));
    }
    // There are three outcomes: nothing left gives 0 even when the rate is 0, a positive rate
    // gives an estimate, and otherwise the value stays unset. 90 clips at 18 an hour give 18000
    // seconds. The estimate takes each completed log entry of the window as one clip done.
    if (report.remaining == 0)
        report.secondsLeft = 0.0;
    else if (report.perHour > 0)
        report.secondsLeft = report.remaining * 3600.0 / report.perHour;
    return report;
}

QJsonObject ProgressJson(const ProgressReport& report) {
    QJsonArray series;
    for (const ProgressReport::Series& line : report.series) {
        QJsonArray counts;
        for (long long count : line.counts) counts.append(static_cast<double>(count));
        series.append(QJsonObject{{QStringLiteral("indexer"), line.indexer}, {QStringLiteral("counts"), counts}});
    }
    // The count at index i belongs to the interval that starts i times intervalSeconds after
    // "from"; the last one may be cut short by "to". An unset secondsLeft becomes null, so a
    // reader can tell an unknown end from finished work, which is 0.
    return QJsonObject{{QStringLiteral("from"), IsoTime(report.from)},
                       {QStringLiteral("to"), IsoTime(report.to)},
                       {QStringLiteral("intervalSeconds"), static_cast<double>(report.intervalSeconds)},
                       {QStringLiteral("series"), series},
                       {QStringLiteral("completedInWindow"), static_cast<double>(report.completedInWindow)},
                       {QStringLiteral("perHour"), std::round(report.perHour * 10) / 10},
                       {QStringLiteral("remaining"), static_cast<double>(report.remaining)},
                       {QStringLiteral("secondsLeft"), report.secondsLeft ? QJsonValue(std::round(*report.secondsLeft))
                                                                          : QJsonValue(QJsonValue::Null)}};
}

}  // namespace kestrix_cli
