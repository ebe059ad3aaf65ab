/*
 * Answers HTTP requests on the thread of a Qt event loop and reads the database on a thread pool.
 * Accept registers a connection, ReadFrom gathers a request head, Handle routes it, and AnswerView
 * serves a view from the cache or starts a reading, whose result returns as a queued call and
 * leaves through Respond. Connections, cache, queues and counters are touched on the server's
 * thread alone and so need no lock; workers get copies and the atomic m_stopping. Listen must come
 * before Address and Port, which use the listener it creates.
 */
#include "web/dashboard_server.h"

#include "cli/cli.h"
#include "web/dashboard_page.h"
#include "web/dashboard_views.h"
#include "web/metrics.h"
#include "web/query_deadline.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>

#include <algorithm>
#include <map>

namespace kestrix_cli {
namespace {

const QString kViewPrefix = QStringLiteral("/api/");
const QString kMetricsPath = QStringLiteral("/metrics");

// Nothing but this server's own files, no framing, no referrer.
const QByteArray kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

using Reply = DashboardServer::Reply;

// Objects pass through Versioned; an array is sent as it stands.
Reply JsonReply(int status, const QJsonDocument& document) {
    Reply reply;
    reply.status = status;
    reply.contentType = "application/json";
    reply.body = (document.isObject() ? QJsonDocument(Versioned(document.object())) : document)
                     .toJson(QJsonDocument::Compact);
    return reply;
}

// The waiting flag goes out twice: in the body for the client, and in the reply, where Respond
// reads it to keep a locked database out of the error output.
Reply ErrorReply(int status, const QString& message, bool waiting = false) {
    QJsonObject body{{QStringLiteral("error"), message}};
    if (waiting) body.insert(QStringLiteral("waiting"), true);
    Reply reply = JsonReply(status, QJsonDocument(body));
    reply.waiting = waiting;
    return reply;
}

QByteArray ContentTypeOf(const QString& view) {
    return view == QLatin1String("metrics") ? QByteArray("text/plain; version=0.0.4; charset=utf-8")
                                            : QByteArray("application/json");
}

const char* ReasonPhrase(int status) {
    static const std::map<int, const char*> kPhrases = {
        {200, "OK"},          {400, "Bad Request"},        {401, "Unauthorized"},
        {403, "Forbidden"},   {404, "Not Found"},          {405, "Method Not Allowed"},
        {408, "Request Timeout"}, {413, "Content Too Large"}, {414, "URI Too Long"},
        {431, "Request Header Fields Too Large"}, {500, "Internal Server Error"},
        {503, "Service Unavailable"}, {505, "HTTP Version Not Supported"}};
    const auto found = kPhrases.find(status);
    return found == kPhrases.end() ? "Unknown" : found->second;
}

// Rounds up, so that a message never names a shorter limit than the real one: 1500 ms gives 2 s,
// 2000 ms still gives 2 s, and 1 ms gives 1 s, not 0.
qint64 Seconds(qint64 milliseconds) { return (milliseconds + 999) / 1000; }

// One view read on the calling (worker) thread, on a connection of its own.
Reply ReadView(const DatabaseOptions& options, const QString& view, const QByteArray& query, qint64 limit,
               const std::atomic<bool>* cancel, bool& locked) {
    locked = false;
    // Forms write a space as '+'.
    const QUrlQuery parameters(QString::fromLatin1(QByteArray(query).replace('+', "%20")));
    // Each failure becomes a reply here, because an exception must not leave a job of the thread
    // pool. Handlers are tried in order, so the general std::exception has to stay last.
    try {
        Project project(options, Project::Mode::Existing);
        // Declared after the project it refers to, and therefore destroyed before it. The limit
        // starts once the project has been constructed.
        QueryDeadline deadline(project, std::chrono::milliseconds(limit), cancel);
        // Taken before the reading, so the answer does not claim to be newer than its figures.
        const QString readAt = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
        Reply reply;
        if (view == QLatin1String("metrics")) {
            reply.contentType = ContentTypeOf(view);
            reply.body = BuildMetrics(project);
        } else {
            const QJsonValue value = BuildView(project, view, parameters);
            reply = JsonReply(200, value.isArray() ? QJsonDocument(value.toArray()) : QJsonDocument(value.toObject()));
        }
        reply.readAt = readAt;
        return reply;
    } catch (const ParameterError& error) {
        return ErrorReply(400, FromUtf8(error.what()));
    } catch (const DatabaseError& error) {
        // A wait that ran out: the page says so and asks again later.
        if (error.Locked()) {
            locked = true;
            return ErrorReply(503, QStringLiteral("waiting for the database"), true);
        }
        // An interrupted statement ran out of time unless cancel is set, as it is when the server
        // stops; in that case the database's own message below is used. A null cancel counts as
        // not set.
        if (error.Code() == kInterruptedCode && !(cancel && cancel->load()))
            return ErrorReply(503, view == QLatin1String("search")
                                       ? QStringLiteral("The search took longer than %1 s and was stopped; search "
                                                        "for fewer or rarer words.")
                                             .arg(Seconds(limit))
                                       : QStringLiteral("Reading /api/%1 took longer than %2 s and was stopped.")
                                             .arg(view)
                                             .arg(Seconds(limit)));
        return ErrorReply(503, FromUtf8(error.what()));
    } catch (const CommandError& error) {
        return ErrorReply(503, FromUtf8(error.what()));
    } catch (const std::exception& error) {
        return ErrorReply(500, FromUtf8(error.what()));
    }
}

}  // namespace

// Owned by m_connections and deleted in Drop or the server's destructor. Callbacks carry the id,
// not a pointer, so one that comes late finds nothing instead of a deleted object.
struct DashboardServer::Connection {
    quint64 id = 0;
    QTcpSocket* socket = nullptr;
    QTimer* timer = nullptr;  // idle, head, request or closing time limit, whichever applies
    QString client;
    QByteArray buffer;
    std::unique_ptr<HttpHeadReader> reader;
    // Lets ReadFrom start the head's time limit once per request; later bytes do not extend it.
    bool headStarted = false;
    HttpRequestHead head;
    bool busy = false;  // a request is being answered; further bytes wait in the socket
    // Raised by Handle for each request. With the id it names one request, so a late result for
    // request 3 is not sent as the answer to request 4.
    quint64 serial = 0;
    // Set when the closing begins. From then on nothing is read or answered, and the timer's next
    // run aborts the socket.
    bool closing = false;
};

struct DashboardServer::Counters {
    std::map<int, qint64> answers;  // by status
    qint64 lockWaits = 0;           // readings that found the database locked too long
    qint64 staleAnswers = 0;        // answered with the last figures meanwhile
    qint64 readings = 0;
    qint64 refusedConnections = 0;
};

DashboardServer::DashboardServer(const DatabaseOptions& options, const AccessRules& access, const ServerLimits& limits)
    : m_options(options), m_access(access), m_limits(limits), m_watch(options), m_counters(new Counters) {
    // The smaller value wins: a time-out of 5000 ms becomes 2000, one of 500 stays.
    m_options.lockTimeoutMilliseconds = std::min(m_options.lockTimeoutMilliseconds, kRequestLockWaitMilliseconds);
    m_workers.setMaxThreadCount(m_limits.workers);
    m_clock.start();
}

// The order matters. m_stopping is the cancel flag of the readings, and the wait makes sure that
// no worker still uses this object when its members go. Results already queued are discarded by Qt
// together with their receiver.
DashboardServer::~DashboardServer() {
    m_stopping = true;
    m_workers.waitForDone();
    // abort() emits disconnected, but Drop is connected as a queued call, so the hash does not
    // change under this loop. Deleting the socket also deletes the timer, its child.
    for (Connection* connection : std::as_const(m_connections)) {
        connection->socket->abort();
        delete connection->socket;
        delete connection;
    }
}

void DashboardServer::Listen(const QHostAddress& address, quint16 port, const QString& label) {
    m_listener = new QTcpServer(this);
    if (!m_listener->listen(address, port))
        throw CommandError(QStringLiteral("Cannot listen on %1: %2").arg(label, m_listener->errorString()));
    connect(m_listener, &QTcpServer::newConnection, this, &DashboardServer::Accept);
}

QHostAddress DashboardServer::Address() const { return m_listener->serverAddress(); }

// With port 0 given to Listen the system picks a free port, and this tells which.
quint16 DashboardServer::Port() const { return m_listener->serverPort(); }

// One newConnection signal may stand for several pending connections, hence the loop.
void DashboardServer::Accept() {
    while (QTcpSocket* socket = m_listener->nextPendingConnection()) {
        const QString client = socket->peerAddress().toString();
        // Both limits hold at once. With the defaults, four addresses with 64 connections each
        // fill the 256, and a fifth address is refused although it has none open.
        if (m_connections.size() >= m_limits.connections || m_perClient.value(client) >= m_limits.connectionsPerClient) {
            ++m_counters->refusedConnections;
            const QByteArray body = QJsonDocument(Versioned(QJsonObject{
                                                  {QStringLiteral("error"),
                                                   QStringLiteral("Too many connections; try again.")}}))
                                        .toJson(QJsonDocument::Compact);
            // Written by hand, since Respond needs a registered Connection. Such an answer
            // therefore counts as a refused connection and not among the answers by status.
            socket->write("HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nContent-Length: " +
                          QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
            // The socket is in no table, so Drop will not delete it; it has to delete itself.
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater, Qt::QueuedConnection);
            // Closes only after the bytes written above have been sent.
            socket->disconnectFromHost();
            // One that does not read its answer goes anyway.
            QTimer::singleShot(m_limits.idleMilliseconds, socket, [socket] { socket->abort(); });
            continue;
        }
        auto* connection = new Connection;
        connection->id = m_nextId++;
        connection->socket = socket;
        connection->client = client;
        connection->reader = std::make_unique<HttpHeadReader>(m_limits.request);
        // A child of the socket, so it is deleted with the socket and needs no cleanup of its own.
        connection->timer = new QTimer(socket);
        connection->timer->setSingleShot(true);
        // Qt stops reading from the system at this size: a client that sends
        // more than a head while its request is answered is held back by TCP.
        socket->setReadBufferSize(m_limits.request.requestLineBytes + m_limits.request.headerBytes + 2);
        m_connections.insert(connection->id, connection);
        ++m_perClient[client];
        const quint64 id = connection->id;
        connect(socket, &QTcpSocket::readyRead, this, [this, id] { ReadFrom(id); });
        // Queued: a socket may say it is gone from inside a write of ours.
        connect(socket, &QTcpSocket::disconnected, this, [this, id] { Drop(id); }, Qt::QueuedConnection);
        connect(connection->timer, &QTimer::timeout, this, [this, id] { TimedOut(id); });
        connection->timer->start(m_limits.idleMilliseconds);
        // Bytes that arrived before readyRead was connected raise no further signal by themselves.
        if (socket->bytesAvailable() > 0) ReadFrom(id);
    }
}

// Gathers bytes until one head is complete, then hands it to Handle. It returns whenever more
// bytes are needed, and the next readyRead resumes with the buffer and reader kept in the
// connection. While a request is being answered it does nothing; Respond schedules the next call.
void DashboardServer::ReadFrom(quint64 id) {
    Connection* connection = m_connections.value(id);
    if (!connection || connection->busy || connection->closing) return;
    // The same sum as the socket's read buffer size, and the most that the connection's own buffer
    // is filled to.
    const qsizetype most = m_limits.request.requestLineBytes + m_limits.request.headerBytes + 2;
    while (true) {
        if (connection->buffer.size() < most) connection->buffer += connection->socket->read(most - connection->buffer.size());
        const HttpHeadReader::Result result = connection->reader->Read(connection->buffer);
        if (result == HttpHeadReader::Result::Refused) {
            // The previous request's head must not shape this answer: had it been a HEAD, Respond
            // would leave out the error's body.
            connection->head = HttpRequestHead{};
            Respond(*connection, ErrorReply(connection->reader->Status(), connection->reader->Reason()), true);
            return;
        }
        if (result == HttpHeadReader::Result::Complete) break;
        if (connection->reader->Started() && !connection->headStarted) {
            // Slow senders: the whole head must come within the head's time limit.
            connection->headStarted = true;
            connection->timer->start(m_limits.headMilliseconds);
        }
        // Another round makes sense only if the socket holds more and the buffer has room for it.
        if (connection->socket->bytesAvailable() == 0 || connection->buffer.size() >= most) return;
    }
    connection->head = connection->reader->Head();
    // Reader and flag are renewed before Handle, which may answer at once and schedule the reading
    // of the next request.
    connection->reader = std::make_unique<HttpHeadReader>(m_limits.request);
    connection->headStarted = false;
    Handle(*connection);
}

// One timer serves all limits, and the flags tell which one ran out. closing must be tested first:
// Respond leaves busy set on a connection it closes, so the other order would send a second
// answer.
void DashboardServer::TimedOut(quint64 id) {
    Connection* connection = m_connections.value(id);
    if (!connection) return;
    if (connection->closing) {
        connection->socket->abort();
    } else if (connection->busy) {
        // The reading itself is not stopped by this. Its result can still fill the cache, while
        // RespondTo passes over this connection because it is closing.
        Respond(*connection,
                ErrorReply(503, QStringLiteral("The answer took longer than %1 s.")
                                    .arg(Seconds(m_limits.requestMilliseconds))),
                true);
    } else if (connection->headStarted) {
        connection->head = HttpRequestHead{};
        Respond(*connection,
                ErrorReply(408, QStringLiteral("The request did not arrive whole within %1 s.")
                                    .arg(Seconds(m_limits.headMilliseconds))),
                true);
    } else {
        // Idle: closed without a word, as a kept-alive connection may be.
        connection->closing = true;
        connection->socket->disconnectFromHost();
        // If the other side does not finish the closing within this time, the next run aborts the
        // socket.
        connection->timer->start(m_limits.idleMilliseconds);
    }
}

// Taking the entry out makes a second call for the same id harmless. Searches and waiting requests
// of this connection stay listed; they are skipped when their turn comes, as the id is no longer
// found.
void DashboardServer::Drop(quint64 id) {
    Connection* connection = m_connections.take(id);
    if (!connection) return;
    // An address without connections is removed, or the hash would keep every address ever seen.
    if (--m_perClient[connection->client] <= 0) m_perClient.remove(connection->client);
    connection->socket->deleteLater();
    delete connection;
}

void DashboardServer::Handle(Connection& connection) {
    // From here until Respond, ReadFrom leaves further bytes alone, and the timer changes from the
    // head's limit to that of the whole request.
    connection.busy = true;
    ++connection.serial;
    connection.timer->start(m_limits.requestMilliseconds);
    const HttpRequestHead& head = connection.head;
    if (head.method != "GET" && head.method != "HEAD")
        return Respond(connection,
                       ErrorReply(405, QStringLiteral("This server is read only: it answers GET and HEAD requests "
                                                      "alone.")),
                       true);
    // Whatever a body would hold, this server has no use for it: refused unread.
    if (head.HasBody())
        return Respond(connection, ErrorReply(413, QStringLiteral("This server takes no request body.")), true);
    // The path is compared decoded, so /api/%73tatus is /api/status. The query stays encoded until
    // ReadView splits it; decoded here, a %26 inside a value would turn into a separator.
    const QUrl url(QString::fromLatin1(head.target));
    const QString path = url.path(QUrl::FullyDecoded);
    const QByteArray query = url.query(QUrl::FullyEncoded).toLatin1();
    // True for any path below /api/, known or not, so CheckAccess treats an unknown view like a
    // real one.
    const bool view = path.startsWith(kViewPrefix) || path == kMetricsPath;
    const AccessRefusal refusal = CheckAccess(m_access, head, view);
    // Comes before the path is looked up, so a refused request gets the refusal and not a 404 or
    // 400. Unlike 405 and 413, which close because an unread body would be taken for the next
    // request, this lets the client try again on the same connection.
    if (refusal.status != 0) return Respond(connection, ErrorReply(refusal.status, refusal.reason));
    PageFile file;
    if (FindPageFile(path, file)) {
        if (!query.isEmpty()) return Respond(connection, ErrorReply(400, QStringLiteral("%1 takes no parameters.").arg(path)));
        Reply reply;
        reply.contentType = file.contentType;
        reply.body = file.body;
        return Respond(connection, reply);
    }
    if (path == kMetricsPath) {
        if (!query.isEmpty()) return Respond(connection, ErrorReply(400, QStringLiteral("%1 takes no parameters.").arg(path)));
        return AnswerView(connection, QStringLiteral("metrics"), QByteArray());
    }
    if (path.startsWith(kViewPrefix) && IsView(path.mid(kViewPrefix.size())))
        return AnswerView(connection, path.mid(kViewPrefix.size()), query);
    Respond(connection, ErrorReply(404, QStringLiteral("There is nothing at %1; the page is at / and its views are "
                                                       "/api/status, /api/services, /api/progress, /api/failures, "
                                                       "/api/search?q= and /metrics.")
                                            .arg(path)));
}

void DashboardServer::AnswerView(Connection& connection, const QString& view, const QByteArray& query) {
    const quint64 id = connection.id;
    const quint64 serial = connection.serial;
    if (view == QLatin1String("search")) {
        // A search reads the whole script table: one at a time from one
        // client, the others waiting their turn.
        std::deque<PendingSearch>& queue = m_searches[connection.client];
        queue.push_back(PendingSearch{id, serial, query});
        // A size of 1 means that no other search of this client is under way. Otherwise the one
        // that finishes starts the next.
        if (queue.size() == 1) StartSearch(connection.client);
        return;
    }
    // The query is taken as written, so the same parameters in another order make another key.
    // Without a query the key of status is "status?", and ReadingDone cuts the view's name off at
    // the first '?'.
    const QString key = view + QLatin1Char('?') + QString::fromLatin1(query);
    // Taken before the reading starts: a change made during the reading leaves the result under
    // the older stamp, so it does not pass for the newer state.
    const ChangeStamp stamp = m_watch.Read();
    // Views that count from the clock (the last hour, a clip held for so long) age.
    const qint64 maxAge = view == QLatin1String("services") || view == QLatin1String("progress") ? 2000 : 0;
    switch (m_cache.Look(key, stamp, m_clock.elapsed(), maxAge)) {
        case ViewCache::Decision::Serve: {
            const ViewCache::Reading* reading = m_cache.Find(key);
            return Respond(connection, ViewReply(view, reading->body, reading->readAt, false));
        }
        // A reading for this key is under way. ReadingDone answers the whole list, so ten requests
        // that meet here cost one reading.
        case ViewCache::Decision::Wait:
            m_waiting[key].emplace_back(id, serial);
            return;
        case ViewCache::Decision::Read:
            m_waiting[key].emplace_back(id, serial);
            return StartReading(key, view, query, stamp);
    }
}

void DashboardServer::StartSearch(const QString& client) {
    std::deque<PendingSearch>& queue = m_searches[client];
    // Requests that gave up meanwhile (gone, timed out) are not searched for.
    while (!queue.empty()) {
        const Connection* connection = m_connections.value(queue.front().id);
        // The same test as in RespondTo: the request must still be the one its connection is busy
        // with.
        if (connection && connection->busy && !connection->closing && connection->serial == queue.front().serial) break;
        queue.pop_front();
    }
    if (queue.empty()) {
        // Must not leave anything behind: AnswerView starts a search only when its own entry is
        // the first in the queue.
        m_searches.remove(client);
        return;
    }
    // Copied, not removed. The entry stays in front while the search runs, which keeps AnswerView
    // from starting a second one for this client.
    const PendingSearch search = queue.front();
    const DatabaseOptions options = m_options;
    const qint64 limit = m_limits.searchMilliseconds;
    m_workers.start([this, options, search, limit, client] {
        bool locked = false;
        const Reply reply = ReadView(options, QStringLiteral("search"), search.query, limit, &m_stopping, locked);
        QMetaObject::invokeMethod(
            this,
            [this, reply, search, client] {
                // Back on the server's thread. The finished entry is removed only now, and then
                // the next one starts. Search results are not cached, so a locked database gives
                // the plain 503 and no earlier figures.
                RespondTo(search.id, search.serial, reply);
                std::deque<PendingSearch>& queue = m_searches[client];
                if (!queue.empty()) queue.pop_front();
                StartSearch(client);
            },
            Qt::QueuedConnection);
    });
}

void DashboardServer::StartReading(const QString& key, const QString& view, const QByteArray& query,
                                   const ChangeStamp& stamp) {
    ++m_counters->readings;
    const DatabaseOptions options = m_options;
    // With the defaults, 20 s here against 30 s for the request: a reading that starts promptly
    // can report its own stop before TimedOut sends the general answer.
    const qint64 limit = m_limits.viewMilliseconds;
    // Measured from the queueing, so the duration given to the cache includes the wait for a free
    // worker: queued at 1000 and done at 1300 makes 300 ms.
    const qint64 started = m_clock.elapsed();
    m_workers.start([this, options, key, view, query, limit, stamp, started] {
        bool locked = false;
        const Reply reply = ReadView(options, view, query, limit, &m_stopping, locked);
        QMetaObject::invokeMethod(
            this, [this, key, reply, stamp, started, locked] { ReadingDone(key, reply, stamp, started, locked); },
            Qt::QueuedConnection);
    });
}

// Ends a reading in one of three ways: success is cached and sent, a locked database falls back on
// the last figures if there are any, and any other failure goes out as it is, even when older
// figures exist.
void DashboardServer::ReadingDone(const QString& key, const Reply& reply, const ChangeStamp& stamp, qint64 started,
                                  bool locked) {
    // Removes the list as well, so a request that comes later starts or joins another reading.
    const std::vector<std::pair<quint64, quint64>> waiting = m_waiting.take(key);
    const QString view = key.left(key.indexOf(QLatin1Char('?')));
    Reply answer = reply;
    if (reply.status == 200) {
        const qint64 now = m_clock.elapsed();
        m_cache.Read(key, reply.body, stamp, reply.readAt, now, now - started);
        answer = ViewReply(view, reply.body, reply.readAt, false);
    } else if (locked) {
        ++m_counters->lockWaits;
        m_cache.Failed(key, true);
        const ViewCache::Reading* last = m_cache.Find(key);
        // Without an earlier reading, answer remains the 503 with its waiting flag.
        if (last && !last->body.isEmpty()) {
            answer = ViewReply(view, last->body, last->readAt, true);
            // Counted per request listed, including those whose connection has gone meanwhile.
            m_counters->staleAnswers += static_cast<qint64>(waiting.size());
        }
    } else {
        m_cache.Failed(key, false);
    }
    for (const auto& [id, serial] : waiting) RespondTo(id, serial, answer);
}

// Builds the 200 answer for fresh, cached and stale figures alike. The server's own metrics are
// added to the reply's copy of the body, so the cached text does not grow with each request.
DashboardServer::Reply DashboardServer::ViewReply(const QString& view, const QByteArray& body, const QString& readAt,
                                                 bool stale) const {
    Reply reply;
    reply.contentType = ContentTypeOf(view);
    reply.body = body;
    reply.readAt = readAt;
    reply.stale = stale;
    // The server's own figures are of this moment, whatever the database's are.
    if (view == QLatin1String("metrics")) reply.body += Metrics();
    return reply;
}

// Writes the Prometheus text format. The answer that carries this text is not yet in the totals by
// status, because Respond counts it afterwards.
QByteArray DashboardServer::Metrics() const {
    QByteArray text;
    text += "# HELP kestrix_serve_answers_total Answers of this server by HTTP status.\n"
            "# TYPE kestrix_serve_answers_total counter\n";
    // Only statuses sent at least once have an entry, so a status not yet sent has no line, not a
    // zero.
    for (const auto& [status, count] : m_counters->answers)
        text += "kestrix_serve_answers_total{status=\"" + QByteArray::number(status) + "\"} " +
                QByteArray::number(count) + '\n';
    const struct {
        const char* name;
        const char* help;
        qint64 value;
    } counters[] = {
        {"kestrix_serve_lock_waits_total", "Readings of a view that found the database locked too long.",
         m_counters->lockWaits},
        {"kestrix_serve_stale_answers_total", "Answers with the last figures read, the database being locked.",
         m_counters->staleAnswers},
        {"kestrix_serve_readings_total", "Readings of a view from the database.", m_counters->readings},
        {"kestrix_serve_refused_connections_total", "Connections refused beyond the limits.",
         m_counters->refusedConnections},
    };
    for (const auto& counter : counters)
        text += QByteArray("# HELP ") + counter.name + ' ' + counter.help + "\n# TYPE " + counter.name +
                " counter\n" + counter.name + ' ' + QByteArray::number(counter.value) + '\n';
    // Includes the connection that asks, and closing ones until Drop removes them.
    text += "# HELP kestrix_serve_connections Open connections.\n# TYPE kestrix_serve_connections gauge\n"
            "kestrix_serve_connections " +
            QByteArray::number(m_connections.size()) + '\n';
    return text;
}

// Entry point for results that come back from workers. The connection is looked up afresh, since
// it may have been deleted while the worker was reading.
void DashboardServer::RespondTo(quint64 id, quint64 serial, const Reply& reply) {
    Connection* connection = m_connections.value(id);
    // Gone, timed out, or on to another request meanwhile.
    if (!connection || !connection->busy || connection->closing || connection->serial != serial) return;
    Respond(*connection, reply);
}

// Writes one answer and settles what becomes of the connection: it either starts closing or turns
// idle and ready for the next request. Callers must not answer the same request again afterwards.
void DashboardServer::Respond(Connection& connection, const Reply& reply, bool close) {
    const HttpRequestHead& head = connection.head;
    // An empty method means that no head was read, as after a refused or late one. Where the next
    // request would begin is then unknown, so the connection has to close.
    const bool keepAlive = !close && !m_stopping && !head.method.isEmpty() && head.KeepAlive();
    if (reply.status >= 500 && !reply.waiting)
        WriteError(QStringLiteral("%1 %2: %3")
                       .arg(reply.status)
                       .arg(QString::fromLatin1(head.target.left(200)), QString::fromUtf8(reply.body)));
    ++m_counters->answers[reply.status];
    QByteArray out = "HTTP/1." + QByteArray::number(head.minorVersion) + ' ' + QByteArray::number(reply.status) + ' ' +
                     ReasonPhrase(reply.status) + "\r\n";
    const auto field = [&out](const QByteArray& name, const QByteArray& value) {
        out += name + ": " + value + "\r\n";
    };
    field("Content-Type", reply.contentType);
    // A HEAD request is told the full length too, though the body is left out below.
    field("Content-Length", QByteArray::number(reply.body.size()));
    field("Cache-Control", "no-store");
    field("X-Content-Type-Options", "nosniff");
    field("Referrer-Policy", "no-referrer");
    field("Content-Security-Policy", kContentSecurityPolicy);
    if (reply.status == 405) field("Allow", "GET, HEAD");
    if (reply.status == 401) field("WWW-Authenticate", "Basic realm=\"kestrix\", charset=\"UTF-8\"");
    if (!reply.readAt.isEmpty()) field("Kestrix-Read-At", reply.readAt.toLatin1());
    if (reply.stale) field("Kestrix-Stale", "the database is locked; these are the figures last read");
    // HTTP/1.1 keeps a connection open unless told otherwise, so only the closing is announced; a
    // 1.0 client has to be told that it stays open.
    if (!keepAlive)
        field("Connection", "close");
    else if (head.minorVersion == 0)
        field("Connection", "keep-alive");
    out += "\r\n";
    if (head.method != "HEAD") out += reply.body;
    connection.socket->write(out);
    if (!keepAlive) {
        // busy stays set here, which is why closing is tested first elsewhere.
        connection.closing = true;
        connection.socket->disconnectFromHost();
        // One that does not read its answer goes anyway.
        connection.timer->start(m_limits.idleMilliseconds);
        return;
    }
    connection.busy = false;
    // Replaces the request's time limit, which would otherwise run on into the idle time.
    connection.timer->start(m_limits.idleMilliseconds);
    // A request that came behind this one (pipelined) is read now.
    if (!connection.buffer.isEmpty() || connection.socket->bytesAvailable() > 0) {
        const quint64 id = connection.id;
        // Goes through the event loop because Respond may itself run inside ReadFrom; a direct
        // call would nest one level deeper with each pipelined request.
        QTimer::singleShot(0, this, [this, id] { ReadFrom(id); });
    }
}

}  // namespace kestrix_cli
