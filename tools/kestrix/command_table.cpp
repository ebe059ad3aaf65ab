/*
 * Turns a command line into one call of a command and an exit code. Dispatch answers help and
 * version itself and looks up everything else in the table that Commands returns; Run then calls
 * the command and is where its exceptions become messages, exit codes and, with --json, an error
 * document. A requested stop takes precedence over the command's own result. Output that could not
 * be written to stdout turns a result into a storage failure through Written.
 */
#include "command_table.h"

#include "cli/cli.h"
#include "cli/help_text.h"
#include "cli/stop_signal.h"
#include "cli/suggestion.h"
#include "commands/commands.h"
#include "project/lock_wait.h"
#include "project/project.h"

#include <QCoreApplication>
#include <QJsonObject>

#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace kestrix_cli {

// Built once, on the first call, and never changed after, so the pointers that FindCommand returns
// stay valid.
const std::vector<Command>& Commands() {
    static const std::vector<Command> commands = {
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
        {"check-storage", "Test on two machines at once whether a share is safe for shared databases.",
         RunCheckStorage},
        {"completion", "Print the shell completion script for bash or zsh.", RunCompletion},
        {"man", "Print the manual page of kestrix (troff).", RunMan},
    };
    return commands;
}

namespace {

// The match is exact and case-sensitive; nullptr when no command has the name.
const Command* FindCommand(const QString& name) {
    for (const Command& command : Commands())
        if (name == QLatin1String(command.name)) return &command;
    return nullptr;
}

// fd is the stream the help will go to, since stdout and stderr can differ in width.
QString Help(int fd) {
    std::vector<CommandSummary> summaries;
    for (const Command& command : Commands())
        summaries.push_back({QLatin1String(command.name), QLatin1String(command.summary)});
    return GeneralHelp(summaries, TerminalColumns(fd));
}

int NotACommand(const QString& name) {
    QStringList names;
    for (const Command& command : Commands()) names << QLatin1String(command.name);
    WriteError(QStringLiteral("\"%1\" is not a command.%2 Run \"kestrix --help\" for the list.")
                   .arg(name, DidYouMean(name, names)));
    return kExitUsage;
}

// With --json a failure is a JSON document too, on stdout where the
// caller's parser waits: {"version": 1, "error": {"code", "exitCode",
// "message"}}, besides the sentence on stderr.
bool WantsJson(const QStringList& arguments) {
    // What follows "--" belongs to the program that work runs: in "work DB -- tool --json" the
    // option is the tool's and does not count.
    const qsizetype separator = arguments.indexOf(QStringLiteral("--"));
    return (separator < 0 ? arguments : arguments.mid(0, separator)).contains(QStringLiteral("--json"));
}

// Writes only the JSON part and returns code unchanged; the callers have already put the sentence
// on stderr.
int Fail(const QStringList& arguments, int code, const QString& sentence) {
    if (WantsJson(arguments))
        WriteJson(QJsonObject{{QStringLiteral("error"), QJsonObject{{QStringLiteral("code"), ExitCodeName(code)},
                                                                    {QStringLiteral("exitCode"), code},
                                                                    {QStringLiteral("message"), sentence}}}});
    return code;
}

// What the caller did not get is a failure, like any other write's.
int Written(int code) {
    if (StdoutError() == 0) return code;
    WriteError(QStringLiteral("Cannot write to stdout: %1").arg(QString::fromLocal8Bit(std::strerror(StdoutError()))));
    return kExitStorage;
}

int Run(const Command& command, const QStringList& arguments) {
    try {
        const int code = command.run(arguments);
        // Asked before stdout is checked: a closed pipe leaves both a SIGPIPE and a write error,
        // and the signal's 141 is to win over kExitStorage.
        if (StopRequested()) return StopExitCode();
        return Written(code);
    } catch (const UsageError& error) {
        WriteError(FromUtf8(error.what()));
        // This hint goes to stderr only; the JSON message carries the error alone.
        WriteError(QStringLiteral("Run \"kestrix %1 --help\" for its usage.").arg(QLatin1String(command.name)));
        return Fail(arguments, kExitUsage, FromUtf8(error.what()));
    } catch (const std::exception& error) {
        QString sentence = FromUtf8(error.what());
        if (!StopRequested()) {
            WriteError(sentence);
            // Only a CommandError brings its own exit code; other exceptions end with
            // kExitFailure.
            const auto* failure = dynamic_cast<const CommandError*>(&error);
            return Fail(arguments, failure ? failure->ExitCode() : kExitFailure, sentence);
        }
        // After a stop, an error from an interrupted lock wait is given the signal as its cause.
        // Sentences that already begin so, as the one RunWork throws, are not prefixed twice.
        if (LockWaitInterrupted() && !sentence.startsWith(QLatin1String("Stopped by ")))
            sentence = QStringLiteral("Stopped by %1 while waiting for the database lock: %2")
                           .arg(StopSignalName(), sentence);
        WriteError(sentence);
        return Fail(arguments, StopExitCode(), sentence);
    }
}

}  // namespace

int Dispatch(const QStringList& arguments) {
    // value() gives an empty string when there is no such argument, so a bare "kestrix" needs no
    // size check.
    const QString name = arguments.value(1);
    if (name.isEmpty()) {
        WriteError(QStringLiteral("No command given."));
        // The help goes to stderr here, as nobody asked for it and stdout may be read by another
        // program.
        std::fputs(Help(STDERR_FILENO).toUtf8().constData(), stderr);
        return kExitUsage;
    }
    if (name == QLatin1String("-h") || name == QLatin1String("--help") || name == QLatin1String("help")) {
        // "kestrix help CMD" is "kestrix CMD --help".
        if (arguments.size() > 2) {
            const Command* command = FindCommand(arguments.at(2));
            // "kestrix help refs" runs refs with --help as its only argument.
            return command ? Run(*command, {QStringLiteral("--help")}) : NotACommand(arguments.at(2));
        }
        WriteOut(Help(STDOUT_FILENO));
        return Written(kExitSuccess);
    }
    if (name == QLatin1String("-v") || name == QLatin1String("--version")) {
        WriteOut(QStringLiteral("kestrix %1 (schema version %2)\n")
                     .arg(QCoreApplication::applicationVersion())
                     .arg(kCurrentSchemaVersion));
        return Written(kExitSuccess);
    }
    const Command* command = FindCommand(name);
    // Drops the program and command names: "kestrix refs DB ID" hands over DB and ID.
    return command ? Run(*command, arguments.mid(2)) : NotACommand(name);
}

}  // namespace kestrix_cli
