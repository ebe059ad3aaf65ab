// kestrix serve DB [--listen ADDRESS:PORT] [--allow-host NAME]... [--token-file FILE] [--shared] [--lock-timeout SECONDS]
#include "web/access_rules.h"
#include "commands/commands.h"
#include "web/dashboard_server.h"
#include "cli/stop_signal.h"

#include <QCoreApplication>
#include <QSocketNotifier>

namespace kestrix_cli {
namespace {

// Port 0 asks for any free port, so this can differ from where the server ends up; RunServe
// therefore prints the server's own values.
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
    // The last colon is taken because an IPv6 address has colons of its own: "[::1]:8470" splits
    // at index 5 into "[::1]" and "8470".
    const qsizetype colon = text.lastIndexOf(QLatin1Char(':'));
    // Covers both a missing colon (-1) and an empty host (0, as in ":8470").
    if (colon <= 0) throw refuse();
    QString host = text.left(colon);
    bool ok = false;
    const uint port = text.mid(colon + 1).toUInt(&ok);
    // The range must be checked before the cast to 16 bits below: 65536 would become 0 there and
    // silently ask for any free port.
    if (!ok || port > 65535) throw refuse();
    if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']'))) host = host.mid(1, host.size() - 2);
    ListenAddress listen;
    listen.port = static_cast<quint16>(port);
    // QHostAddress reads numeric addresses and looks up no names, so "localhost" is mapped here to
    // the IPv4 loopback address; another name gives a null address and is refused.
    listen.address = host == QLatin1String("localhost") ? QHostAddress(QHostAddress::LocalHost) : QHostAddress(host);
    if (listen.address.isNull()) throw refuse();
    return listen;
}

// An IPv6 address gets its brackets back, ::1 becoming [::1], since its own colons could not be
// told from the one before the port otherwise.
QString UrlOf(const QHostAddress& address, quint16 port) {
    const QString host = address.protocol() == QAbstractSocket::IPv6Protocol
                             ? QStringLiteral("[%1]").arg(address.toString())
                             : address.toString();
    return QStringLiteral("http://%1:%2/").arg(host).arg(port);
}

// KESTRIX_SERVE_IDLE_SECONDS shortens the idle and the head time limits, for
// the tests that see them at work.
ServerLimits Limits() {
    ServerLimits limits;
    bool ok = false;
    const int seconds = qEnvironmentVariableIntValue("KESTRIX_SERVE_IDLE_SECONDS", &ok);
    // An unset, unreadable, zero or negative value leaves the limits that ServerLimits starts
    // with. A value of 2 sets both to 2000 ms; the LL makes the product 64 bits wide, so a large
    // value does not overflow int.
    if (ok && seconds > 0) limits.idleMilliseconds = limits.headMilliseconds = seconds * 1000LL;
    return limits;
}

// The names given with --allow-host, each given once or as NAME,NAME.
QStringList AllowedHosts(const CommandLine& commandLine) {
    QStringList names;
    for (const QString& value : commandLine.Values(QStringLiteral("allow-host")))
        for (const QString& name : value.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
            // "Alpha,,[::1]" gives "alpha" and "::1": the split skips the empty part, and the
            // brackets are dropped as they are for --listen.
            QString host = name.trimmed().toLower();
            if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']'))) host = host.mid(1, host.size() - 2);
            // Tested after trimming, so a part made of blanks is refused although an empty one
            // between commas was skipped. The slash test catches a URL given in place of a name.
            if (host.isEmpty() || host.contains(QLatin1Char('/')) || host.contains(QLatin1Char(' ')))
                throw UsageError(QStringLiteral("--allow-host needs a host name or address, not \"%1\".").arg(name));
            names << host;
        }
    return names;
}

}  // namespace

// The address, the host names, the token file and the database are all dealt with before the
// server listens, so a mistake in one of them ends the command before any request can arrive.
// After that the Qt event loop runs until a stop signal.
int RunServe(const QStringList& arguments) {
    CommandLine commandLine(
        QStringLiteral("serve"),
        QStringLiteral(
            "Serves a read-only page of the project: the overview, the index services, the progress over time, the "
            "failures and a script search, refreshing itself every few seconds, with the same figures as JSON under "
            "/api/ (status, services, progress, failures, search?q=) and in the Prometheus text format at /metrics. "
            "It listens on 127.0.0.1 alone unless told otherwise; from another machine, open it through an SSH "
            "tunnel (ssh -L 8470:127.0.0.1:8470 HOST). Off loopback it needs --allow-host, the names that browsers "
            "will use for it, and asks every request for the access token of --token-file (the page's password), "
            "over HTTPS through a reverse proxy. A request waits at most 2 s (or --lock-timeout, when shorter) for "
            "a locked database and then gets the figures last read, or \"waiting for the database\". SIGINT or "
            "SIGTERM stops the server."));
    commandLine.AddPositional(QStringLiteral("database"), QStringLiteral("The database file."), QStringLiteral("DB"));
    commandLine.AddOption(
        QCommandLineOption(QStringLiteral("listen"),
                           QStringLiteral("Listen on <address:port> (default 127.0.0.1:8470; port 0: any free one)."),
                           QStringLiteral("address:port"), QStringLiteral("127.0.0.1:8470")));
    commandLine.AddOption(QCommandLineOption(
        QStringLiteral("allow-host"),
        QStringLiteral("Answer requests that name the server <name> (a host name or address; repeat it or give "
                       "NAME,NAME for more); needed off loopback, where no other name is answered."),
        QStringLiteral("name")));
    commandLine.AddOption(QCommandLineOption(
        QStringLiteral("token-file"),
        QStringLiteral("Ask every request for the access token in <file>, made with a new token (readable by this "
                       "user alone) when missing; off loopback the token is always asked for, from "
                       "$XDG_CONFIG_HOME/kestrix/serve-token unless this says otherwise."),
        QStringLiteral("file")));
    commandLine.AddDatabaseOptions();
    if (!commandLine.Parse(arguments, 1, 1)) return kExitSuccess;
    const ListenAddress listen = ParseListenAddress(commandLine.Value(QStringLiteral("listen")));
    AccessRules access;
    access.loopbackNames = listen.address.isLoopback();
    access.allowedHosts = AllowedHosts(commandLine);
    // Off loopback, any page of any site could name this server by a name
    // of its own (DNS rebinding), and anyone on the network could ask.
    if (!access.loopbackNames && access.allowedHosts.isEmpty())
        throw UsageError(QStringLiteral("Listening on %1, off loopback, needs --allow-host NAME: the names that "
                                        "browsers will use for this server, so that no other site's name that "
                                        "points here gets an answer.")
                             .arg(commandLine.Value(QStringLiteral("listen"))));
    QString tokenPath = commandLine.Value(QStringLiteral("token-file"));
    // A given path wins on any address. Without one, loopback keeps the path empty, which leaves
    // the digest as it was and prints no token line, while off loopback the default path brings a
    // token in.
    if (tokenPath.isEmpty() && !access.loopbackNames) tokenPath = DefaultTokenPath();
    bool tokenCreated = false;
    if (!tokenPath.isEmpty()) access.tokenDigest = TokenDigest(ReadOrCreateToken(tokenPath, tokenCreated));
    const DatabaseOptions options = ReadDatabaseOptions(commandLine, commandLine.Positionals().at(0));
    // Refuse a wrong path or schema at once rather than on every request.
    { Project check(options, Project::Mode::Existing); }

    DashboardServer server(options, access, Limits());
    server.Listen(listen.address, listen.port, commandLine.Value(QStringLiteral("listen")));
    // Address and port are read from the server after Listen, because only then is the port known
    // when 0 was asked for.
    WriteOut(QStringLiteral("listening on %1\n").arg(UrlOf(server.Address(), server.Port())));
    if (!tokenPath.isEmpty())
        WriteOut(QStringLiteral("access token %1 %2 (the page's password, with any user name)\n")
                     .arg(tokenCreated ? QStringLiteral("written to") : QStringLiteral("read from"), tokenPath));

    // The stop signal reaches the event loop as a readable descriptor, so quit() is called from
    // ordinary code rather than inside a signal handler.
    QSocketNotifier stopSignal(StopSignalDescriptor(), QSocketNotifier::Read);
    QObject::connect(&stopSignal, &QSocketNotifier::activated, [] {
        if (StopRequested()) QCoreApplication::quit();
    });
    QCoreApplication::exec();
    // Being stopped is the normal end here and gives the success code, unlike in RunWork, which
    // throws for the same event.
    WriteOut(QStringLiteral("stopped by %1\n").arg(StopSignalName()));
    return kExitSuccess;
}

}  // namespace kestrix_cli
