// kestrix cleanup DB [--indexer HOST/NAME] [--drop-unremovable]
#include "commands/commands.h"
#include "project/maintenance.h"

namespace kestrix_cli {

// Parses the options, hands the work to the RunCleanup overload that takes a Project, and reports
// twice: the summary as text or JSON, then each path that could not be removed as an error
// sentence.
int RunCleanup(const QStringList& arguments) {
    CommandLine commandLine(
        QStringLiteral("cleanup"),
        QStringLiteral("Deletes aborted log entries, running entries older than 90 minutes (bins) or 15 minutes "
                       "(mobs), and with --indexer every running entry of that indexer; then removes the queued .pat "
                       "files, and last the .pat files in the phonetic data directory that nothing names and that "
                       "are over an hour old. Says what was removed and what was left. A queued path that can never be removed (one "
                       "outside the phonetic data directory, a directory, a file you may not remove) is named with "
                       "its row and the exit code is 1; with --drop-unremovable such rows are taken off the queue "
                       "and their files left as they are."));
    commandLine.AddPositional(QStringLiteral("database"), QStringLiteral("The database file."), QStringLiteral("DB"));
    commandLine.AddOption(IndexerOption());
    commandLine.AddOption(QCommandLineOption(
        QStringLiteral("drop-unremovable"),
        QStringLiteral("Take the queued .pat paths that can never be removed off the queue (saying which).")));
    commandLine.AddOption(JsonOption());
    commandLine.AddDatabaseOptions();
    if (!commandLine.Parse(arguments, 1, 1)) return kExitSuccess;
    // Parsed before the Project is made, so a malformed indexer name ends the run before anything
    // is deleted.
    std::optional<IndexerName> indexer;
    if (commandLine.IsSet(QStringLiteral("indexer")))
        indexer = ParseIndexerName(commandLine.Value(QStringLiteral("indexer")));

    Project project(ReadDatabaseOptions(commandLine, commandLine.Positionals().at(0)), Project::Mode::Existing);
    // Must come before the clean-up, which gets no indexer argument and can learn of it only
    // through the project.
    if (indexer) project.SetIndexer(*indexer);
    // Not a recursion: the Project argument selects the other overload, declared outside this
    // command's header.
    const CleanupSummary summary = RunCleanup(project, commandLine.IsSet(QStringLiteral("drop-unremovable")));
    if (commandLine.IsSet(QStringLiteral("json")))
        WriteJson(CleanupJson(summary));
    else
        WriteOut(FormatCleanup(summary));
    // Path and reason go into one arg call, which fills both places in a single pass; with two
    // calls, a path containing "%3" would be taken for a placeholder.
    for (const QueuedPatFile& entry : summary.unremovable)
        WriteError(QStringLiteral("Queued row %1 \"%2\" can never be removed, so it stays queued: %3")
                       .arg(entry.row)
                       .arg(entry.path, entry.reason));
    // Two entries left over give two sentences, then the hint below once, and a negative exit
    // code; none gives neither hint nor failure.
    if (summary.unremovable.empty()) return kExitSuccess;
    WriteError(
        QStringLiteral("While such rows are queued the library's own clean-up of the queue fails; "
                       "\"kestrix cleanup --drop-unremovable\" takes them off the queue."));
    return kExitNegative;
}

}  // namespace kestrix_cli
