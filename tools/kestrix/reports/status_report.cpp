/*
 * Gathers the state of a project into one StatusReport and renders it as text or as JSON.
 * CollectStatus reads the database under a single read lock: cheap or clock-dependent figures are
 * read afresh, while those that need a count of the whole project come from StatusCache when it
 * has them and from CountFigures when not. Both routes end in the same CountedFigures, so the rest
 * of the report does not depend on which was taken. FormatStatus and StatusJson then work from the
 * filled report alone, without the database. Log times are turned into ISO 8601 when they are
 * collected, and both renderers rely on that.
 */
#include "reports/status_report.h"

#include "cli/printable.h"
#include "project/attempt_notes.h"
#include "project/maintenance.h"
#include "reports/status_cache.h"

#include <QDate>
#include <QTime>
#include <QJsonArray>

#include <algorithm>
#include <cmath>
#include <string>

namespace kestrix_cli {
namespace {

// Limits the bin names in the text; the JSON gives the whole list.
constexpr int kListedBins = 10;

// The limit is bound three times: for the bins, for the mobs and for the merged list. The newest
// rows of both logs together must be among the newest of each, so with a limit of 10 at most 20
// rows are merged to find the right 10. The mob rows are limited before the joins, which then run
// for those few rows alone. julianday counts days, hence the factor 86400: a claim 0.0875 days old
// has run 7560 seconds.
void CollectLog(Project& project, int limit, StatusReport& report) {
    // The newest of each log first, each by its time index, then the newest of both.
    QSqlQuery query = project.Query(
        QStringLiteral(
            "SELECT * FROM (SELECT 'bin', bin.name, host.name || '/' || indexer.name, status.name, e.starttime, "
            "e.stoptime, '', NULL, NULL FROM binindexer e LEFT JOIN bin ON bin.id = e.binid LEFT JOIN indexer ON "
            "indexer.id = "
            "e.indexerid LEFT JOIN host ON host.id = indexer.hostid LEFT JOIN status ON status.id = e.statusid "
            "ORDER BY e.starttime DESC LIMIT ?) "
            "UNION ALL "
            "SELECT * FROM (SELECT 'mob', mob.smpteid, host.name || '/' || indexer.name, status.name, e.starttime, "
            "e.stoptime, e.patfile, claimed, (julianday('now') - julianday(claimed)) * 86400.0 FROM (SELECT e.*, "
            "CASE WHEN e.statusid = 2 THEN %1 END AS claimed FROM mobindexer e ORDER BY e.starttime DESC LIMIT ?) e "
            "LEFT JOIN mob ON mob.id = e.mobid LEFT JOIN indexer ON "
            "indexer.id = e.indexerid LEFT JOIN host ON host.id = indexer.hostid LEFT JOIN status ON status.id = "
            "e.statusid ORDER BY e.starttime DESC) "
            "ORDER BY 5 DESC LIMIT ?")
            .arg(ClaimedSql(HasAttemptTable(project), QStringLiteral("e"))),
        {limit, limit, limit});
    // The columns are read by position, so both halves of the UNION must keep the same order; the
    // bin half fills the last three with '' and NULL.
    while (query.next()) {
        LogEntry entry;
        entry.kind = query.value(0).toString();
        entry.subject = query.value(1).toString();
        entry.indexer = query.value(2).toString();
        entry.status = query.value(3).toString();
        entry.start = IsoTime(query.value(4).toString());
        entry.stop = IsoTime(query.value(5).toString());
        entry.patFile = query.value(6).toString();
        // Column 7 is NULL for bins and for mob entries whose status is not 2; those keep an empty
        // claimed and no runningSeconds. A claim time ahead of this machine's clock would give a
        // negative duration, which is raised to 0.
        if (!query.value(7).isNull()) {
            entry.claimed = IsoTime(query.value(7).toString());
            entry.runningSeconds = std::max(0.0, query.value(8).toDouble());
        }
        // The query's order is kept: the newest entry comes first.
        report.latest.push_back(entry);
    }
    // next() returns false at the end of the rows and on an error alike, so without this check a
    // read that broke off would pass for a short log.
    Project::CheckQuery(query, QStringLiteral("Cannot read the log"));
}

// The figures that read the whole project, or the whole queue.
CountedFigures CountFigures(Project& project, qint64 hostId) {
    // failedClips and failedBins stay 0 here: CollectStatus takes them from the failure report and
    // must set them before the figures are saved.
    CountedFigures figures;
    figures.bins = project.Number(QStringLiteral("SELECT count(*) FROM bin"));
    figures.scriptBins = project.Number(QStringLiteral("SELECT count(*) FROM bin WHERE type = 1"));
    figures.mobs = project.Number(QStringLiteral("SELECT count(*) FROM mob"));
    // One call yields four of the figures, so the total, the completed clips and both lists rest
    // on the same counts.
    const MasterClipCounts clips = CountMasterClips(project);
    figures.masterClips = clips.all;
    // The lookup goes by the status name, while CountLogEntries finds the completed row by its id;
    // a status table without this name would give 0 here.
    figures.completed = static_cast<unsigned long>(clips.InState(QStringLiteral("completed")));
    figures.mobEntries = clips.entries;
    figures.masterClipStates = clips.states;
    // The clips without an entry are the queue: the library counts them from
    // the work queue index, per bin of this host that holds them.
    if (!project.Db().GetNumUnindexedMobs(figures.notIndexed))
        project.Fail(QStringLiteral("Cannot count the master clips not yet indexed"));
    // The bins of the library's FindBinsWithMobsToIndex, without the set of
    // every completed clip's id that it gathers too: status does not show it.
    figures.binsWithWorkLeft = project.Column(
        QStringLiteral("SELECT bin.name FROM bin WHERE (bin.hostid IS NULL OR bin.hostid = ?) AND EXISTS (SELECT 1 "
                       "FROM binmob JOIN mob ON mob.id = binmob.mobid LEFT JOIN mobindexer ON mobindexer.id = "
                       "mob.mobindexerid WHERE binmob.binid = bin.id AND mob.type = 7 AND (mob.mobindexerid IS NULL "
                       "OR mob.mobindexerid = 0 OR mobindexer.statusid != 4)) ORDER BY bin.modified DESC"),
        {qlonglong(hostId)});
    return figures;
}

// Names the first items and counts the rest: 12 items with shown at 10 give ten names and " and 2
// more". Callers that want the whole list pass its size.
QString Joined(const QStringList& items, int shown) {
    if (items.isEmpty()) return QStringLiteral("none");
    QString text = QStringList(items.mid(0, shown)).join(QStringLiteral(", "));
    if (items.size() > shown) text += QStringLiteral(" and %1 more").arg(items.size() - shown);
    return text;
}

}  // namespace

// Turns "2026-12-31 07:06:38.902" into "2026-12-31T07:06:38.902Z". A time already converted has no
// space to split at and comes back unchanged, so applying this twice does no harm; StatusJson
// depends on that.
QString IsoTime(const QString& stored) {
    if (stored.isEmpty()) return stored;
    // Date and time apart: read as a local time, a UTC time could fall into
    // a gap of daylight saving time and be moved.
    const QStringList parts = stored.split(QLatin1Char(' '));
    // value() gives an empty string for a part that is not there, so text without a space ends as
    // an invalid time and not as an access out of range.
    const QDate date = QDate::fromString(parts.value(0), Qt::ISODate);
    const QTime time = QTime::fromString(parts.value(1), Qt::ISODateWithMs);
    if (parts.size() != 2 || !date.isValid() || !time.isValid()) return stored;
    // The milliseconds are written even when the stored time has none: 07:06:38 becomes
    // 07:06:38.000Z. The result is 24 characters long, the width of the time column in
    // FormatStatus.
    return date.toString(QStringLiteral("yyyy-MM-dd")) + QLatin1Char('T') +
           time.toString(QStringLiteral("HH:mm:ss.zzz")) + QLatin1Char('Z');
}

// Fractions are cut off, not rounded, and the smaller unit is padded to two digits. 7530 seconds
// give "2 h 05 min", with the last 30 seconds dropped. Hours are not split into days: 90000
// seconds give "25 h 00 min".
QString RunningForText(double seconds) {
    const long long whole = static_cast<long long>(seconds);
    if (whole >= 3600)
        return QStringLiteral("%1 h %2 min").arg(whole / 3600).arg(whole % 3600 / 60, 2, 10, QLatin1Char('0'));
    if (whole >= 60) return QStringLiteral("%1 min %2 s").arg(whole / 60).arg(whole % 60, 2, 10, QLatin1Char('0'));
    return QStringLiteral("%1 s").arg(whole);
}

// Only an empty time becomes null; one that cannot be read stays a string, as IsoTime returns it.
QJsonValue TimeOrNull(const QString& stored) {
    return stored.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(IsoTime(stored));
}

// With 1000 entries in the log, 3 of them running and 7 failed, the completed ones are 1000 - 10 =
// 990. The 4 in the query and CKestrix::Completed must be the same id: the query gives that row a
// placeholder of 0, and the difference is put in its place after the loop.
std::vector<std::pair<QString, long long>> CountLogEntries(Project& project) {
    std::vector<std::pair<QString, long long>> counts;
    // A count of a whole table is SQLite's count of its smallest index, page
    // by page; a count of a range reads every entry in it. So each status
    // but the one most entries end in is a range of the log's status index,
    // and the completed entries are what the others leave of the whole.
    QSqlQuery entries = project.Query(
        QStringLiteral("SELECT status.id, status.name, "
                       "CASE WHEN status.id = 4 THEN 0 ELSE (SELECT count(*) FROM mobindexer WHERE statusid = "
                       "status.id) END, (SELECT count(*) FROM mobindexer) FROM status ORDER BY status.id"));
    // The total does not depend on the status row, so each row repeats it and it does not matter
    // which one sets it last.
    long long all = 0;
    long long others = 0;
    std::size_t completed = 0;
    while (entries.next()) {
        // The size before the row is appended is the index the row will get.
        if (entries.value(0).toLongLong() == CKestrix::Completed) completed = counts.size();
        counts.emplace_back(entries.value(1).toString(), entries.value(2).toLongLong());
        // The completed row adds its placeholder 0, so this sums the other statuses alone.
        others += entries.value(2).toLongLong();
        all = entries.value(3).toLongLong();
    }
    // This has to come before the subtraction: if the read stopped early, the entries of the
    // statuses not reached would be taken for completed ones.
    Project::CheckQuery(entries, QStringLiteral("Cannot count the mob log entries"));
    // An entry whose status is none of the table's (the library does not
    // check what it writes) counts as completed here: a small error on a
    // damaged log, against reading the whole log every time.
    if (completed < counts.size()) counts[completed].second = std::max(0LL, all - others);
    // With the completed status in the table, the counts add up to the whole log, which
    // CountMasterClips needs to find the clips without an entry.
    return counts;
}

// Type 7 is the master clip. With 1000 mobs, 40 of a lower type and 10 of a higher one, 950 clips
// remain.
MasterClipCounts CountMasterClips(Project& project) {
    MasterClipCounts counts;
    // Master clips are most of the mobs: the mobs of other types are the
    // short ranges of the type index, and the clips the rest of the whole.
    counts.all = static_cast<unsigned long>(std::max(
        0LL, project.Number(QStringLiteral("SELECT (SELECT count(*) FROM mob) - (SELECT count(*) FROM mob WHERE type "
                                           "< 7) - (SELECT count(*) FROM mob WHERE type > 7)"))));
    // These entries serve twice: returned as they are, and as the states of the clips that have an
    // entry.
    counts.entries = CountLogEntries(project);
    // Only master clips are claimed, and a clip's entry is reused by every
    // later attempt: the entries by status are the clips by state, and the
    // clips without one are the rest. Reading each clip's entry instead
    // would read the whole project.
    long long withEntry = 0;
    // With 950 clips and 900 entries, 50 clips are not indexed. If a damaged log held more entries
    // than there are clips, the difference would be negative; it is then given as 0.
    for (const auto& [status, count] : counts.entries) withEntry += count;
    counts.states.emplace_back(QStringLiteral("notIndexed"),
                               std::max(0LL, static_cast<long long>(counts.all) - withEntry));
    // Appended after "notIndexed", the statuses keep the order of their ids.
    counts.states.insert(counts.states.end(), counts.entries.begin(), counts.entries.end());
    return counts;
}

// Names are compared exactly, and the first match counts. An unknown name gives 0, just as a state
// without clips does, so a caller cannot tell the two apart.
long long MasterClipCounts::InState(const QString& state) const {
    for (const auto& [name, count] : states)
        if (name == state) return count;
    return 0;
}

// The order of the steps matters: the lock comes before the first read, the host and schema
// version before the cache whose key they join, and the failures before the counts that are saved
// with them.
StatusReport CollectStatus(Project& project, int logEntries, bool keepCounts) {
    CKestrix& db = project.Db();
    StatusReport report;
    report.database = project.Options().path;
    // One consistent picture: writers wait until every figure is read.
    CKestrix::ReadLock lock;
    if (!db.GetReadLock(lock)) project.Fail(QStringLiteral("Cannot take a read lock"));
    // Without a positive id the report's host stays empty, but the id still goes into the cache
    // key and the count of the bins.
    const CKestrix::int64 hostId = db.GetHost();
    if (hostId > 0) {
        report.host =
            project.Column(QStringLiteral("SELECT name FROM host WHERE id = ?"), {qlonglong(hostId)}).value(0);
    }
    // Success is 0 here, unlike GetReadLock, which returns true.
    if (db.GetUserVersion(report.schemaVersion) != 0) project.Fail(QStringLiteral("Cannot read the schema version"));
    report.missingIndexes = MissingToolIndexes(project);
    report.workQueueIndex = !report.missingIndexes.contains(QLatin1String(kWorkQueueIndexName));
    // A false result can mean that no language is set or that the read failed; the last error
    // tells which, and only a failure ends the report.
    std::string language;
    if (db.GetIndexingLanguage(language))
        report.language = FromUtf8(language);
    else if (db.GetLastError(nullptr) != 0)
        project.Fail(QStringLiteral("Cannot read the indexing language"));
    // Stays empty when keepCounts is false; then nothing is looked up or saved, and the figures
    // are counted anew.
    std::optional<StatusCache> cache;
    if (keepCounts) cache.emplace(project, hostId, report.schemaVersion);
    const std::optional<CountedFigures> kept = cache ? cache->Load() : std::nullopt;
    // The newest failures are listed on each run. Their totals are the costly part, so they are
    // requested only when the cache did not supply them.
    FailureFilter newest;
    newest.limit = kStatusFailures;
    newest.count = !kept;
    report.failures = CollectFailures(project, newest);
    CountedFigures counted;
    // CollectFailures was told not to count in this case, so the kept totals have to be put into
    // its result.
    if (kept) {
        counted = *kept;
        report.failures.clipCount = counted.failedClips;
        report.failures.binCount = counted.failedBins;
    } else {
        // The totals go the other way here, from the failure report into the figures, so that a
        // later run finds them in the cache.
        counted = CountFigures(project, hostId);
        counted.failedClips = report.failures.clipCount;
        counted.failedBins = report.failures.binCount;
        // Saved while the read lock is still held, so the key read earlier still belongs to the
        // content that was counted.
        if (cache) cache->Save(counted);
    }
    report.bins = counted.bins;
    report.scriptBins = counted.scriptBins;
    report.mobs = counted.mobs;
    report.masterClips = counted.masterClips;
    report.completed = counted.completed;
    report.notIndexed = counted.notIndexed;
    report.mobEntries = counted.mobEntries;
    report.masterClipStates = counted.masterClipStates;
    report.binsWithWorkLeft = counted.binsWithWorkLeft;
    // The size in pages, free ones included, times the page size: 1000 pages of 4096 bytes give
    // 4096000. A journal beside the database is not part of it.
    report.databaseBytes =
        project.Number(QStringLiteral("SELECT page_count * page_size FROM pragma_page_count(), pragma_page_size()"));
    // sqlite_stat1 exists only once ANALYZE has run, and a query on a table that is not there
    // fails. The first test must therefore stay in front, where && skips the second.
    report.plannerStatistics =
        project.Number(QStringLiteral("SELECT count(*) FROM sqlite_master WHERE name = 'sqlite_stat1'")) > 0 &&
        project.Number(QStringLiteral("SELECT count(*) FROM sqlite_stat1")) > 0;
    report.queuedPatFiles = QueuedPatFiles(project);
    {
        QSqlQuery hosts = project.Query(
            QStringLiteral("SELECT host.name, indexer.name FROM host LEFT JOIN indexer ON indexer.hostid = host.id "
                           "ORDER BY host.name, indexer.name"));
        // Rows of one host are gathered by comparing with the last host added, which works only
        // because the query sorts by host name. Hosts of the same name share one item.
        while (hosts.next()) {
            const QString host = hosts.value(0).toString();
            if (report.hosts.empty() || report.hosts.back().first != host)
                report.hosts.emplace_back(host, QStringList());
            // A host without indexers comes as one row with a NULL indexer, and keeps an empty
            // list.
            if (!hosts.value(1).isNull()) report.hosts.back().second << hosts.value(1).toString();
        }
        Project::CheckQuery(hosts, QStringLiteral("Cannot list the hosts"));
    }
    // Never taken from the cache: the running times depend on the clock, so they change even while
    // the database does not.
    CollectLog(project, logEntries, report);
    return report;
}

QString FormatStatus(const StatusReport& report) {
    QString text;
    // The width 22 is the length of "Master clips by state:", the longest label. Values go through
    // Printable here, so callers pass them as they are. The value is inserted last, which keeps a
    // percent sign in it from being read as a placeholder.
    auto line = [&text](const QString& label, const QString& value) {
        text += QStringLiteral("%1 %2\n").arg(label + QLatin1Char(':'), -22).arg(Printable(value));
    };
    line(QStringLiteral("Database"),
         QStringLiteral("%1 (schema version %2)").arg(report.database).arg(report.schemaVersion));
    if (!report.workQueueIndex)
        line(QStringLiteral("Work queue index"),
             QStringLiteral("missing: finding the next master clip slows as the project grows; add it with "
                            "\"kestrix optimize %1\"")
                 .arg(report.database));
    // A copy, because the work queue index has its own line above but must stay in the report's
    // list for the JSON.
    QStringList otherIndexes = report.missingIndexes;
    otherIndexes.removeAll(QLatin1String(kWorkQueueIndexName));
    if (!otherIndexes.isEmpty())
        line(QStringLiteral("Log indexes"),
             QStringLiteral("missing %1: status and the page slow as the project grows; add them with \"kestrix "
                            "optimize %2\"")
                 .arg(otherIndexes.join(QStringLiteral(", ")), report.database));
    if (!report.host.isEmpty()) line(QStringLiteral("Seen from host"), report.host);
    line(QStringLiteral("Indexing language"), report.language.isEmpty() ? QStringLiteral("none set") : report.language);
    line(QStringLiteral("Bins"), QStringLiteral("%1 (%2)")
                                     .arg(report.bins)
                                     .arg(Count(report.scriptBins, QStringLiteral("script bin"),
                                                QStringLiteral("script bins"))));
    line(QStringLiteral("Mobs"), QString::number(report.mobs));
    // The two parts need not add up to the total. Clips in other states are left out, and
    // notIndexed counts bin memberships: a clip without an entry that lies in two bins counts
    // twice here, but once under "Master clips by state".
    line(QStringLiteral("Master clips"), QStringLiteral("%1: %2 completed, %3 not yet indexed")
                                             .arg(report.masterClips)
                                             .arg(report.completed)
                                             .arg(report.notIndexed));
    QStringList entries;
    // The JSON has every state; the line, those with a count.
    for (const auto& [status, count] : report.mobEntries)
        if (count != 0) entries << QStringLiteral("%1 %2").arg(status).arg(count);
    // Passing the full size keeps Joined from shortening the list; if all counts are 0, the line
    // says "none".
    line(QStringLiteral("Mob index entries"), Joined(entries, static_cast<int>(entries.size())));
    QStringList states;
    for (const auto& [state, count] : report.masterClipStates)
        if (count != 0) states << QStringLiteral("%1 %2").arg(state).arg(count);
    line(QStringLiteral("Master clips by state"), Joined(states, static_cast<int>(states.size())));
    // The colon and the names are added only when there are bins, so an empty list reads "0" and
    // not "0: none".
    line(QStringLiteral("Bins with work left"),
         QStringLiteral("%1%2")
             .arg(report.binsWithWorkLeft.size())
             .arg(report.binsWithWorkLeft.isEmpty()
                      ? QString()
                      : QStringLiteral(": ") + Joined(report.binsWithWorkLeft, kListedBins)));
    line(QStringLiteral("Queued .pat files"), QString::number(report.queuedPatFiles.size()));
    line(QStringLiteral("Database size"), QStringLiteral("%1 bytes").arg(report.databaseBytes));
    line(QStringLiteral("Planner statistics"),
         report.plannerStatistics ? QStringLiteral("present") : QStringLiteral("missing (kestrix optimize)"));
    QStringList hosts;
    for (const auto& [host, indexers] : report.hosts)
        hosts << (indexers.isEmpty() ? host : QStringLiteral("%1 (%2)").arg(host, indexers.join(QStringLiteral(", "))));
    line(QStringLiteral("Hosts and indexers"), Joined(hosts, static_cast<int>(hosts.size())));
    // These rows do not go through line(), so each stored text needs its own Printable. The kind
    // does not: it is one of the two literals in the query of CollectLog.
    text += QStringLiteral("Latest log entries:\n");
    if (report.latest.empty()) text += QStringLiteral("  none\n");
    for (const LogEntry& entry : report.latest)
        text += QStringLiteral("  %1  %2 %3 %4 %5%6\n")
                    .arg(Printable(entry.start), -24)
                    .arg(entry.kind, -3)
                    .arg(Printable(entry.status), -9)
                    .arg(Printable(entry.indexer), -24)
                    .arg(Printable(entry.subject))
                    .arg(entry.runningSeconds
                             ? QStringLiteral(" (running for %1)").arg(RunningForText(*entry.runningSeconds))
                             : QString());
    // The spaces after the label are written out to start the value in the same column as line()
    // does; they must change together with its width.
    text += QStringLiteral("Latest failures:       %1, %2\n")
                .arg(Count(report.failures.clipCount, QStringLiteral("master clip"), QStringLiteral("master clips")),
                     Count(report.failures.binCount, QStringLiteral("bin"), QStringLiteral("bins")));
    for (const FailedClip& clip : report.failures.clips) text += FormatFailedClip(clip, kStatusStderrLines);
    for (const FailedBin& bin : report.failures.bins)
        text += QStringLiteral("  %1  %2 %3 %4\n")
                    .arg(Printable(bin.time), -24)
                    .arg(Printable(bin.status), -8)
                    .arg(Printable(bin.indexer), -24)
                    .arg(Printable(bin.name));
    return text;
}

// JSON numbers are doubles, hence the casts; whole numbers stay exact up to 2^53.
QJsonObject StatusJson(const StatusReport& report) {
    QJsonObject masterClips{{QStringLiteral("all"), static_cast<double>(report.masterClips)},
                            {QStringLiteral("completed"), static_cast<double>(report.completed)},
                            {QStringLiteral("notIndexed"), static_cast<double>(report.notIndexed)}};
    // An object is keyed by name and does not keep the order of the status ids. States with a
    // count of 0 are included, unlike in the text.
    QJsonObject entries;
    for (const auto& [status, count] : report.mobEntries) entries.insert(status, static_cast<double>(count));
    QJsonObject states;
    for (const auto& [state, count] : report.masterClipStates) states.insert(state, static_cast<double>(count));
    // An array of objects, so that the hosts stay in the order of the report.
    QJsonArray hosts;
    for (const auto& [host, indexers] : report.hosts)
        hosts.append(QJsonObject{{QStringLiteral("name"), host},
                                 {QStringLiteral("indexers"), QJsonArray::fromStringList(indexers)}});
    QJsonArray latest;
    for (const LogEntry& entry : report.latest) {
        // start and stop are already in ISO form; TimeOrNull leaves them so and turns an empty one
        // into null.
        QJsonObject object{{QStringLiteral("kind"), entry.kind},       {QStringLiteral("subject"), entry.subject},
                           {QStringLiteral("indexer"), entry.indexer}, {QStringLiteral("status"), entry.status},
                           {QStringLiteral("start"), TimeOrNull(entry.start)},
                           {QStringLiteral("stop"), TimeOrNull(entry.stop)}};
        // Bin entries lack these three keys altogether. Mob entries have them whatever their
        // status, with null for claimed and runningSeconds when the entry is not running.
        if (entry.kind == QLatin1String("mob")) {
            object.insert(QStringLiteral("patFile"), entry.patFile);
            object.insert(QStringLiteral("claimed"),
                          entry.claimed.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(entry.claimed));
            // Rounded here but cut off in the text: 59.6 seconds are 60 in the JSON and "59 s" in
            // FormatStatus.
            object.insert(QStringLiteral("runningSeconds"), entry.runningSeconds
                                                                ? QJsonValue(std::round(*entry.runningSeconds))
                                                                : QJsonValue(QJsonValue::Null));
        }
        latest.append(object);
    }
    // The keys are there in every report: a host or language that is not set is null, where the
    // text leaves out the host line and says "none set" for the language.
    return QJsonObject{
        {QStringLiteral("database"), report.database},
        {QStringLiteral("host"), report.host.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(report.host)},
        {QStringLiteral("schemaVersion"), static_cast<double>(report.schemaVersion)},
        {QStringLiteral("workQueueIndex"), report.workQueueIndex},
        {QStringLiteral("missingIndexes"), QJsonArray::fromStringList(report.missingIndexes)},
        {QStringLiteral("language"),
         report.language.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(report.language)},
        {QStringLiteral("bins"), static_cast<double>(report.bins)},
        {QStringLiteral("scriptBins"), static_cast<double>(report.scriptBins)},
        {QStringLiteral("mobs"), static_cast<double>(report.mobs)},
        {QStringLiteral("masterClips"), masterClips},
        {QStringLiteral("mobEntries"), entries},
        {QStringLiteral("masterClipStates"), states},
        {QStringLiteral("databaseBytes"), static_cast<double>(report.databaseBytes)},
        {QStringLiteral("plannerStatistics"), report.plannerStatistics},
        {QStringLiteral("binsWithWorkLeft"), QJsonArray::fromStringList(report.binsWithWorkLeft)},
        {QStringLiteral("queuedPatFiles"), QJsonArray::fromStringList(report.queuedPatFiles)},
        {QStringLiteral("hosts"), hosts},
        {QStringLiteral("latestLog"), latest},
        {QStringLiteral("failures"), FailuresJson(report.failures)}};
}

}  // namespace kestrix_cli
