// kestrix optimize DB
#include "commands.h"
#include "maintenance.h"

namespace kestrix_cli {

// Has the planner statistics of an existing database gathered and reports how many statistics rows
// there are. When Parse returns false the command ends with success before the database is opened.
// Errors are not handled here: an exception passes through to the dispatcher's Run, which turns it
// into a message and an exit code.
int RunOptimize(const QStringList& arguments) {
    CommandLine commandLine(
        QStringLiteral("optimize"),
        QStringLiteral("Gathers planner statistics (ANALYZE), so that SQLite picks the best index for each query, "
                       "for example when it looks for the next master clip in a large project. Run it again when the "
                       "project has grown a lot."));
    commandLine.AddPositional(QStringLiteral("database"), QStringLiteral("The database file."), QStringLiteral("DB"));
    commandLine.AddDatabaseOptions();
    if (!commandLine.Parse(arguments, 1, 1)) return kExitSuccess;

    Project project(ReadDatabaseOptions(commandLine, commandLine.Positionals().at(0)), Project::Mode::Existing);
    const long long rows = GatherPlannerStatistics(project);
    WriteOut(QStringLiteral("Gathered planner statistics for %1: %2 statistics rows.\n")
                 .arg(project.Options().path)
                 .arg(rows));
    return kExitSuccess;
}

}  // namespace kestrix_cli
