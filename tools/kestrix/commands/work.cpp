// kestrix work DB --indexer HOST/NAME [--retry-failed] [--reindex] [--max N] [--batch N] [--follow [--poll S]]
//              [-- PROGRAM ARG...]
#include "cli/stop_signal.h"
#include "commands/commands.h"
#include "project/attempt_notes.h"
#include "project/maintenance.h"
#include "service/service_loop.h"
#include "service/work_loop.h"

namespace kestrix_cli {
namespace {

// Upper bound for --poll in ParsePollInterval, whose error text prints it too.
constexpr double kLongestPollSeconds = 3600;
// One transaction claims a batch: a large one keeps the lock long and leaves
// other services idle at the end of the queue.
constexpr long long kLargestBatch = 1000;
// Longer than an engine takes for a long clip, short enough that a hung one
// gives its clip back the same day.
constexpr const char* kDefaultEngineTimeout = "4h";

qint64 ParsePollInterval(const QString& value) {
    bool ok = false;
    const double seconds = value.toDouble(&ok);
    if (!ok || !(seconds >= 0.01) || seconds > kLongestPollSeconds)
        throw UsageError(
            QStringLiteral("--poll needs a number of seconds from 0.01 to %1, not \"%2\".").arg(kLongestPollSeconds).arg(value));
    // Adding 0.5 before the cut rounds to the nearest millisecond: 0.0126 s gives 12.6 + 0.5, cut
    // to 13. With the lower bound of 0.01 s the result is at least 10, so the pause cannot become
    // zero.
    return static_cast<qint64>(seconds * 1000 + 0.5);
}

}  // namespace

// The arguments are split at "--", parsed and checked in full before the database is opened. One
// of two loops then does the work, and its summary decides the output, the stop message and the
// exit code.
int RunWork(const QStringList& arguments) {
    CommandLine commandLine(
        QStringLiteral("work"),
        QStringLiteral(
            "Runs an index service: claims the next master clip, produces its .pat file and records the outcome, "
            "until none is left; with --follow it then stays and takes new clips as the database changes. After \"--\" comes the program that writes one .pat file; {smpteid} and {pat} in "
            "its arguments become the clip's SMPTE id and the file's path. It runs without a shell; a clip is "
            "completed only when it exits with 0 and the .pat file exists and is not empty, failed otherwise. Its "
            "output lines are passed on prefixed with the clip's SMPTE id. A program still running after --engine-timeout "
            "is ended with its process group and the clip recorded failed; a program ends when the service dies, even "
            "by SIGKILL. Without a program a built-in stand-in engine writes the file. SIGHUP, SIGINT, SIGPIPE, "
            "SIGQUIT or SIGTERM stops the service: the program's group is ended, the open clip recorded as aborted "
            "and the exit code is 128 plus the signal's number."));
    commandLine.AddPositional(QStringLiteral("database"), QStringLiteral("The database file."), QStringLiteral("DB"));
    // Parse below gets just the words before "--" and is told to take one positional, the
    // database, so the program never arrives through this declaration; it is there to be listed in
    // the help.
    commandLine.AddPositional(QStringLiteral("program"), QStringLiteral("The program that writes one .pat file."),
                              QStringLiteral("[-- PROGRAM ARG...]"));
    commandLine.AddRequiredOption(IndexerOption());
    commandLine.AddOption(QCommandLineOption(QStringLiteral("retry-failed"),
                                             QStringLiteral("Also retry clips that failed, aborted or went offline.")));
    commandLine.AddOption(QCommandLineOption(QStringLiteral("reindex"),
                                             QStringLiteral("Also index completed clips again, oldest first.")));
    commandLine.AddOption(
        QCommandLineOption(QStringLiteral("max"), QStringLiteral("Stop after <n> clips."), QStringLiteral("n")));
    commandLine.AddOption(QCommandLineOption(
        QStringLiteral("batch"),
        QStringLiteral("Claim <n> clips at a time (default 4), and record their outcomes with the claim of the next "
                       "ones: one commit for n clips. Each clip keeps its own entry; a service that dies loses the "
                       "clips of its batch until the clean-up finds them stale, and a stop gives back those not "
                       "started."),
        QStringLiteral("n"), QStringLiteral("4")));
    commandLine.AddOption(QCommandLineOption(
        QStringLiteral("follow"),
        QStringLiteral("When no clip is left, stay: wait for the database to change (one look at its change marker "
                       "or change counter per poll, no lock) and take the new clips, until stopped.")));
    commandLine.AddOption(QCommandLineOption(
        QStringLiteral("poll"),
        QStringLiteral("With --follow: the longest pause between two looks while idle, in <seconds> (default 5); "
                       "the pause starts at a quarter second and doubles up to it."),
        QStringLiteral("seconds"), QStringLiteral("5")));
    commandLine.AddOption(QCommandLineOption(
        QStringLiteral("engine-timeout"),
        QStringLiteral("End a program still running after <duration> (such as 90s, 15min, 4h; 0 for no limit) with "
                       "its process group, and record its clip failed."),
        QStringLiteral("duration"), QLatin1String(kDefaultEngineTimeout)));
    commandLine.AddOption(QuietOption());
    commandLine.AddOption(JsonOption());
    commandLine.AddDatabaseOptions();

    // Everything after "--" belongs to the program, options included.
    const qsizetype separator = arguments.indexOf(QStringLiteral("--"));
    const QStringList own = separator < 0 ? arguments : arguments.mid(0, separator);
    WorkOptions options;
    if (separator >= 0) {
        options.program = arguments.mid(separator + 1);
        // The test for an empty list must come first, since first() needs an element. Without a
        // "--" this block is skipped and the program list stays as WorkOptions starts it.
        if (options.program.isEmpty() || options.program.first().isEmpty())
            throw UsageError(QStringLiteral("\"--\" must be followed by a program."));
    }
    if (!commandLine.Parse(own, 1, 1)) return kExitSuccess;
    const IndexerName indexer = ParseIndexerName(commandLine.Value(QStringLiteral("indexer")));
    options.retryFailed = commandLine.IsSet(QStringLiteral("retry-failed"));
    options.reindex = commandLine.IsSet(QStringLiteral("reindex"));
    options.quiet = commandLine.IsSet(QStringLiteral("quiet"));
    const bool json = commandLine.IsSet(QStringLiteral("json"));
    // With --json the lines per clip are switched off, which keeps them out of the JSON document
    // written at the end.
    options.clipLines = !json;
    if (commandLine.IsSet(QStringLiteral("max")))
        options.max = ParseNumber(commandLine.Value(QStringLiteral("max")), QStringLiteral("max"), 1);
    // Read only when given: otherwise the start value in WorkOptions holds, not the "4" declared
    // above, so the two have to be kept equal. The same goes for --poll with its "5" and
    // FollowOptions.
    if (commandLine.IsSet(QStringLiteral("batch"))) {
        const QString value = commandLine.Value(QStringLiteral("batch"));
        const long long batch = ParseNumber(value, QStringLiteral("batch"), 1);
        if (batch > kLargestBatch)
            throw UsageError(
                QStringLiteral("--batch needs a whole number from 1 to %1, not \"%2\".").arg(kLargestBatch).arg(value));
        options.batch = static_cast<std::size_t>(batch);
    }
    // Read whether given or not, so here the declared default, kDefaultEngineTimeout, does take
    // effect by going through the same parser as a typed value.
    options.engineTimeoutMilliseconds =
        ParseDuration(commandLine.Value(QStringLiteral("engine-timeout")), QStringLiteral("engine-timeout"), true);
    const bool follow = commandLine.IsSet(QStringLiteral("follow"));
    FollowOptions followOptions;
    if (commandLine.IsSet(QStringLiteral("poll"))) {
        // Refused rather than ignored, since the interval has no effect without --follow. IsSet
        // has to decide this, because the option's value has a default and is not empty when left
        // out.
        if (!follow) throw UsageError(QStringLiteral("--poll goes with --follow."));
        followOptions.pollMilliseconds = ParsePollInterval(commandLine.Value(QStringLiteral("poll")));
    }

    DatabaseOptions databaseOptions = ReadDatabaseOptions(commandLine, commandLine.Positionals().at(0));
    // Many services and an editor on one shared file: a save that waits goes
    // first; a service only once it has waited a second, longer than a save
    // waits for its turn.
    databaseOptions.turnstileAfterMilliseconds = 1000;
    // The Project takes the options when it is built, so the turnstile delay has to be set before
    // this line. The indexer, the indexes and the attempt table are then set up before either loop
    // starts.
    Project project(databaseOptions, Project::Mode::Existing);
    project.SetIndexer(indexer);
    EnsureToolIndexes(project);
    EnsureAttemptTable(project);
    const WorkSummary summary =
        follow ? FollowWork(project, options, followOptions) : RunWorkLoop(project, options);
    // Written before the stop is reported below, so that an interrupted run still prints its
    // summary.
    if (json)
        WriteJson(WorkJson(indexer.Text(), summary));
    else
        WriteOut(FormatWorkSummary(indexer.Text(), summary));
    if (summary.stopped) {
        const QString aborted =
            summary.abortedSmpteid.isEmpty()
                ? QStringLiteral("no clip was open")
                : QStringLiteral("master clip \"%1\" was recorded as aborted").arg(summary.abortedSmpteid);
        // Thrown rather than returned, so a stopped run never reaches the line below and its count
        // of failures does not choose the exit code.
        throw CommandError(QStringLiteral("Stopped by %1; %2.").arg(StopSignalName(), aborted));
    }
    // One failed clip is enough for the negative code, however many others were completed; a run
    // that found nothing to do has no failures and returns success.
    return summary.failed == 0 ? kExitSuccess : kExitNegative;
}

}  // namespace kestrix_cli
