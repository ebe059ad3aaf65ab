/*
 * Finds the mobs that refer to one given mob and renders them as text or JSON. CollectRefs brings
 * the given id into canonical form, looks up the mob, lets the library follow the references and
 * then fetches each referrer's own row. FormatRefs and RefsJson only read the finished report and
 * keep its order.
 */
#include "reports/refs_report.h"

#include "bins/smpte_id.h"
#include "cli/printable.h"

#include <QJsonArray>

namespace kestrix_cli {

RefsReport CollectRefs(Project& project, const QString& given) {
    QString problem;
    RefsReport report;
    report.smpteid = CanonicalSmpteId(given, &problem);
    // The three-argument arg fills the markers in one pass, so a %2 typed in the given text is not
    // taken for a marker.
    if (report.smpteid.isEmpty())
        throw UsageError(QStringLiteral("\"%1\" is not %2: %3.").arg(given, SmpteIdRule(), problem));
    const std::optional<Project::Mob> mob = project.FindMob(report.smpteid);
    if (!mob) throw CommandError(QStringLiteral("No mob has the SMPTE id \"%1\".").arg(report.smpteid), kExitNegative);
    report.name = mob->name;
    report.type = mob->type;
    std::vector<CKestrix::MobIDOffsetSecsPair> refs;
    if (!project.Db().FindMobRefsTo(mob->id, refs))
        project.Fail(QStringLiteral("Cannot follow the references to \"%1\"").arg(report.smpteid));
    for (const CKestrix::MobIDOffsetSecsPair& ref : refs) {
        // EXISTS looks for a mobref row that leads from the referrer straight to the asked mob.
        // When A refers to B and B to the asked C, the row (B, C) exists and (A, C) does not: B is
        // direct, A is indirect. The referrer's id is bound twice, first and last.
        QSqlQuery row = project.Query(
            QStringLiteral("SELECT smpteid, name, type, EXISTS (SELECT 1 FROM mobref WHERE mobid = ? AND refmobid = ?) "
                           "FROM mob WHERE id = ?"),
            {qlonglong(ref.mobId), qlonglong(mob->id), qlonglong(ref.mobId)});
        if (!row.next()) continue;
        report.referrers.push_back(Referrer{row.value(0).toString(), row.value(1).toString(),
                                            static_cast<long>(row.value(2).toLongLong()), row.value(3).toBool(),
                                            ref.offsetInSecs, ref.durationInSecs});
    }
    return report;
}

QString FormatRefs(const RefsReport& report) {
    // With no referrers the line ends in a full stop, otherwise in a colon that leads to the list.
    QString text = QStringLiteral("%1 (\"%2\", type %3) is referred to by %4%5\n")
                       .arg(Printable(report.smpteid), Printable(report.name))
                       .arg(report.type)
                       .arg(Count(static_cast<long long>(report.referrers.size()), QStringLiteral("mob"),
                                  QStringLiteral("mobs")))
                       .arg(report.referrers.empty() ? QStringLiteral(".") : QStringLiteral(":"));
    for (const Referrer& referrer : report.referrers)
        text += QStringLiteral("  %1  %2 (type %3)  %4  offset %5 s, duration %6 s\n")
                    .arg(Printable(referrer.smpteid), Printable(referrer.name))
                    .arg(referrer.type)
                    .arg(referrer.direct ? QStringLiteral("direct  ") : QStringLiteral("indirect"))
                    .arg(referrer.offset)
                    .arg(referrer.duration);
    return text;
}

QJsonObject RefsJson(const RefsReport& report) {
    QJsonArray referrers;
    // type is a long, which QJsonValue has no constructor for, hence the cast to double.
    for (const Referrer& referrer : report.referrers)
        referrers.append(QJsonObject{{QStringLiteral("smpteid"), referrer.smpteid},
                                     {QStringLiteral("name"), referrer.name},
                                     {QStringLiteral("type"), static_cast<double>(referrer.type)},
                                     {QStringLiteral("direct"), referrer.direct},
                                     {QStringLiteral("offset"), referrer.offset},
                                     {QStringLiteral("duration"), referrer.duration}});
    return QJsonObject{{QStringLiteral("smpteid"), report.smpteid},
                       {QStringLiteral("name"), report.name},
                       {QStringLiteral("type"), static_cast<double>(report.type)},
                       {QStringLiteral("referrers"), referrers}};
}

}  // namespace kestrix_cli
