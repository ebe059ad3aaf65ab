// The subcommands of the kestrix tool. Each takes its arguments after the
// command name and returns the exit code; it throws UsageError (exit code 2)
// or CommandError (exit code 1) with a sentence for stderr.
#pragma once

#include <QStringList>

#include <vector>

namespace kestrix_cli {

int RunInit(const QStringList& arguments);
int RunIndex(const QStringList& arguments);
int RunWork(const QStringList& arguments);
int RunStatus(const QStringList& arguments);
int RunSearch(const QStringList& arguments);
int RunRefs(const QStringList& arguments);
int RunCleanup(const QStringList& arguments);
int RunOptimize(const QStringList& arguments);
int RunServe(const QStringList& arguments);
int RunReport(const QStringList& arguments);
int RunDemo(const QStringList& arguments);
int RunCheckStorage(const QStringList& arguments);
int RunCompletion(const QStringList& arguments);
int RunMan(const QStringList& arguments);

// The command table: the one place that names the commands. Help, the
// manual page and the shell completions are all made from it.
struct Command {
    const char* name;
    const char* summary;
    int (*run)(const QStringList& arguments);
};
const std::vector<Command>& Commands();

// The whole command line (program name first): --help, --version, the
// choice of subcommand, and the mapping of errors to exit codes.
int Dispatch(const QStringList& arguments);

}  // namespace kestrix_cli
