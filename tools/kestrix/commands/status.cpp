// kestrix status DB [--host NAME] [--json] [--log N]
#include "commands/commands.h"
#include "reports/status_report.h"


namespace kestrix_cli {

// One report is collected and then written either as JSON or as text, so both forms rest on the
// same figures. The exit code is success even when the report lists failed clips; a script has to
// read the figures rather than the code.
int RunStatus(const QStringList& arguments) {
    CommandLine commandLine(
        QStringLiteral("status"),
        QStringLiteral(
            "Shows the schema version, the indexing language, bins, mobs, master clips (all, completed, not yet "
            "indexed), bins with work left, queued .pat files, hosts and indexers, the latest log entries "
            "(a running claim with how long it has run) and the newest failed clips with their reasons. "
            "Not-yet-indexed clips are counted per bin that holds them. The counts are kept in "
            "$XDG_CACHE_HOME/kestrix/status (~/.cache when unset) for the file's content, and counted again after "
            "any change to it."));
    commandLine.AddPositional(QStringLiteral("database"), QStringLiteral("The database file."), QStringLiteral("DB"));
    commandLine.AddOption(QCommandLineOption(
        QStringLiteral("host"),
        QStringLiteral("Count the work as host <name> sees it: the project's bins and that host's own bins."),
        QStringLiteral("name")));
    commandLine.AddOption(QCommandLineOption(QStringLiteral("log"),
                                             QStringLiteral("Show the <n> latest log entries (default 10)."),
                                             QStringLiteral("n"), QStringLiteral("10")));
    commandLine.AddOption(JsonOption());
    commandLine.AddDatabaseOptions();
    if (!commandLine.Parse(arguments, 1, 1)) return kExitSuccess;
    // The lower bound is 0 here, where the limit of search starts at 1: --log 0 is accepted and
    // passed on as the number of entries.
    const int logEntries =
        static_cast<int>(ParseNumber(commandLine.Value(QStringLiteral("log")), QStringLiteral("log"), 0));

    Project project(ReadDatabaseOptions(commandLine, commandLine.Positionals().at(0)), Project::Mode::Existing);
    // Must come before CollectStatus, which counts through this project and so sees the work as
    // the host set here. Without --host no host is set at this point.
    if (commandLine.IsSet(QStringLiteral("host"))) project.UseHost(commandLine.Value(QStringLiteral("host")));
    const StatusReport report = CollectStatus(project, logEntries, true);
    if (commandLine.IsSet(QStringLiteral("json")))
        WriteJson(StatusJson(report));
    else
        WriteOut(FormatStatus(report));
    return kExitSuccess;
}

}  // namespace kestrix_cli
