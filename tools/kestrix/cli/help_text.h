// The help the tool prints, laid out for the width it is read at.
#pragma once

#include "cli/command_declaration.h"

#include <QString>

#include <utility>
#include <vector>

namespace kestrix_cli {

// The width of the terminal on file descriptor fd; 80 when it is none.
int TerminalColumns(int fd);

// text in lines of at most width columns, each starting with indent spaces;
// a word longer than a line stands alone on its line. Ends with a newline.
QString Wrap(const QString& text, int width, int indent);

// "-q, --quiet", "--indexer <host/name>".
QString OptionSyntax(const OptionDeclaration& option);
// "kestrix work --indexer <host/name> [options] DB [-- PROGRAM ARG...]".
QString UsageLine(const CommandDeclaration& declared);

QString CommandHelp(const CommandDeclaration& declared, int width);

struct CommandSummary {
    QString name;
    QString summary;
};
QString GeneralHelp(const std::vector<CommandSummary>& commands, int width);

}  // namespace kestrix_cli
