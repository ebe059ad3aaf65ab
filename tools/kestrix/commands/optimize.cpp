// kestrix optimize DB
#include "commands/commands.h"
#include "project/maintenance.h"

namespace kestrix_cli {

int RunOptimize(const QStringList& arguments) {
    CommandLine commandLine(
        QStringLiteral("optimize"),
        QStringLiteral("Adds the work queue index on mob (type, mobindexerid) when it is missing, which keeps the "
                       "search for the next master clip fast however large the project grows, and gathers planner "
                       "statistics (ANALYZE), so that SQLite picks the best index for each query. Run it once per "
                       "project, and again when the project has grown a lot."));
    commandLine.AddPositional(QStringLiteral("database"), QStringLiteral("The database file."), QStringLiteral("DB"));
    commandLine.AddOption(JsonOption());
    commandLine.AddDatabaseOptions();
    if (!commandLine.Parse(arguments, 1, 1)) return kExitSuccess;

    Project project(ReadDatabaseOptions(commandLine, commandLine.Positionals().at(0)), Project::Mode::Existing);
    if (EnsureWorkQueueIndex(project))
        WriteOut(QStringLiteral("Added the work queue index %1 on mob (type, mobindexerid).\n")
                     .arg(QLatin1String(kWorkQueueIndexName)));
    const long long rows = GatherPlannerStatistics(project);
    if (commandLine.IsSet(QStringLiteral("json")))
        WriteJson(PlannerStatisticsJson(project.Options().path, rows));
    else
        WriteOut(FormatPlannerStatistics(project.Options().path, rows));
    return kExitSuccess;
}

}  // namespace kestrix_cli
