// kestrix check-storage DIR [--rounds N] [--wait SECONDS] [--cut-off]
#include "cli/cli.h"
#include "commands/commands.h"
#include "storage/storage_check.h"

namespace kestrix_cli {

// Gathers the options into a StorageCheckOptions, lets RunStorageCheck do the whole check and
// turns its verdict into the exit code. It makes no Project: the only path it takes is the folder
// on the share.
int RunCheckStorage(const QStringList& arguments) {
    CommandLine commandLine(
        QStringLiteral("check-storage"),
        QStringLiteral(
            "Tests whether shared databases are safe on the storage that holds DIR. Run it on two machines at once, "
            "on the same folder of the share: the two runs find each other through files in DIR, take a marker "
            "file in turn as the library does (lock, stamp, write, sync, unlock; lock, read), and check that the "
            "lock excludes the other machine and is free again after unlock and after its holder is killed, and "
            "that the data, size and time stamps one machine wrote are what the other reads. Each run prints a "
            "table and a verdict: safe (exit code 0) or not safe, with the settings to change (exit code 1). The "
            "runs remove their files at the end."));
    commandLine.AddPositional(QStringLiteral("dir"), QStringLiteral("A folder on the share, the same for both runs."),
                              QStringLiteral("DIR"));
    // The option names are repeated as plain strings in the IsSet and Value calls below, so a
    // renamed option must be changed in each place.
    commandLine.AddOption(QCommandLineOption(QStringLiteral("rounds"),
                                             QStringLiteral("Write-then-read rounds, half each way (default 20)."),
                                             QStringLiteral("n")));
    commandLine.AddOption(
        QCommandLineOption(QStringLiteral("wait"),
                           QStringLiteral("Seconds to wait for the other run and each of its steps (default 120)."),
                           QStringLiteral("seconds")));
    commandLine.AddOption(QCommandLineOption(
        QStringLiteral("cut-off"),
        QStringLiteral("Also measure, on both runs, how long the lock of a holder cut off from the share outlives "
                       "it: one run holds the marker and asks for its machine to be cut off; the other measures, up "
                       "to the wait, against the library's 5 s lock wait.")));
    // Exactly one positional is accepted, which is what makes at(0) below valid.
    if (!commandLine.Parse(arguments, 1, 1)) return kExitSuccess;
    // Fields whose option is absent keep the values StorageCheckOptions starts with. The help
    // texts above state them as 20 rounds and 120 seconds, so a changed default needs its text
    // changed too.
    StorageCheckOptions options;
    options.dir = commandLine.Positionals().at(0);
    // Rounds go half each way, so two is the smallest number in which each run writes once and
    // reads once.
    if (commandLine.IsSet(QStringLiteral("rounds")))
        options.rounds = int(ParseNumber(commandLine.Value(QStringLiteral("rounds")), QStringLiteral("rounds"), 2));
    if (commandLine.IsSet(QStringLiteral("wait")))
        options.waitSeconds = int(ParseNumber(commandLine.Value(QStringLiteral("wait")), QStringLiteral("wait"), 1));
    options.cutOff = commandLine.IsSet(QStringLiteral("cut-off"));
    const StorageCheckReport report = RunStorageCheck(options);
    WriteOut(FormatStorageCheck(report));
    // The report has been printed by now for either verdict; a script can tell the two apart by
    // the exit code alone.
    return report.safe() ? kExitSuccess : kExitNegative;
}

}  // namespace kestrix_cli
