// The web server of "kestrix serve": the project's page and its JSON views,
// read only, over HTTP/1.1 (and 1.0) on its own small reader of requests,
// so that every part of a request has a limit and every connection a time
// limit. The page's files are answered at once by the server's thread; the
// views are read on worker threads, each reading on a connection of its own
// under one short read lock and kept per change of the database (ViewCache),
// so that no request waits behind another's reading and a thousand pages
// cost one reading per change. A request waits at most a short while for a
// locked database; then it gets the last figures read, marked as such, or,
// with none, 503 "waiting for the database". Nothing is kept open between
// requests, so a replaced file is seen at the next one.
#pragma once

#include "web/access_rules.h"
#include "service/database_watch.h"
#include "web/http_request_head.h"
#include "project/project.h"
#include "web/view_cache.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QObject>
#include <QThreadPool>

#include <atomic>
#include <deque>
#include <memory>
#include <vector>

class QTcpServer;
class QTcpSocket;
class QTimer;

namespace kestrix_cli {

// How long one request waits for a locked database at most.
constexpr qint64 kRequestLockWaitMilliseconds = 2000;

struct ServerLimits {
    HttpLimits request;
    int connections = 256;          // in all; more are answered 503 and closed
    int connectionsPerClient = 64;  // from one address
    qint64 idleMilliseconds = 15000;       // a kept-alive connection without a request is closed
    qint64 headMilliseconds = 10000;       // from a request's first byte to its last header: 408 beyond
    qint64 requestMilliseconds = 30000;    // from a request's head to its answer: 503 beyond
    qint64 viewMilliseconds = 20000;       // a view's reading is stopped beyond
    qint64 searchMilliseconds = 2000;      // a search is stopped beyond
    int workers = 4;                       // threads reading views
};

class DashboardServer : public QObject {
public:
    // options: the database; a request waits at most its lock time-out,
    // and never longer than kRequestLockWaitMilliseconds.
    DashboardServer(const DatabaseOptions& options, const AccessRules& access, const ServerLimits& limits = {});
    ~DashboardServer() override;

    // Throws CommandError "Cannot listen on <label>: <the system's reason>".
    void Listen(const QHostAddress& address, quint16 port, const QString& label);
    QHostAddress Address() const;
    quint16 Port() const;

    struct Reply {
        int status = 200;
        QByteArray contentType;
        QByteArray body;
        bool waiting = false;       // 503 for a database locked too long
        QString readAt;             // a view: when its figures were read
        bool stale = false;         // a view: the last figures, the database being locked now
    };

private:
    struct Connection;
    struct Counters;

    void Accept();
    void ReadFrom(quint64 id);
    void TimedOut(quint64 id);
    void Drop(quint64 id);
    void Handle(Connection& connection);
    void AnswerView(Connection& connection, const QString& view, const QByteArray& query);
    void StartSearch(const QString& client);
    void StartReading(const QString& key, const QString& view, const QByteArray& query, const ChangeStamp& stamp);
    void ReadingDone(const QString& key, const Reply& reply, const ChangeStamp& stamp, qint64 started, bool locked);
    void Respond(Connection& connection, const Reply& reply, bool close = false);
    void RespondTo(quint64 id, quint64 serial, const Reply& reply);
    Reply ViewReply(const QString& view, const QByteArray& body, const QString& readAt, bool stale) const;
    QByteArray Metrics() const;

    DatabaseOptions m_options;
    AccessRules m_access;
    ServerLimits m_limits;
    DatabaseWatch m_watch;
    ViewCache m_cache;
    QTcpServer* m_listener = nullptr;
    QHash<quint64, Connection*> m_connections;
    QHash<QString, int> m_perClient;          // connections by address
    struct PendingSearch {
        quint64 id = 0;
        quint64 serial = 0;
        QByteArray query;
    };
    // By client address: the first is under way, the others wait their turn.
    QHash<QString, std::deque<PendingSearch>> m_searches;
    // Requests waiting for a reading: connection id and request serial.
    QHash<QString, std::vector<std::pair<quint64, quint64>>> m_waiting;
    std::unique_ptr<Counters> m_counters;
    quint64 m_nextId = 1;
    QElapsedTimer m_clock;
    std::atomic<bool> m_stopping{false};
    QThreadPool m_workers;
};

}  // namespace kestrix_cli
