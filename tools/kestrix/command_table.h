// The top of the kestrix tool: the command table, the one place that names
// the commands, and what is made from it (dispatch, "kestrix help", the
// manual page and the shell completions). The commands themselves live one
// file each in commands/.
#pragma once

#include <QStringList>

#include <vector>

namespace kestrix_cli {

// The two commands that list every command stand beside the table.
int RunCompletion(const QStringList& arguments);
int RunMan(const QStringList& arguments);

// The command table. Help, the manual page and the shell completions are all
// made from it.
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
