// kestrix: the command-line tool over the Kestrix library.
#include "cli/cli.h"
#include "cli/printable.h"
#include "cli/service_manager.h"
#include "cli/stop_signal.h"
#include "command_table.h"

#include <QCoreApplication>

#include <cstdio>

namespace {

// The library reports through Qt's log; show its lines like the tool's own.
void WriteLogLine(QtMsgType type, const QMessageLogContext&, const QString& message) {
    if (type == QtDebugMsg || type == QtInfoMsg) return;
    const kestrix_cli::Priority priority =
        type == QtWarningMsg ? kestrix_cli::Priority::Warning : kestrix_cli::Priority::Error;
    std::fprintf(stderr, "%skestrix: %s\n", kestrix_cli::PriorityPrefix(priority).constData(),
                 kestrix_cli::Printable(message).toUtf8().constData());
    std::fflush(stderr);
}

// Qt's argument list replaces bytes that are not UTF-8, so such an argument
// would name another file or text than the one given: it is refused, shown
// with its bytes escaped. (Inside a named folder, such names are reported.)
bool ArgumentsAreUtf8(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (kestrix_cli::IsUtf8(QByteArray(argv[i]))) continue;
        kestrix_cli::WriteError(QStringLiteral("The argument \"%1\" is not UTF-8, so the tool cannot take it; "
                                               "name the folder that holds such a file instead.")
                                    .arg(kestrix_cli::PrintableFileName(QByteArray(argv[i]))));
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    kestrix_cli::BlockStopSignals();
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kestrix"));
    QCoreApplication::setApplicationVersion(QStringLiteral(KESTRIX_VERSION));
    qInstallMessageHandler(WriteLogLine);
    if (!ArgumentsAreUtf8(argc, argv)) return kestrix_cli::kExitUsage;
    return kestrix_cli::Dispatch(QCoreApplication::arguments());
}
