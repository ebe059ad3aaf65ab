// kestrix index DB FILE|DIR|-... [--indexer HOST/NAME] [--force] [--quiet] [--json]
#include "bins/bin_description.h"
#include "bins/bin_indexing.h"
#include "cli/progress_bar.h"
#include "cli/stop_signal.h"
#include "commands/commands.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QSysInfo>

namespace kestrix_cli {

// Resolves the indexer name and the file list, leaves the bins to IndexBinFiles, and prints before
// it judges: the summary comes out even if the run was stopped or some bins failed.
int RunIndex(const QStringList& arguments) {
    CommandLine commandLine(
        QStringLiteral("index"),
        QStringLiteral("Indexes bins from JSON bin descriptions. Each bin is one pass in one transaction: a bin that "
                       "fails is rolled back alone and the others go on. Unchanged bins are reported up to date. ") +
            BinDescriptionLimits());
    commandLine.AddPositional(QStringLiteral("database"), QStringLiteral("The database file."), QStringLiteral("DB"));
    // The limit in the help text is computed from the constant, in whole MiB, so the two cannot
    // drift apart.
    commandLine.AddPositional(
        QStringLiteral("files"),
        QStringLiteral("Bin description files (regular files of at most %1 MiB); a directory stands for every *.json "
                       "file below it, and \"-\" for the files named on stdin, one a line (for lists too long for a "
                       "command line).")
            .arg(kMaxBinDescriptionBytes / (1024 * 1024)),
        QStringLiteral("FILE..."));
    commandLine.AddOption(IndexerOption());
    commandLine.AddOption(QCommandLineOption(QStringLiteral("force"),
                                             QStringLiteral("Index every bin, also those that are up to date.")));
    commandLine.AddOption(QuietOption());
    commandLine.AddOption(JsonOption());
    commandLine.AddDatabaseOptions();
    // At least two positionals, the database and one source of files; -1 leaves the number of
    // files open.
    if (!commandLine.Parse(arguments, 2, -1)) return kExitSuccess;
    // Without --indexer the work is recorded under this machine's host name and "kestrix", so runs
    // on different machines can be told apart.
    const IndexerName indexer = commandLine.IsSet(QStringLiteral("indexer"))
                                    ? ParseIndexerName(commandLine.Value(QStringLiteral("indexer")))
                                    : IndexerName{QSysInfo::machineHostName(), QStringLiteral("kestrix")};
    const QStringList positionals = commandLine.Positionals();
    const bool quiet = commandLine.IsSet(QStringLiteral("quiet"));
    const bool json = commandLine.IsSet(QStringLiteral("json"));

    DatabaseOptions databaseOptions = ReadDatabaseOptions(commandLine, positionals.at(0));
    // The editor's saves among many services: a wait of 150 ms goes first.
    databaseOptions.turnstileAfterMilliseconds = 150;
    // Made after the wait setting above, which it takes in with the options, and before the files
    // are listed, so that an error here ends the run before a list is read from stdin.
    Project project(databaseOptions, Project::Mode::Existing);
    project.SetIndexer(indexer);
    const BinFileList listed = ListBinFiles(positionals.mid(1));
    // The second output flag is off with --json as well as with --quiet, because stdout then
    // belongs to the document written below.
    const IndexSummary summary = IndexBinFiles(project, listed.files, commandLine.IsSet(QStringLiteral("force")),
                                               IndexOutput{ProgressBar::Wanted(quiet), !quiet && !json});
    if (json) {
        QJsonObject document = IndexJson(summary);
        // Names that could not be decoded are not in the list that was indexed, so the summary
        // does not know them and they are added here.
        document.insert(QStringLiteral("undecodableNames"), QJsonArray::fromStringList(listed.undecodable));
        WriteJson(document);
    } else {
        WriteOut(FormatIndexSummary(summary));
        if (!listed.undecodable.isEmpty())
            WriteOut(QStringLiteral("%1 not UTF-8, not indexed.\n")
                         .arg(Count(listed.undecodable.size(), QStringLiteral("name is"), QStringLiteral("names are"))));
    }
    // Thrown only after the summary is out, so the user still sees how far the run got.
    if (summary.stopped)
        throw CommandError(QStringLiteral("Stopped by %1 before every file was indexed.").arg(StopSignalName()));
    // A name that could not be decoded weighs as much as a failed bin: 200 bins indexed and one
    // such name still give the negative code.
    return summary.failed == 0 && listed.undecodable.isEmpty() ? kExitSuccess : kExitNegative;
}

}  // namespace kestrix_cli
