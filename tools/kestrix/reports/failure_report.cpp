/*
 * Collects the failed clips and bins and turns them into JSON or terminal text. CollectFailures
 * makes one set of filter conditions with its bound values, has NewestPageSql wrap them into a
 * page query for clips and another for bins, and, when asked, counts the matches regardless of the
 * page. The placeholders are positional, so the value lists have to be filled in the order of the
 * SQL pieces. FailuresJson and FormatFailedClip work from the collected values and query nothing.
 */
#include "reports/failure_report.h"

#include "cli/printable.h"
#include "project/attempt_notes.h"
#include "reports/status_report.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>
#include <iterator>

namespace kestrix_cli {
namespace {

// A default QJsonValue is null, so an empty text shows in the JSON as null and not as "".
QJsonValue TextOrNull(const QString& text) { return text.isEmpty() ? QJsonValue() : QJsonValue(text); }

QStringList TextArray(const QString& json) {
    QStringList texts;
    for (const QJsonValue& value : QJsonDocument::fromJson(json.toUtf8()).array()) texts << value.toString();
    return texts;
}

// The statuses of a failed entry, each a range of the failure index.
constexpr int kFailedStatuses[] = {CKestrix::Aborted, CKestrix::Failed, CKestrix::Offline};

// The ids (and stop times) of a page of the newest failed entries, for
// selectFrom ("SELECT e.id, e.stoptime, ... FROM <log> e ...") and the
// conditions after the status. Over all three statuses at once SQLite sorts
// every failed entry before it takes the page; each status alone is read
// newest first along its range and stops at the page's end, and the three
// short lists are merged. Its values: the conditions' values and the
// page's end, once per status, then the page's limit and offset.
QString NewestPageSql(const QString& selectFrom, const QString& conditions) {
    QStringList branches;
    // selectFrom goes in first and the later arg calls scan the result again, so it must hold no
    // marker of its own such as %2.
    for (const int status : kFailedStatuses)
        branches << QStringLiteral("SELECT * FROM (%1 WHERE e.statusid = %2%3 ORDER BY e.stoptime DESC, e.id DESC "
                                   "LIMIT ?)")
                        .arg(selectFrom)
                        .arg(status)
                        .arg(conditions);
    return QStringLiteral("SELECT * FROM (%1) ORDER BY stoptime DESC, id DESC LIMIT ? OFFSET ?")
        .arg(branches.join(QStringLiteral(" UNION ALL ")));
}

}  // namespace

FailureReport CollectFailures(Project& project, const FailureFilter& filter) {
    FailureReport report;
    // Driven from the failure index (statusid, stoptime, indexerid): the
    // failed entries are few, the mobs many, and the page of the newest is
    // found, filtered and counted inside the index and the work queue index
    // alone; only the rows of that page are read.
    QString conditions;
    QVariantList values;
    if (!filter.indexer.isEmpty()) {
        conditions += QStringLiteral(
            " AND e.indexerid IN (SELECT indexer.id FROM indexer JOIN host ON host.id = "
            "indexer.hostid WHERE host.name || '/' || indexer.name = ?)");
        values << filter.indexer;
    }
    // The condition joins each branch's own status test, so the branches of the other statuses
    // find nothing. A name missing from the status table makes the subquery NULL, and no entry
    // matches.
    if (!filter.status.isEmpty()) {
        conditions += QStringLiteral(" AND e.statusid = (SELECT id FROM status WHERE name = ?)");
        values << filter.status;
    }
    // LEFT JOIN keeps an entry without an indexer or host row; its name comes out NULL, is read as
    // an empty text and ends as null in the JSON.
    const QString joins = QStringLiteral(
        " JOIN status ON status.id = e.statusid LEFT JOIN indexer ON indexer.id = e.indexerid LEFT JOIN host ON "
        "host.id = indexer.hostid");
    // SQLite does not reorder a CROSS JOIN, so the log entry stays the outer table and the mobs
    // are looked up from it.
    const QString clipsFrom = QStringLiteral(" FROM mobindexer e CROSS JOIN mob ON mob.mobindexerid = e.id");
    // The clips' extra condition binds no value, so one value list serves clips and bins alike.
    const QString clipConditions = conditions + QStringLiteral(" AND mob.type = 7");
    const QString binsFrom = QStringLiteral(" FROM binindexer e CROSS JOIN bin ON bin.binindexerid = e.id");
    QVariantList page;
    // One status may fill the page by itself, so each branch must read up to the page's end, limit
    // plus offset. With an indexer filter, a limit of 20 and an offset of 40, the list is the name
    // and 60 three times, then 20 and 40: eight values. A negative limit stays -1, which SQLite
    // takes as no limit; adding the offset would turn it into a real one.
    for (std::size_t branch = 0; branch < std::size(kFailedStatuses); ++branch)
        page << values << (filter.limit < 0 ? -1 : filter.limit + filter.offset);
    page << filter.limit << filter.offset;
    // The outer query sorts again because a join does not promise to keep a subquery's order.
    // Entries with no stop time show their start time, yet sort last, as SQLite holds NULL to be
    // smaller than any other value.
    QSqlQuery clips = project.Query(
        QStringLiteral("SELECT mob.smpteid, mob.name, (SELECT json_group_array(name) FROM (SELECT DISTINCT bin.name "
                       "FROM binmob JOIN bin ON bin.id = binmob.binid WHERE binmob.mobid = mob.id ORDER BY "
                       "bin.name)), host.name || '/' || indexer.name, status.name, coalesce(e.stoptime, "
                       "e.starttime), ") +
            FailureColumnsSql(HasAttemptTable(project), QStringLiteral("e")) +
            QStringLiteral(" FROM (") +
            NewestPageSql(QStringLiteral("SELECT e.id, e.stoptime, mob.id AS mobid") + clipsFrom, clipConditions) +
            QStringLiteral(") newest CROSS JOIN mobindexer e ON "
                           "e.id = newest.id JOIN mob ON mob.id = newest.mobid") +
            joins + QStringLiteral(" ORDER BY e.stoptime DESC, e.id DESC"),
        page, QStringLiteral("Cannot list the failed clips"));
    while (clips.next()) {
        FailedClip clip;
        clip.smpteid = clips.value(0).toString();
        clip.name = clips.value(1).toString();
        clip.bins = TextArray(clips.value(2).toString());
        clip.indexer = clips.value(3).toString();
        clip.status = clips.value(4).toString();
        clip.time = IsoTime(clips.value(5).toString());
        // The columns from 6 on come from FailureColumnsSql, so the six before it and these
        // positions must change together. A NULL must leave exitStatus unset, since toInt would
        // make it 0.
        if (!clips.value(6).isNull()) clip.exitStatus = clips.value(6).toInt();
        clip.reason = clips.value(7).toString();
        clip.stderrTail = clips.value(8).toString();
        report.clips.push_back(clip);
    }
    // next() returns false at the end and on an error alike; without this check a list cut short
    // would pass as complete.
    Project::CheckQuery(clips, QStringLiteral("Cannot list the failed clips"));
    QSqlQuery bins = project.Query(
        QStringLiteral("SELECT bin.name, host.name || '/' || indexer.name, status.name, coalesce(e.stoptime, "
                       "e.starttime) FROM (") +
            NewestPageSql(QStringLiteral("SELECT e.id, e.stoptime, bin.id AS binid") + binsFrom, conditions) +
            QStringLiteral(") newest CROSS JOIN binindexer e ON "
                           "e.id = newest.id JOIN bin ON bin.id = newest.binid") +
            joins + QStringLiteral(" ORDER BY e.stoptime DESC, e.id DESC"),
        page, QStringLiteral("Cannot list the failed bins"));
    while (bins.next())
        report.bins.push_back(FailedBin{bins.value(0).toString(), bins.value(1).toString(), bins.value(2).toString(),
                                        IsoTime(bins.value(3).toString())});
    Project::CheckQuery(bins, QStringLiteral("Cannot list the failed bins"));
    if (!filter.count) return report;
    // The conditions start with AND, so a WHERE clause has to stand before them. They appear once
    // in each count, so the values are bound once and not per status.
    const QString failed = QStringLiteral(" WHERE e.statusid IN (%1, %2, %3)")
                               .arg(kFailedStatuses[0])
                               .arg(kFailedStatuses[1])
                               .arg(kFailedStatuses[2]);
    report.clipCount = project.Number(QStringLiteral("SELECT count(*)") + clipsFrom + failed + clipConditions, values);
    report.binCount = project.Number(QStringLiteral("SELECT count(*)") + binsFrom + failed + conditions, values);
    return report;
}

QJsonObject FailuresJson(const FailureReport& report) {
    QJsonArray clips;
    for (const FailedClip& clip : report.clips)
        clips.append(QJsonObject{{QStringLiteral("smpteid"), clip.smpteid},
                                 {QStringLiteral("name"), clip.name},
                                 {QStringLiteral("bins"), QJsonArray::fromStringList(clip.bins)},
                                 {QStringLiteral("indexer"), TextOrNull(clip.indexer)},
                                 {QStringLiteral("status"), clip.status},
                                 {QStringLiteral("time"), TextOrNull(clip.time)},
                                 {QStringLiteral("exitStatus"),
                                  clip.exitStatus ? QJsonValue(*clip.exitStatus) : QJsonValue(QJsonValue::Null)},
                                 {QStringLiteral("reason"), TextOrNull(clip.reason)},
                                 {QStringLiteral("stderr"), TextOrNull(clip.stderrTail)}});
    QJsonArray bins;
    for (const FailedBin& bin : report.bins)
        bins.append(QJsonObject{{QStringLiteral("name"), bin.name},
                                {QStringLiteral("indexer"), TextOrNull(bin.indexer)},
                                {QStringLiteral("status"), bin.status},
                                {QStringLiteral("time"), TextOrNull(bin.time)}});
    return QJsonObject{{QStringLiteral("clips"), clips},
                       {QStringLiteral("bins"), bins},
                       {QStringLiteral("clipCount"), static_cast<double>(report.clipCount)},
                       {QStringLiteral("binCount"), static_cast<double>(report.binCount)}};
}

QString FormatFailedClip(const FailedClip& clip, int stderrLines) {
    QString text = QStringLiteral("  %1  %2 %3 %4")
                       .arg(Printable(clip.time), -24)
                       .arg(Printable(clip.status), -8)
                       .arg(Printable(clip.indexer), -24)
                       .arg(Printable(clip.smpteid));
    if (clip.exitStatus) text += QStringLiteral(" (exit status %1)").arg(*clip.exitStatus);
    if (!clip.reason.isEmpty()) text += QStringLiteral(": ") + Printable(clip.reason);
    text += QLatin1Char('\n');
    const QStringList lines = clip.stderrTail.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // Blank lines are dropped beforehand, so they use up none of stderrLines. Five lines with
    // stderrLines 2 start at index 3; with 10 the start of -5 is raised to 0, and with 0 nothing
    // is shown.
    for (qsizetype i = std::max<qsizetype>(0, lines.size() - stderrLines); i < lines.size(); ++i)
        text += QStringLiteral("      | %1\n").arg(Printable(lines.at(i)));
    return text;
}

}  // namespace kestrix_cli
