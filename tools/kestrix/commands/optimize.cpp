// kestrix optimize DB
#include "commands/commands.h"
#include "project/attempt_notes.h"
#include "project/maintenance.h"

namespace kestrix_cli {

// Safe to repeat in the sense that additions are reported only when made; the statistics are
// gathered anew on each run.
int RunOptimize(const QStringList& arguments) {
    CommandLine commandLine(
        QStringLiteral("optimize"),
        QStringLiteral("Adds the tool's indexes when they are missing: the work queue index on mob (type, "
                       "mobindexerid), which keeps the search for the next master clip fast however large the "
                       "project grows, and those on the logs that keep status and the page fast; and gathers planner "
                       "statistics (ANALYZE), so that SQLite picks the best index for each query. Run it once per "
                       "project, and again when the project has grown a lot."));
    commandLine.AddPositional(QStringLiteral("database"), QStringLiteral("The database file."), QStringLiteral("DB"));
    commandLine.AddOption(JsonOption());
    commandLine.AddDatabaseOptions();
    if (!commandLine.Parse(arguments, 1, 1)) return kExitSuccess;

    // Existing mode, unlike init: this command improves a database and is not the place to create
    // one.
    Project project(ReadDatabaseOptions(commandLine, commandLine.Positionals().at(0)), Project::Mode::Existing);
    // The call is evaluated once, before the first pass of the loop, so all the indexes are dealt
    // with before the first line is printed.
    for (const ToolIndex& index : EnsureToolIndexes(project))
        WriteOut(QStringLiteral("Added the %1 %2 on %3 (%4).\n")
                     .arg(QLatin1String(index.kind), QLatin1String(index.name), QLatin1String(index.table),
                          QLatin1String(index.columns)));
    if (EnsureAttemptTable(project))
        WriteOut(QStringLiteral("Added the attempt table %1, where services note when a claim began and why an "
                                "attempt failed.\n")
                     .arg(QLatin1String(kAttemptTable)));
    // Must follow the index step, because ANALYZE records its figures per index; gathered earlier,
    // a newly added index would have none and the planner would have to guess.
    const long long rows = GatherPlannerStatistics(project);
    if (commandLine.IsSet(QStringLiteral("json")))
        WriteJson(PlannerStatisticsJson(project.Options().path, rows));
    else
        WriteOut(FormatPlannerStatistics(project.Options().path, rows));
    return kExitSuccess;
}

}  // namespace kestrix_cli
