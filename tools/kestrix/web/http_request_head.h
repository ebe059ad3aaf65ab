// The head of one HTTP/1.x request (request line and header fields), read
// from the bytes a client sends with a limit on every part, so that a
// client can make the server hold no more than the limits allow: a request
// line or a header block that outgrows its limit is refused as soon as it
// does, before the rest arrives.
#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

namespace kestrix_cli {

struct HttpLimits {
    qsizetype requestLineBytes = 8 * 1024;  // 414 beyond
    qsizetype headerBytes = 16 * 1024;      // all header lines together; 431 beyond
    int headerFields = 64;                  // 431 beyond
};

struct HttpRequestHead {
    QByteArray method;
    QByteArray target;  // as sent: path and query, still encoded
    int minorVersion = 1;  // HTTP/1.0 or HTTP/1.1
    QList<QPair<QByteArray, QByteArray>> fields;  // names in lower case, values trimmed

    // The value of the field (name in lower case); empty when absent.
    QByteArray Field(const QByteArray& name) const;
    int FieldCount(const QByteArray& name) const;
    // HTTP/1.1 keeps the connection unless told "close"; HTTP/1.0 closes it
    // unless told "keep-alive".
    bool KeepAlive() const;
    // A body is announced by a Content-Length other than 0 or by any
    // Transfer-Encoding.
    bool HasBody() const;
};

class HttpHeadReader {
public:
    enum class Result { Incomplete, Complete, Refused };

    explicit HttpHeadReader(const HttpLimits& limits) : m_limits(limits) {}

    // Reads lines from the front of buffer, taking what it reads out of it;
    // the bytes after a complete head stay in buffer. After Complete, Head()
    // holds the request; one reader reads one request.
    // After Refused, Status() and Reason() say why; the connection cannot
    // go on, since where the refused request ends is unknown.
    Result Read(QByteArray& buffer);
    // True once any byte of a request has been read: a half-sent head.
    bool Started() const { return m_started; }

    const HttpRequestHead& Head() const { return m_head; }
    int Status() const { return m_status; }
    const QString& Reason() const { return m_reason; }

private:
    Result Refuse(int status, const QString& reason);

    HttpLimits m_limits;
    HttpRequestHead m_head;
    bool m_started = false;
    bool m_haveRequestLine = false;
    qsizetype m_headerBytes = 0;
    int m_status = 0;
    QString m_reason;
};

}  // namespace kestrix_cli
