// kestrix: the command-line tool over the Kestrix library.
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

}  // namespace

int main(int argc, char** argv) {
    kestrix_cli::BlockStopSignals();
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kestrix"));
    QCoreApplication::setApplicationVersion(QStringLiteral(KESTRIX_VERSION));
    qInstallMessageHandler(WriteLogLine);
    return kestrix_cli::Dispatch(QCoreApplication::arguments());
}
