// kestrix report DB --html FILE [--shared] [--lock-timeout SECONDS]
#include "cli/output_file.h"
#include "commands/commands.h"
#include "web/dashboard_page.h"
#include "web/dashboard_views.h"

namespace kestrix_cli {

// Runs in three steps, snapshot, page, file, with the page held in memory in between.
int RunReport(const QStringList& arguments) {
    CommandLine commandLine(
        QStringLiteral("report"),
        QStringLiteral("Writes the page of \"kestrix serve\" once, as one self-contained HTML file with the figures "
                       "inside (for mail or a wiki): the overview, the index services, the progress over the "
                       "project's life and the failures. The file is replaced only once it is complete."));
    commandLine.AddPositional(QStringLiteral("database"), QStringLiteral("The database file."), QStringLiteral("DB"));
    commandLine.AddOption(QCommandLineOption(QStringLiteral("html"), QStringLiteral("Write the page to <file>."),
                                             QStringLiteral("file")));
    commandLine.AddDatabaseOptions();
    if (!commandLine.Parse(arguments, 1, 1)) return kExitSuccess;
    const QString path = commandLine.Value(QStringLiteral("html"));
    // The parser treats --html as optional, so its absence is caught here, along with an empty
    // name. This happens before the database is touched.
    if (!commandLine.IsSet(QStringLiteral("html")) || path.isEmpty())
        throw UsageError(QStringLiteral("report needs --html FILE."));

    Project project(ReadDatabaseOptions(commandLine, commandLine.Positionals().at(0)), Project::Mode::Existing);
    // The page is complete before the output file is involved, so an error while reading the
    // database leaves an earlier report as it was.
    const QByteArray page = StaticPage(BuildSnapshot(project));
    WriteOutputFile(path, page);
    // The page is a QByteArray, so its size is the number of bytes, not of characters.
    WriteOut(
        QStringLiteral("Wrote the page of %1 to %2 (%3 bytes).\n").arg(project.Options().path, path).arg(page.size()));
    return kExitSuccess;
}

}  // namespace kestrix_cli
