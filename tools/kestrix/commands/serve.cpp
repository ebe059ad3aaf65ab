// kestrix serve DB [--listen ADDRESS:PORT] [--shared] [--lock-timeout SECONDS]
#include "cli/stop_signal.h"
#include "commands/commands.h"
#include "web/dashboard_server.h"

#include <QCoreApplication>
#include <QTcpServer>
#include <QTimer>

namespace kestrix_cli {
namespace {

constexpr int kStopPollMilliseconds = 100;

struct ListenAddress {
    QHostAddress address;
    quint16 port = 0;
};

// "127.0.0.1:8470", "[::1]:8470", "localhost:8470", "0.0.0.0:0" (0: any free port).
ListenAddress ParseListenAddress(const QString& text) {
    const auto refuse = [&text]() {
        return UsageError(QStringLiteral("--listen needs ADDRESS:PORT, such as 127.0.0.1:8470 or [::1]:8470 (port 0 "
                                         "for any free one), not \"%1\".")
                              .arg(text));
    };
    const qsizetype colon = text.lastIndexOf(QLatin1Char(':'));
    if (colon <= 0) throw refuse();
    QString host = text.left(colon);
    bool ok = false;
    const uint port = text.mid(colon + 1).toUInt(&ok);
    if (!ok || port > 65535) throw refuse();
    if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']'))) host = host.mid(1, host.size() - 2);
    ListenAddress listen;
    listen.port = static_cast<quint16>(port);
    listen.address = host == QLatin1String("localhost") ? QHostAddress(QHostAddress::LocalHost) : QHostAddress(host);
    if (listen.address.isNull()) throw refuse();
    return listen;
}

QString UrlOf(const QHostAddress& address, quint16 port) {
    const QString host = address.protocol() == QAbstractSocket::IPv6Protocol
                             ? QStringLiteral("[%1]").arg(address.toString())
                             : address.toString();
    return QStringLiteral("http://%1:%2/").arg(host).arg(port);
}

}  // namespace

int RunServe(const QStringList& arguments) {
    CommandLine commandLine(
        QStringLiteral("serve"),
        QStringLiteral("Serves a read-only page of the project: the overview, the index services, the progress over "
                       "time, the failures and a script search, refreshing itself every few seconds, with the "
                       "same figures as JSON under /api/ (status, services, progress, failures, search?q=). It "
                       "listens on 127.0.0.1 alone unless told otherwise; from another machine, open it through an "
                       "SSH tunnel (ssh -L 8470:127.0.0.1:8470 HOST) or listen on a facility address. A request "
                       "waits at most 2 s (or --lock-timeout, when shorter) for a locked database and then reports "
                       "\"waiting for the database\". SIGINT or SIGTERM stops the server."));
    commandLine.AddPositional(QStringLiteral("database"), QStringLiteral("The database file."), QStringLiteral("DB"));
    commandLine.AddOption(
        QCommandLineOption(QStringLiteral("listen"),
                           QStringLiteral("Listen on <address:port> (default 127.0.0.1:8470; port 0: any free one)."),
                           QStringLiteral("address:port"), QStringLiteral("127.0.0.1:8470")));
    commandLine.AddDatabaseOptions();
    if (!commandLine.Parse(arguments, 1, 1)) return kExitSuccess;
    const ListenAddress listen = ParseListenAddress(commandLine.Value(QStringLiteral("listen")));
    const DatabaseOptions options = ReadDatabaseOptions(commandLine, commandLine.Positionals().at(0));
    // Refuse a wrong path or schema at once rather than on every request.
    { Project check(options, Project::Mode::Existing); }

    InstallStopHandlers();
    DashboardServer server(options, listen.address.isLoopback());
    auto* socket = new QTcpServer(&server);
    if (!socket->listen(listen.address, listen.port))
        throw CommandError(QStringLiteral("Cannot listen on %1: %2")
                               .arg(commandLine.Value(QStringLiteral("listen")), socket->errorString()));
    server.bind(socket);
    WriteOut(QStringLiteral("listening on %1\n").arg(UrlOf(socket->serverAddress(), socket->serverPort())));

    QTimer stopPoll;
    QObject::connect(&stopPoll, &QTimer::timeout, [] {
        if (StopRequested()) QCoreApplication::quit();
    });
    stopPoll.start(kStopPollMilliseconds);
    QCoreApplication::exec();
    WriteOut(QStringLiteral("stopped by %1\n").arg(StopSignalName()));
    return kExitSuccess;
}

}  // namespace kestrix_cli
