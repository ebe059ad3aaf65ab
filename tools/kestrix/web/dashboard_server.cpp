#include "web/dashboard_server.h"

#include "web/dashboard_page.h"
#include "web/dashboard_views.h"

#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>
#include <QUrlQuery>

#include <algorithm>

namespace kestrix_cli {
namespace {

const QString kViewPrefix = QStringLiteral("/api/");

// Nothing but this server's own files, no framing, no referrer.
const QByteArray kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

DashboardServer::Reply JsonReply(int status, const QJsonDocument& document) {
    return DashboardServer::Reply{status, "application/json", document.toJson(QJsonDocument::Compact), false};
}

DashboardServer::Reply ErrorReply(int status, const QString& message, bool waiting = false) {
    QJsonObject body{{QStringLiteral("error"), message}};
    if (waiting) body.insert(QStringLiteral("waiting"), true);
    DashboardServer::Reply reply = JsonReply(status, QJsonDocument(body));
    reply.waiting = waiting;
    return reply;
}

// The host name of a Host header: "[::1]:8470" -> "::1", "localhost:1" -> "localhost".
QString HostName(const QByteArray& header) {
    const QString host = QString::fromLatin1(header).trimmed().toLower();
    if (host.startsWith(QLatin1Char('['))) return host.mid(1, host.indexOf(QLatin1Char(']')) - 1);
    const qsizetype colon = host.lastIndexOf(QLatin1Char(':'));
    return colon < 0 ? host : host.left(colon);
}

bool IsLoopbackName(const QString& name) {
    if (name == QLatin1String("localhost") || name.endsWith(QLatin1String(".localhost"))) return true;
    const QHostAddress address(name);
    return !address.isNull() && address.isLoopback();
}

QHttpServerResponder::StatusCode StatusCode(int status) {
    return static_cast<QHttpServerResponder::StatusCode>(status);
}

}  // namespace

DashboardServer::DashboardServer(const DatabaseOptions& options, bool loopbackOnly)
    : m_options(options), m_loopbackOnly(loopbackOnly) {
    m_options.lockTimeoutMilliseconds = std::min(m_options.lockTimeoutMilliseconds, kRequestLockWaitMilliseconds);
}

DashboardServer::Reply DashboardServer::Answer(const QString& path, const QByteArray& query, const QByteArray& host) {
    if (m_loopbackOnly && !host.isEmpty() && !IsLoopbackName(HostName(host)))
        return ErrorReply(403, QStringLiteral("This server answers only to a loopback name such as 127.0.0.1 or "
                                              "localhost, not to \"%1\".")
                                   .arg(QString::fromLatin1(host)));
    PageFile file;
    if (FindPageFile(path, file)) {
        if (!query.isEmpty()) return ErrorReply(400, QStringLiteral("%1 takes no parameters.").arg(path));
        return Reply{200, file.contentType, file.body, false};
    }
    if (path.startsWith(kViewPrefix) && IsView(path.mid(kViewPrefix.size())))
        return AnswerView(path.mid(kViewPrefix.size()), query);
    return ErrorReply(404, QStringLiteral("There is nothing at %1; the page is at / and its views are "
                                          "/api/status, /api/services, /api/progress, /api/failures and "
                                          "/api/search?q=.")
                               .arg(path));
}

DashboardServer::Reply DashboardServer::AnswerView(const QString& view, const QByteArray& query) {
    // Forms write a space as '+'.
    QUrlQuery parameters(QString::fromLatin1(QByteArray(query).replace('+', "%20")));
    try {
        Project project(m_options, Project::Mode::Existing);
        const QJsonValue value = BuildView(project, view, parameters);
        return JsonReply(200, value.isArray() ? QJsonDocument(value.toArray()) : QJsonDocument(value.toObject()));
    } catch (const ParameterError& error) {
        return ErrorReply(400, FromUtf8(error.what()));
    } catch (const DatabaseError& error) {
        // A wait that ran out: the page says so and asks again later.
        if (error.Locked()) return ErrorReply(503, QStringLiteral("waiting for the database"), true);
        return ErrorReply(503, FromUtf8(error.what()));
    } catch (const CommandError& error) {
        return ErrorReply(503, FromUtf8(error.what()));
    } catch (const std::exception& error) {
        return ErrorReply(500, FromUtf8(error.what()));
    }
}

bool DashboardServer::handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) {
    Reply reply;
    if (request.method() != QHttpServerRequest::Method::Get) {
        reply = ErrorReply(405, QStringLiteral("This server is read only: it answers GET requests alone."));
    } else {
        const QUrl url = request.url();
        reply = Answer(url.path(QUrl::FullyDecoded), url.query(QUrl::FullyEncoded).toLatin1(),
                       request.value(QByteArrayLiteral("Host")));
    }
    if (reply.status >= 500 && !reply.waiting)
        WriteError(
            QStringLiteral("%1 %2: %3").arg(reply.status).arg(request.url().path(), QString::fromUtf8(reply.body)));
    QHttpServerResponder responder = makeResponder(request, socket);
    responder.write(reply.body,
                    {{"Content-Type", reply.contentType},
                     {"Cache-Control", "no-store"},
                     {"X-Content-Type-Options", "nosniff"},
                     {"Referrer-Policy", "no-referrer"},
                     {"Content-Security-Policy", kContentSecurityPolicy},
                     {"Allow", "GET"}},
                    StatusCode(reply.status));
    return true;
}

void DashboardServer::missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) {
    makeResponder(request, socket).write(QHttpServerResponder::StatusCode::NotFound);
}

}  // namespace kestrix_cli
