// kestrix refs DB SMPTEID [--json]
#include "commands.h"
#include "project.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace kestrix_cli {

int RunRefs(const QStringList& arguments) {
    CommandLine commandLine(
        QStringLiteral("refs"),
        QStringLiteral("Lists every mob that refers to the given mob, directly or through other mobs, with the offset "
                       "and duration of the reference through which it was reached."));
    commandLine.AddPositional(QStringLiteral("database"), QStringLiteral("The database file."), QStringLiteral("DB"));
    commandLine.AddPositional(QStringLiteral("smpteid"), QStringLiteral("The SMPTE id of the mob referred to."),
                              QStringLiteral("SMPTEID"));
    commandLine.AddOption(JsonOption());
    commandLine.AddOption(SharedOption());
    commandLine.AddOption(LockTimeoutOption());
    if (!commandLine.Parse(arguments, 2, 2)) return kExitSuccess;
    const QString smpteid = commandLine.Positionals().at(1);
    if (smpteid.isEmpty()) throw UsageError(QStringLiteral("The SMPTE id is empty."));

    Project project(ReadDatabaseOptions(commandLine, commandLine.Positionals().at(0)), Project::Mode::Existing);
    CKestrix& db = project.Db();
    long type = 0;
    std::string name;
    unsigned long modified = 0;
    CKestrix::int64 id = 0;
    if (!db.FindMob(ToUtf8(smpteid), type, name, modified, id, nullptr)) {
        if (db.GetLastError(nullptr) != 0) project.Fail(QStringLiteral("Cannot look up mob \"%1\"").arg(smpteid));
        throw CommandError(QStringLiteral("No mob has the SMPTE id \"%1\".").arg(smpteid));
    }
    std::vector<CKestrix::MobIDOffsetSecsPair> refs;
    if (!db.FindMobRefsTo(id, refs)) project.Fail(QStringLiteral("Cannot follow the references to \"%1\"").arg(smpteid));

    QJsonArray rows;
    QString text = QStringLiteral("%1 (\"%2\", type %3) is referred to by %4 mobs%5\n")
                       .arg(smpteid, FromUtf8(name))
                       .arg(type)
                       .arg(refs.size())
                       .arg(refs.empty() ? QStringLiteral(".") : QStringLiteral(":"));
    for (const CKestrix::MobIDOffsetSecsPair& ref : refs) {
        QSqlQuery mob = project.Query(
            QStringLiteral("SELECT smpteid, name, type, EXISTS (SELECT 1 FROM mobref WHERE mobid = ? AND refmobid = ?) "
                           "FROM mob WHERE id = ?"),
            {qlonglong(ref.mobId), qlonglong(id), qlonglong(ref.mobId)});
        if (!mob.next()) continue;
        const bool direct = mob.value(3).toBool();
        rows.append(QJsonObject{{QStringLiteral("smpteid"), mob.value(0).toString()},
                                {QStringLiteral("name"), mob.value(1).toString()},
                                {QStringLiteral("type"), mob.value(2).toInt()},
                                {QStringLiteral("direct"), direct},
                                {QStringLiteral("offset"), ref.offsetInSecs},
                                {QStringLiteral("duration"), ref.durationInSecs}});
        text += QStringLiteral("  %1  %2 (type %3)  %4  offset %5 s, duration %6 s\n")
                    .arg(mob.value(0).toString(), mob.value(1).toString())
                    .arg(mob.value(2).toInt())
                    .arg(direct ? QStringLiteral("direct  ") : QStringLiteral("indirect"))
                    .arg(ref.offsetInSecs)
                    .arg(ref.durationInSecs);
    }
    WriteOut(commandLine.IsSet(QStringLiteral("json")) ? QString::fromUtf8(QJsonDocument(rows).toJson()) : text);
    return kExitSuccess;
}

}  // namespace kestrix_cli
