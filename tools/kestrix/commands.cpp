/*
 * Turns the tool's argument list into one call of a subcommand, and the outcome of that call into
 * a process exit code. Dispatch answers help and version requests itself and otherwise looks the
 * first word up in a fixed table, from which the help text also takes its command list. A command
 * ends by return value or by exception, and in either case a stop signal that has come in takes
 * over the exit code, except after a usage error.
 */
#include "commands.h"

#include "cli.h"
#include "lock_wait.h"
#include "project.h"
#include "stop_signal.h"

#include <QCoreApplication>

#include <cstdio>

namespace kestrix_cli {
namespace {

struct Command {
    const char* name;
    const char* summary;
    int (*run)(const QStringList& arguments);
};

// One row per command: the lookup in Dispatch and the help text both read this table, and the help
// keeps its order.
const Command kCommands[] = {
    {"init", "Create the database or upgrade its schema; print the schema version.", RunInit},
    {"index", "Index bins from JSON bin descriptions, each bin in one transaction.", RunIndex},
    {"work", "Run an index service: claim master clips and produce their .pat files.", RunWork},
    {"status", "Show the catalogue, the indexing progress, hosts and the latest log.", RunStatus},
    {"search", "Search the script bins' text, best match first.", RunSearch},
    {"refs", "List every mob that refers to a mob, directly or through others.", RunRefs},
    {"cleanup", "Delete aborted and stale log entries and the queued .pat files.", RunCleanup},
    {"optimize", "Gather planner statistics (ANALYZE) for the database's queries.", RunOptimize},
    {"serve", "Serve a read-only live page of the project and its figures as JSON.", RunServe},
    {"report", "Write that page once, as one self-contained HTML file.", RunReport},
    {"demo", "Build, index and explore a sample project in a new directory.", RunDemo},
};

QString GeneralHelp() {
    QString text = QStringLiteral(
        "Usage: kestrix <command> [options] [arguments]\n"
        "Keeps the search database of a media-editing project: bins, mobs and their\n"
        "references, script text, and the phonetic indexing work of index services.\n\n"
        "Commands:\n");
    // The width -9 pads names on the right to nine columns: "init" gets five blanks, "optimize"
    // one, so the summaries line up. A name of ten characters or more would push its summary out
    // of line.
    for (const Command& command : kCommands)
        text += QStringLiteral("  %1 %2\n").arg(QLatin1String(command.name), -9).arg(QLatin1String(command.summary));
    text += QStringLiteral(
        "\nRun \"kestrix <command> --help\" for the options of a command.\n"
        "Exit codes: 0 success, 1 failure, 2 wrong usage, 130/143 stopped by SIGINT/SIGTERM.\n");
    return text;
}

}  // namespace

int Dispatch(const QStringList& arguments) {
    // value(1) yields an empty string when the list is too short, so a bare call and an empty
    // first argument end in the same usage error.
    const QString name = arguments.value(1);
    if (name.isEmpty()) {
        WriteError(QStringLiteral("No command given."));
        std::fputs(GeneralHelp().toUtf8().constData(), stderr);
        return kExitUsage;
    }
    if (name == QLatin1String("-h") || name == QLatin1String("--help") || name == QLatin1String("help")) {
        WriteOut(GeneralHelp());
        return kExitSuccess;
    }
    if (name == QLatin1String("-v") || name == QLatin1String("--version")) {
        WriteOut(QStringLiteral("kestrix %1 (schema version %2)\n")
                     .arg(QCoreApplication::applicationVersion())
                     .arg(kCurrentSchemaVersion));
        return kExitSuccess;
    }
    for (const Command& command : kCommands) {
        if (name != QLatin1String(command.name)) continue;
        // Installed only once a command is found; help, version and unknown names finish without
        // the handlers.
        InstallStopHandlers();
        try {
            const int code = command.run(arguments.mid(2));
            // A command that wound down early after a signal may still return 0, so the stop is
            // checked before its code is used.
            return StopRequested() ? StopExitCode() : code;
        } catch (const UsageError& error) {
            WriteError(FromUtf8(error.what()));
            WriteError(QStringLiteral("Run \"kestrix %1 --help\" for its usage.").arg(name));
            return kExitUsage;
        } catch (const std::exception& error) {
            QString sentence = FromUtf8(error.what());
            if (!StopRequested()) {
                WriteError(sentence);
                return kExitFailure;
            }
            // An interrupted lock wait surfaces as a plain database error, so the signal is named
            // in front of it. A sentence that already begins with "Stopped by " is left alone, or
            // it would name the signal twice.
            if (LockWaitInterrupted() && !sentence.startsWith(QLatin1String("Stopped by ")))
                sentence = QStringLiteral("Stopped by %1 while waiting for the database lock: %2")
                               .arg(StopSignalName(), sentence);
            WriteError(sentence);
            return StopExitCode();
        }
    }
    WriteError(QStringLiteral("\"%1\" is not a command; run \"kestrix --help\" for the list.").arg(name));
    return kExitUsage;
}

}  // namespace kestrix_cli
