// The web server of "kestrix serve": the project's page and its JSON views,
// read only. Every request opens the database afresh and reads it under one
// short read lock, so no lock is held between requests and a replaced file
// is seen at once; a request waits at most a short while for a locked
// database and then answers 503 "waiting for the database".
#pragma once

#include "project/project.h"

#include <QAbstractHttpServer>
#include <QByteArray>
#include <QHostAddress>

namespace kestrix_cli {

// How long one request waits for a locked database at most.
constexpr qint64 kRequestLockWaitMilliseconds = 2000;

class DashboardServer : public QAbstractHttpServer {
public:
    // options: the database; a request waits at most its lock time-out,
    // and never longer than kRequestLockWaitMilliseconds. loopbackOnly:
    // answer only requests that name the server by a loopback name, so
    // that no other web site can read the page through a name of its own
    // that points here.
    DashboardServer(const DatabaseOptions& options, bool loopbackOnly);

    struct Reply {
        int status = 200;
        QByteArray contentType;
        QByteArray body;
        bool waiting = false;  // 503 for a database locked too long
    };
    // The answer to a GET of path with its query (as sent, still encoded)
    // and Host header.
    Reply Answer(const QString& path, const QByteArray& query, const QByteArray& host);

protected:
    bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override;
    void missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) override;

private:
    Reply AnswerView(const QString& view, const QByteArray& query);

    DatabaseOptions m_options;
    bool m_loopbackOnly;
};

}  // namespace kestrix_cli
