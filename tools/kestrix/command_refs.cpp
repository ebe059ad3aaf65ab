// kestrix refs DB SMPTEID [--json]
#include "commands.h"
#include "printable.h"
#include "project.h"
#include "smpte_id.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace kestrix_cli {

// Looks up one mob by its SMPTE id, collects the mobs that refer to it and prints them as text or
// JSON. The id is checked before the database is opened, so a malformed one is a usage error,
// while a well-formed one that no mob has is a CommandError. FindMobRefsTo supplies the referrers
// with offset and duration; a query for each then adds its id, name, type and whether it refers
// directly.
int RunRefs(const QStringList& arguments) {
    CommandLine commandLine(
        QStringLiteral("refs"),
        QStringLiteral("Lists every mob that refers to the given mob, directly or through other mobs, with the offset "
                       "and duration of the reference through which it was reached."));
    commandLine.AddPositional(QStringLiteral("database"), QStringLiteral("The database file."), QStringLiteral("DB"));
    commandLine.AddPositional(QStringLiteral("smpteid"), QStringLiteral("The SMPTE id of the mob referred to."),
                              QStringLiteral("SMPTEID"));
    commandLine.AddOption(JsonOption());
    commandLine.AddDatabaseOptions();
    if (!commandLine.Parse(arguments, 2, 2)) return kExitSuccess;
    QString problem;
    const QString given = commandLine.Positionals().at(1);
    // An empty result means the id was refused, and problem then holds the reason for the message.
    const QString smpteid = CanonicalSmpteId(given, &problem);
    if (smpteid.isEmpty()) throw UsageError(QStringLiteral("\"%1\" is not %2: %3.").arg(given, SmpteIdRule(), problem));

    Project project(ReadDatabaseOptions(commandLine, commandLine.Positionals().at(0)), Project::Mode::Existing);
    CKestrix& db = project.Db();
    const std::optional<Project::Mob> mob = project.FindMob(smpteid);
    if (!mob) throw CommandError(QStringLiteral("No mob has the SMPTE id \"%1\".").arg(smpteid));
    const CKestrix::int64 id = mob->id;
    std::vector<CKestrix::MobIDOffsetSecsPair> refs;
    if (!db.FindMobRefsTo(id, refs))
        project.Fail(QStringLiteral("Cannot follow the references to \"%1\"").arg(smpteid));

    // Both forms are built side by side in one loop; the option picks one at the end.
    QJsonArray rows;
    QString text = QStringLiteral("%1 (\"%2\", type %3) is referred to by %4 mobs%5\n")
                       .arg(smpteid, Printable(mob->name))
                       .arg(mob->type)
                       .arg(refs.size())
                       .arg(refs.empty() ? QStringLiteral(".") : QStringLiteral(":"));
    for (const CKestrix::MobIDOffsetSecsPair& ref : refs) {
        // EXISTS looks for a mobref row from the referrer straight to the given mob. If A refers
        // to B and B to the given mob, B comes out as direct and A as indirect. The referrer's id
        // is bound twice, around the given mob's.
        QSqlQuery referrer = project.Query(
            QStringLiteral("SELECT smpteid, name, type, EXISTS (SELECT 1 FROM mobref WHERE mobid = ? AND refmobid = ?) "
                           "FROM mob WHERE id = ?"),
            {qlonglong(ref.mobId), qlonglong(id), qlonglong(ref.mobId)});
        // A referrer without a row in mob is left out of both forms.
        if (!referrer.next()) continue;
        const bool direct = referrer.value(3).toBool();
        // Names go in unescaped, as the JSON writer does its own escaping; the text form needs
        // Printable.
        rows.append(QJsonObject{{QStringLiteral("smpteid"), referrer.value(0).toString()},
                                {QStringLiteral("name"), referrer.value(1).toString()},
                                {QStringLiteral("type"), referrer.value(2).toInt()},
                                {QStringLiteral("direct"), direct},
                                {QStringLiteral("offset"), ref.offsetInSecs},
                                {QStringLiteral("duration"), ref.durationInSecs}});
        text += QStringLiteral("  %1  %2 (type %3)  %4  offset %5 s, duration %6 s\n")
                    .arg(Printable(referrer.value(0).toString()), Printable(referrer.value(1).toString()))
                    .arg(referrer.value(2).toInt())
                    .arg(direct ? QStringLiteral("direct  ") : QStringLiteral("indirect"))
                    .arg(ref.offsetInSecs)
                    .arg(ref.durationInSecs);
    }
    // Without referrers the JSON is an empty array, so a parser still gets a document.
    WriteOut(commandLine.IsSet(QStringLiteral("json")) ? QString::fromUtf8(QJsonDocument(rows).toJson()) : text);
    return kExitSuccess;
}

}  // namespace kestrix_cli
