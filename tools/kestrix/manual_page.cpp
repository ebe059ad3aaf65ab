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
    // Backslashes go first: the other order would escape the backslash that each minus sign has
    // just gained. The text a-b\c becomes a\-b\ec.
    text.replace(QLatin1Char('\\'), QStringLiteral("\\e")).replace(QLatin1Char('-'), QStringLiteral("\\-"));
    QStringList lines = text.split(QLatin1Char('\n'));
    // troff takes a dot or an apostrophe as a control character only at the start of a line, so
    // each line is looked at by itself; \& prints nothing and takes that first place.
    for (QString& line : lines)
        if (line.startsWith(QLatin1Char('.')) || line.startsWith(QLatin1Char('\'')))
            line.prepend(QStringLiteral("\\&"));
    return lines.join(QLatin1Char('\n'));
}

// Appends the sections in the order the page shows them. Headings and macros are written as troff
// and only plain text goes through Roff, which would turn a macro line such as .SH into printed
// text by protecting its dot.
QString ManualPage() {
    // One arg call puts in all three values, so a percent sign and digit inside one of them is not
    // taken for another place. The numbers follow the order of the arguments, not of the page: the
    // date is %3 though it comes before the version.
    QString page =
        QStringLiteral(
            ".TH KESTRIX 1 \"%3\" \"kestrix %1\" \"User Commands\"\n"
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
                                    "is made from the same declarations.")),
                QStringLiteral(KESTRIX_RELEASE_DATE));
    page += QStringLiteral(".SH COMMANDS\n");
    for (const Command& command : Commands()) {
        // The declaration is found through the command's run function, so a command gets its
        // section by being in the table, with no second text to keep in step.
        const CommandDeclaration declared = CommandLine::Describe(command.run);
        page += QStringLiteral(".SS \"%1\"\n%2\n").arg(Roff(UsageLine(declared)), Roff(declared.description));
        // .TP makes the next line the tag and what follows it the indented text, so the syntax
        // must come before the description, each on its own line.
        for (const ArgumentDeclaration& argument : declared.arguments)
            page += QStringLiteral(".TP\n.I %1\n%2\n").arg(Roff(argument.syntax), Roff(argument.description));
        // Option names are bold where argument names are italic. A required option described as
        // "The file." reads "Required. The file."
        for (const OptionDeclaration& option : declared.options)
            page += QStringLiteral(".TP\n.B %1\n%2%3\n")
                        .arg(Roff(OptionSyntax(option)), option.required ? QStringLiteral("Required. ") : QString(),
                             Roff(option.description));
    }
    // The newline at the end is needed: the next heading must start a line to be taken as a macro.
    page += QStringLiteral(".SH JSON\n") +
            Roff(QStringLiteral("With --json a command prints one JSON document on stdout: an object with "
                                "\"version\": 1 at its top level (search prints an array of hits). Counts are "
                                "there when they are zero, times are ISO 8601 in UTC with a Z, a time not yet known "
                                "is null. docs/json.md in the source tree lists each command's members.")) +
            QLatin1Char('\n');
    page += QStringLiteral(".SH EXIT STATUS\n") +
            Roff(QStringLiteral("With --json a failure also prints {\"version\": 1, \"error\": {\"code\": NAME, "
                                "\"exitCode\": N, \"message\": TEXT}} on stdout.")) +
            QLatin1Char('\n');
    // An interrupted run has no single status, so its number gives way to 128+n, n being the
    // signal: by the shells' convention SIGINT, 2, gives 130 and SIGTERM, 15, gives 143.
    for (const ExitCodeInfo& code : ExitCodes())
        page += QStringLiteral(".TP\n.B %1\n%2\n")
                    .arg(code.number == kExitInterrupted ? QStringLiteral("128+n") : QString::number(code.number),
                         Roff(QStringLiteral("%1: %2").arg(QLatin1String(code.name), QLatin1String(code.meaning))));
    // This text is troff already, so it is appended without Roff, and its minus signs and font
    // changes are escaped by hand, with each backslash doubled for C++. The options and example
    // commands in it do not come from the declarations: when a command changes, they must be
    // changed here too. Between .nf and .fi lines are not filled, which keeps each example command
    // on its own line; \(aq prints a plain apostrophe.
    page += QStringLiteral(
        ".SH ENVIRONMENT\n"
        ".TP\n.B TERM\n"
        "When it is \"dumb\", progress is written as plain lines without terminal escapes.\n"
        ".SH FILES\n"
        ".TP\n.I project.db\n"
        "The project's search database, one SQLite file that the editor and the index services of every machine "
        "share; its name is the DB argument of the commands.\n"
        ".TP\n.I project.db.dbsync\n"
        "The marker file beside a database on shared storage (\\fB\\-\\-shared\\fR): every lock is carried by an "
        "exclusive open of it, and its modification time changes whenever the database is written. It belongs "
        "with the database: never remove it while any machine has the database open.\n"
        ".TP\n.I PhoneticData/\n"
        "The phonetic data directory beside the database: the \\fI.pat\\fR file of each indexed master clip, "
        "written by \\fBkestrix work\\fR; a clip that leaves the project takes its file along.\n"
        ".TP\n.I /lib/systemd/system/kestrix\\-index@.service\n"
        "The systemd unit of an index service, one instance per indexer name, run as the user kestrix "
        "(\\fI/usr/lib/sysusers.d/kestrix.conf\\fR); built from source, both are installed under the prefix. "
        "\\fBsystemctl edit kestrix\\-index@.service\\fR gives it the project and the engine.\n"
        ".SH EXAMPLES\n"
        "Create a database, index a folder of bin descriptions and run an index service until every master clip "
        "is indexed:\n"
        ".PP\n.RS\n.nf\n"
        "kestrix init project.db \\-\\-language en\n"
        "kestrix index project.db bins/\n"
        "kestrix work project.db \\-\\-indexer studio\\-a/phonetic \\-\\- /opt/phonetic/index \\-\\-clip {smpteid} "
        "\\-\\-out {pat}\n"
        ".fi\n.RE\n.PP\n"
        "Show the progress, search the scripts and serve the project's page on this machine:\n"
        ".PP\n.RS\n.nf\n"
        "kestrix status project.db\n"
        "kestrix search project.db harbour\n"
        "kestrix serve project.db\n"
        ".fi\n.RE\n.PP\n"
        "Index bins on storage that several machines share, the names of the files read from stdin:\n"
        ".PP\n.RS\n.nf\n"
        "find bins \\-name \\(aq*.json\\(aq | kestrix index /mnt/projects/show/project.db \\-\\-shared \\-\n"
        ".fi\n.RE\n.PP\n"
        "Build a sample project in a new directory and look at it:\n"
        ".PP\n.RS\n.nf\n"
        "kestrix demo /tmp/kestrix\\-demo\n"
        "kestrix status /tmp/kestrix\\-demo/project.db\n"
        ".fi\n.RE\n"
        ".SH SEE ALSO\n"
        ".BR kestrix\\-bin (5),\n"
        ".BR sqlite3 (1)\n");
    return page;
}

}  // namespace

int RunMan(const QStringList& arguments) {
    CommandLine commandLine(QStringLiteral("man"),
                            QStringLiteral("Prints the manual page of kestrix in troff, as installed in "
                                           "share/man/man1/kestrix.1; read it with \"kestrix man | man -l -\"."));
    // When Parse returns false the command ends here as a success, without printing the page.
    if (!commandLine.Parse(arguments, 0, 0)) return kExitSuccess;
    WriteOut(ManualPage());
    return kExitSuccess;
}

}  // namespace kestrix_cli
