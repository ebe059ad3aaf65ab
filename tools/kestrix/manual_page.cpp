// kestrix man: the manual page, made from the command table and each
// command's own declaration, so that it says what --help says.
#include "cli/cli.h"
#include "cli/help_text.h"
#include "command_table.h"

#include <QCoreApplication>

namespace kestrix_cli {
namespace {

// Text for troff: backslashes and minus signs escaped, and a line that
// would start with a control character ('.' or '\'') protected.
QString Roff(QString text) {
    text.replace(QLatin1Char('\\'), QStringLiteral("\\e")).replace(QLatin1Char('-'), QStringLiteral("\\-"));
    QStringList lines = text.split(QLatin1Char('\n'));
    for (QString& line : lines)
        if (line.startsWith(QLatin1Char('.')) || line.startsWith(QLatin1Char('\'')))
            line.prepend(QStringLiteral("\\&"));
    return lines.join(QLatin1Char('\n'));
}

QString ManualPage() {
    QString page =
        QStringLiteral(
            ".TH KESTRIX 1 \"\" \"kestrix %1\" \"User Commands\"\n"
            ".SH NAME\n"
            "kestrix \\- keep the search database of a media\\-editing project\n"
            ".SH SYNOPSIS\n"
            ".B kestrix\n"
            ".I command\n"
            "[\\fIoptions\\fR] [\\fIarguments\\fR]\n"
            ".br\n"
            ".B kestrix help\n"
            ".I command\n"
            ".SH DESCRIPTION\n"
            "%2\n")
            .arg(
                Roff(QCoreApplication::applicationVersion()),
                Roff(QStringLiteral("kestrix keeps the search database of one media-editing project in a single SQLite "
                                    "file, shared by the editor and by index services on several machines: bins, the "
                                    "mobs they hold and their references, script text, and the phonetic indexing work. "
                                    "\"kestrix help command\" prints the same as \"kestrix command --help\"; this page "
                                    "is made from the same declarations.")));
    page += QStringLiteral(".SH COMMANDS\n");
    for (const Command& command : Commands()) {
        const CommandDeclaration declared = CommandLine::Describe(command.run);
        page += QStringLiteral(".SS \"%1\"\n%2\n").arg(Roff(UsageLine(declared)), Roff(declared.description));
        for (const ArgumentDeclaration& argument : declared.arguments)
            page += QStringLiteral(".TP\n.I %1\n%2\n").arg(Roff(argument.syntax), Roff(argument.description));
        for (const OptionDeclaration& option : declared.options)
            page += QStringLiteral(".TP\n.B %1\n%2%3\n")
                        .arg(Roff(OptionSyntax(option)), option.required ? QStringLiteral("Required. ") : QString(),
                             Roff(option.description));
    }
    page += QStringLiteral(".SH EXIT STATUS\n") +
            Roff(QStringLiteral("With --json a failure also prints {\"version\": 1, \"error\": {\"code\": NAME, "
                                "\"exitCode\": N, \"message\": TEXT}} on stdout.")) +
            QLatin1Char('\n');
    for (const ExitCodeInfo& code : ExitCodes())
        page += QStringLiteral(".TP\n.B %1\n%2\n")
                    .arg(code.number == kExitInterrupted ? QStringLiteral("128+n") : QString::number(code.number),
                         Roff(QStringLiteral("%1: %2").arg(QLatin1String(code.name), QLatin1String(code.meaning))));
    page += QStringLiteral(
        ".SH ENVIRONMENT\n"
        ".TP\n.B TERM\n"
        "When it is \"dumb\", progress is written as plain lines without terminal escapes.\n"
        ".SH SEE ALSO\n"
        ".BR sqlite3 (1)\n");
    return page;
}

}  // namespace

int RunMan(const QStringList& arguments) {
    CommandLine commandLine(QStringLiteral("man"),
                            QStringLiteral("Prints the manual page of kestrix in troff, as installed in "
                                           "share/man/man1/kestrix.1; read it with \"kestrix man | man -l -\"."));
    if (!commandLine.Parse(arguments, 0, 0)) return kExitSuccess;
    WriteOut(ManualPage());
    return kExitSuccess;
}

}  // namespace kestrix_cli
