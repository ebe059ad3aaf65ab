// kestrix cleanup DB [--indexer HOST/NAME]
#include "commands.h"
#include "maintenance.h"

namespace kestrix_cli {

// Opens an existing database, removes stale log entries and queued .pat files through the
// maintenance code, and prints what went. The indexer name is parsed before the database is opened
// and set on the project before the cleanup, which takes it from there. The inner RunCleanup takes
// a Project, so it is another overload and no recursion.
int RunCleanup(const QStringList& arguments) {
    CommandLine commandLine(
        QStringLiteral("cleanup"),
        QStringLiteral("Deletes aborted log entries, running entries older than 90 minutes (bins) or 15 minutes "
                       "(mobs), and with --indexer every running entry of that indexer; then removes the queued .pat "
                       "files. Says what was removed."));
    commandLine.AddPositional(QStringLiteral("database"), QStringLiteral("The database file."), QStringLiteral("DB"));
    commandLine.AddOption(IndexerOption());
    commandLine.AddDatabaseOptions();
    if (!commandLine.Parse(arguments, 1, 1)) return kExitSuccess;
    std::optional<IndexerName> indexer;
    if (commandLine.IsSet(QStringLiteral("indexer")))
        indexer = ParseIndexerName(commandLine.Value(QStringLiteral("indexer")));

    Project project(ReadDatabaseOptions(commandLine, commandLine.Positionals().at(0)), Project::Mode::Existing);
    if (indexer) project.SetIndexer(*indexer);
    WriteOut(FormatCleanup(RunCleanup(project)));
    return kExitSuccess;
}

}  // namespace kestrix_cli
