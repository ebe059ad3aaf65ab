// What a command takes, as its own declaration says: the source of its
// --help, of the manual page and of the shell completions. The parser of
// cli.h fills it; the help layout, below the parser, only reads it.
#pragma once

#include <QString>
#include <QStringList>

#include <vector>

namespace kestrix_cli {

struct OptionDeclaration {
    QStringList names;  // short names first, as declared
    QString valueName;  // empty: a flag
    QString description;
    QString defaultValue;
    bool required = false;
};
struct ArgumentDeclaration {
    QString name;
    QString description;
    QString syntax;  // as the usage line shows it: DB, FILE..., [DIR]
};
struct CommandDeclaration {
    QString command;
    QString description;
    std::vector<ArgumentDeclaration> arguments;
    std::vector<OptionDeclaration> options;  // --help last
};

}  // namespace kestrix_cli
