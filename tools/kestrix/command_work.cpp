// kestrix work DB --indexer HOST/NAME [--retry-failed] [--reindex] [--max N] [-- PROGRAM ARG...]
#include "commands.h"
#include "maintenance.h"
#include "stop_signal.h"
#include "work_loop.h"

namespace kestrix_cli {

// Reads the options of the index service, prepares the project and leaves the clips to
// RunWorkLoop, whose summary it prints and maps to an exit code. The command line is split at the
// first "--": the left part is parsed as options, the right part is kept untouched as the program
// to run. The indexer has to be set on the project and the work queue's index ensured before the
// loop starts. A stop ends in an exception, after the summary is out.
int RunWork(const QStringList& arguments) {
    CommandLine commandLine(
        QStringLiteral("work"),
        QStringLiteral(
            "Runs an index service: claims the next master clip, produces its .pat file and records the outcome, "
            "until none is left. After \"--\" comes the program that writes one .pat file; {smpteid} and {pat} in "
            "its arguments become the clip's SMPTE id and the file's path. It runs without a shell; a clip is "
            "completed only when it exits with 0 and the .pat file exists and is not empty, failed otherwise. Its "
            "output lines are passed on prefixed with the clip's SMPTE id. Without a program a built-in stand-in engine writes the "
            "file. SIGINT or SIGTERM stops the service and records the open clip as aborted."));
    commandLine.AddPositional(QStringLiteral("database"), QStringLiteral("The database file."), QStringLiteral("DB"));
    // Declared for the usage text: Parse gets only what precedes "--" and accepts exactly one
    // positional, the database.
    commandLine.AddPositional(QStringLiteral("program"), QStringLiteral("The program that writes one .pat file."),
                              QStringLiteral("[-- PROGRAM ARG...]"));
    commandLine.AddOption(IndexerOption());
    commandLine.AddOption(QCommandLineOption(QStringLiteral("retry-failed"),
                                             QStringLiteral("Also retry clips that failed, aborted or went offline.")));
    commandLine.AddOption(QCommandLineOption(QStringLiteral("reindex"),
                                             QStringLiteral("Also index completed clips again, oldest first.")));
    commandLine.AddOption(
        QCommandLineOption(QStringLiteral("max"), QStringLiteral("Stop after <n> clips."), QStringLiteral("n")));
    commandLine.AddOption(QuietOption());
    commandLine.AddDatabaseOptions();

    // Everything after "--" belongs to the program, options included.
    const qsizetype separator = arguments.indexOf(QStringLiteral("--"));
    // With "DB --max 3 -- tool --max 9", own is DB --max 3 and the program is tool --max 9.
    const QStringList own = separator < 0 ? arguments : arguments.mid(0, separator);
    WorkOptions options;
    if (separator >= 0) {
        options.program = arguments.mid(separator + 1);
        // Refuses a "--" at the very end as well as an empty program name.
        if (options.program.isEmpty() || options.program.first().isEmpty())
            throw UsageError(QStringLiteral("\"--\" must be followed by a program."));
    }
    if (!commandLine.Parse(own, 1, 1)) return kExitSuccess;
    // Parse does not demand this option, so its absence is caught here, before the database is
    // opened.
    if (!commandLine.IsSet(QStringLiteral("indexer")))
        throw UsageError(QStringLiteral("work needs --indexer host/name."));
    const IndexerName indexer = ParseIndexerName(commandLine.Value(QStringLiteral("indexer")));
    options.retryFailed = commandLine.IsSet(QStringLiteral("retry-failed"));
    options.reindex = commandLine.IsSet(QStringLiteral("reindex"));
    options.quiet = commandLine.IsSet(QStringLiteral("quiet"));
    // Without --max the default of WorkOptions stays; 1 is the smallest number asked for.
    if (commandLine.IsSet(QStringLiteral("max")))
        options.max = ParseNumber(commandLine.Value(QStringLiteral("max")), QStringLiteral("max"), 1);

    Project project(ReadDatabaseOptions(commandLine, commandLine.Positionals().at(0)), Project::Mode::Existing);
    project.SetIndexer(indexer);
    EnsureWorkQueueIndex(project);
    const WorkSummary summary = RunWorkLoop(project, options);
    // Written before the stop is looked at, so that a stopped service still reports what it did.
    WriteOut(FormatWorkSummary(indexer.Text(), summary));
    if (summary.stopped) {
        const QString aborted =
            summary.abortedSmpteid.isEmpty()
                ? QStringLiteral("no clip was open")
                : QStringLiteral("master clip \"%1\" was recorded as aborted").arg(summary.abortedSmpteid);
        // Run in the command table catches this and, as a stop was requested, exits with 128 plus
        // the signal number: 130 for SIGINT.
        throw CommandError(QStringLiteral("Stopped by %1; %2.").arg(StopSignalName(), aborted));
    }
    // One failed clip is enough for a failure code, even if others were completed.
    return summary.failed == 0 ? kExitSuccess : kExitFailure;
}

}  // namespace kestrix_cli
