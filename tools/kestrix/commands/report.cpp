// kestrix report DB --html FILE [--shared] [--lock-timeout SECONDS]
#include "commands/commands.h"
#include "web/dashboard_page.h"
#include "web/dashboard_views.h"

#include <QSaveFile>

namespace kestrix_cli {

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
    if (!commandLine.IsSet(QStringLiteral("html")) || path.isEmpty())
        throw UsageError(QStringLiteral("report needs --html FILE."));

    Project project(ReadDatabaseOptions(commandLine, commandLine.Positionals().at(0)), Project::Mode::Existing);
    const QByteArray page = StaticPage(BuildSnapshot(project));
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(page) != page.size() || !file.commit())
        throw CommandError(QStringLiteral("Cannot write \"%1\": %2").arg(path, file.errorString()));
    WriteOut(
        QStringLiteral("Wrote the page of %1 to %2 (%3 bytes).\n").arg(project.Options().path, path).arg(page.size()));
    return kExitSuccess;
}

}  // namespace kestrix_cli
