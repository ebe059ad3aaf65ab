// kestrix refs DB SMPTEID [--json]
#include "commands/commands.h"
#include "reports/refs_report.h"

namespace kestrix_cli {

// Collects the whole report first and only then chooses the form, so text and JSON show the same
// data.
int RunRefs(const QStringList& arguments) {
    CommandLine commandLine(
        QStringLiteral("refs"),
        QStringLiteral("Lists every mob that refers to the given mob, directly or through other mobs, with the offset "
                       "and duration of the reference through which it was reached."));
    commandLine.AddPositional(QStringLiteral("database"), QStringLiteral("The database file."), QStringLiteral("DB"));
    commandLine.AddPositional(
        QStringLiteral("smpteid"),
        QStringLiteral("The SMPTE id of the mob referred to: 64 hexadecimal digits in either case, with or without "
                       "separators."),
        QStringLiteral("SMPTEID"));
    commandLine.AddOption(JsonOption());
    commandLine.AddDatabaseOptions();
    // Both positionals are required, which at(0) and at(1) below depend on.
    if (!commandLine.Parse(arguments, 2, 2)) return kExitSuccess;

    Project project(ReadDatabaseOptions(commandLine, commandLine.Positionals().at(0)), Project::Mode::Existing);
    // The id is passed on as typed; this command does not check its 64 digits or strip separators
    // itself.
    const RefsReport report = CollectRefs(project, commandLine.Positionals().at(1));
    if (commandLine.IsSet(QStringLiteral("json")))
        WriteJson(RefsJson(report));
    else
        WriteOut(FormatRefs(report));
    // The code does not depend on the report's contents, so a mob without any referrers is a
    // success too.
    return kExitSuccess;
}

}  // namespace kestrix_cli
