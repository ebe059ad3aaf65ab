// "kestrix serve" as a process on an ephemeral port, and a small blocking
// HTTP client that can send what a browser would not (other methods, other
// Host headers).
#pragma once

#include "tool_process.h"

#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpSocket>

#include <gtest/gtest.h>

namespace kestrix_tool_test {

struct HttpReply {
    int status = 0;  // 0: no answer
    QByteArray headers;
    QByteArray body;
    QByteArray Header(const QByteArray& name) const {
        for (const QByteArray& line : headers.split('\n')) {
            const qsizetype colon = line.indexOf(':');
            if (colon > 0 && line.left(colon).trimmed().toLower() == name.toLower())
                return line.mid(colon + 1).trimmed();
        }
        return QByteArray();
    }
    QJsonDocument Json() const { return QJsonDocument::fromJson(body); }
};

inline HttpReply HttpRequest(quint16 port, const QByteArray& target, const QByteArray& method = "GET",
                             const QByteArray& host = QByteArray(), int timeoutMs = 30000) {
    HttpReply reply;
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), port);
    if (!socket.waitForConnected(timeoutMs)) return reply;
    const QByteArray hostHeader = host.isEmpty() ? "127.0.0.1:" + QByteArray::number(port) : host;
    socket.write(method + " " + target + " HTTP/1.1\r\nHost: " + hostHeader +
                 "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
    QByteArray data;
    qsizetype headerEnd = -1;
    long long length = -1;
    while (true) {
        if (headerEnd < 0) {
            headerEnd = data.indexOf("\r\n\r\n");
            if (headerEnd >= 0) {
                reply.headers = data.left(headerEnd);
                reply.status = data.mid(data.indexOf(' ') + 1, 3).toInt();
                const QByteArray lengthText = reply.Header("Content-Length");
                length = lengthText.isEmpty() ? -1 : lengthText.toLongLong();
            }
        }
        if (headerEnd >= 0 && length >= 0 && data.size() - headerEnd - 4 >= length) break;
        if (!socket.waitForReadyRead(timeoutMs)) break;
        data += socket.readAll();
    }
    data += socket.readAll();
    if (headerEnd >= 0) reply.body = data.mid(headerEnd + 4);
    return reply;
}

// The server on 127.0.0.1, port 0: the port comes from its first line.
class ServeProcess {
public:
    explicit ServeProcess(const QString& database, const QStringList& options = {}) {
        StartTool(m_process, QStringList{"serve", database, "--listen", "127.0.0.1:0"} + options);
        while (m_process.state() == QProcess::Running && !m_process.canReadLine()) m_process.waitForReadyRead(30000);
        const QString line = QString::fromUtf8(m_process.readLine());
        const QRegularExpressionMatch match =
            QRegularExpression(QStringLiteral("^listening on http://127\\.0\\.0\\.1:(\\d+)/$")).match(line.trimmed());
        if (match.hasMatch()) m_port = static_cast<quint16>(match.captured(1).toUInt());
        EXPECT_NE(m_port, 0) << "serve said: " << line.toStdString() << m_process.readAllStandardError().toStdString();
    }
    ~ServeProcess() { Stop(); }
    quint16 Port() const { return m_port; }
    QString Url() const { return QStringLiteral("http://127.0.0.1:%1/").arg(m_port); }
    HttpReply Get(const QByteArray& target) const { return HttpRequest(m_port, target); }
    // SIGTERM, then what the server wrote.
    ToolResult Stop() {
        if (m_process.state() == QProcess::NotRunning && m_stopped) return ToolResult{};
        m_stopped = true;
        m_process.terminate();
        return FinishTool(m_process, 30000);
    }

private:
    QProcess m_process;
    quint16 m_port = 0;
    bool m_stopped = false;
};

}  // namespace kestrix_tool_test
