/*
 * Builds a request head from a buffer that grows between calls. Read takes whole lines off the
 * front, first the request line, then fields up to an empty line, and keeps its place in the
 * members, so the caller calls it again with the same buffer after Incomplete. The byte limits are
 * tested on unfinished lines as well as finished ones. The checks on Content-Length and Host wait
 * for the end of the head, when all fields are known.
 */
#include "web/http_request_head.h"

namespace kestrix_cli {
namespace {

// RFC 9110's tchar: the characters of a method and of a field name.
bool IsToken(const QByteArray& text) {
    if (text.isEmpty()) return false;
    for (const char c : text) {
        const bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!plain && !QByteArray("!#$%&'*+-.^_`|~").contains(c)) return false;
    }
    return true;
}

// No control character but the tab, no DEL: what a field value may hold.
bool IsFieldValue(const QByteArray& text) {
    for (const char c : text) {
        // Where char is signed, bytes from 0x80 up would be negative and fall below 0x20; the cast
        // keeps UTF-8 text acceptable.
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && byte != '\t') || byte == 0x7f) return false;
    }
    return true;
}

// Takes only a target that starts with a slash, so "*" and full URLs are refused. Bytes above 0x7f
// pass.
bool IsTarget(const QByteArray& target) {
    if (!target.startsWith('/')) return false;
    for (const char c : target) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7f) return false;
    }
    return true;
}

// Stricter than toLongLong, which would accept a sign: "+5" and an empty text fail here.
bool IsDigits(const QByteArray& text) {
    if (text.isEmpty()) return false;
    for (const char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace

// With repeated fields the first one wins. An absent field and one with an empty value look alike;
// FieldCount tells them apart.
QByteArray HttpRequestHead::Field(const QByteArray& name) const {
    for (const auto& [key, value] : fields)
        if (key == name) return value;
    return QByteArray();
}

int HttpRequestHead::FieldCount(const QByteArray& name) const {
    int count = 0;
    for (const auto& field : fields) count += field.first == name ? 1 : 0;
    return count;
}

// Gathers the options of every Connection field, each a comma-separated list, before deciding.
// Close wins over keep-alive in both versions.
bool HttpRequestHead::KeepAlive() const {
    bool close = false;
    bool keepAlive = false;
    for (const auto& [key, value] : fields) {
        if (key != "connection") continue;
        for (const QByteArray& option : value.toLower().split(',')) {
            close = close || option.trimmed() == "close";
            keepAlive = keepAlive || option.trimmed() == "keep-alive";
        }
    }
    return minorVersion == 0 ? keepAlive && !close : !close;
}

bool HttpRequestHead::HasBody() const {
    if (FieldCount("transfer-encoding") > 0) return true;
    const QByteArray length = Field("content-length");
    return !length.isEmpty() && length.toLongLong() != 0;
}

HttpHeadReader::Result HttpHeadReader::Refuse(int status, const QString& reason) {
    m_status = status;
    m_reason = reason;
    return Result::Refused;
}

HttpHeadReader::Result HttpHeadReader::Read(QByteArray& buffer) {
    // A refusal is final: a non-zero status, set by Refuse alone, answers every later call without
    // touching the buffer.
    if (m_status != 0) return Result::Refused;
    while (true) {
        const qsizetype end = buffer.indexOf('\n');
        if (end < 0) {
            if (!buffer.isEmpty()) m_started = true;
            if (!m_haveRequestLine && buffer.size() > m_limits.requestLineBytes)
                return Refuse(414, QStringLiteral("The request line is longer than %1 bytes.")
                                       .arg(m_limits.requestLineBytes));
            // Adds the waiting bytes to the lines already counted: with 16000 taken and 400
            // waiting, 16400 exceeds the default 16384 and is refused before the line ends.
            if (m_haveRequestLine && m_headerBytes + buffer.size() > m_limits.headerBytes)
                return Refuse(431, QStringLiteral("The header fields are longer than %1 bytes in all.")
                                       .arg(m_limits.headerBytes));
            return Result::Incomplete;
        }
        QByteArray line = buffer.left(end);
        buffer.remove(0, end + 1);
        if (line.endsWith('\r')) line.chop(1);
        if (!m_haveRequestLine) {
            if (end + 1 > m_limits.requestLineBytes)
                return Refuse(414, QStringLiteral("The request line is longer than %1 bytes.")
                                       .arg(m_limits.requestLineBytes));
            // Empty lines before a request are allowed, and ignored.
            if (line.isEmpty()) continue;
            m_started = true;
            // Splitting at each space leaves an empty part between two in a row, so a doubled
            // space makes four parts and is refused.
            const QList<QByteArray> parts = line.split(' ');
            if (parts.size() != 3 || !IsToken(parts[0]) || !IsTarget(parts[1]))
                return Refuse(400, QStringLiteral("The request line is not \"METHOD /path HTTP/1.1\"."));
            if (parts[2] == "HTTP/1.1" || parts[2] == "HTTP/1.0") {
                m_head.minorVersion = parts[2] == "HTTP/1.0" ? 0 : 1;
            } else if (parts[2].startsWith("HTTP/")) {
                return Refuse(505, QStringLiteral("This server speaks HTTP/1.1 and HTTP/1.0 alone."));
            } else {
                return Refuse(400, QStringLiteral("The request line is not \"METHOD /path HTTP/1.1\"."));
            }
            m_head.method = parts[0];
            m_head.target = parts[1];
            m_haveRequestLine = true;
            continue;
        }
        m_headerBytes += end + 1;
        if (m_headerBytes > m_limits.headerBytes)
            return Refuse(431,
                          QStringLiteral("The header fields are longer than %1 bytes in all.").arg(m_limits.headerBytes));
        if (line.isEmpty()) break;
        if (m_head.fields.size() >= m_limits.headerFields)
            return Refuse(431, QStringLiteral("The request has more than %1 header fields.").arg(m_limits.headerFields));
        const qsizetype colon = line.indexOf(':');
        // A line that continues the one before (obsolete folding) is refused too: no name.
        const QByteArray name = line.left(colon).toLower();
        const QByteArray value = line.mid(colon + 1).trimmed();
        // Without a colon indexOf gives -1, and with an empty name 0; both fail here. "Host : a"
        // fails too, as the space before the colon stays in the name.
        if (colon <= 0 || !IsToken(name) || !IsFieldValue(value))
            return Refuse(400, QStringLiteral("A header field is not \"Name: value\"."));
        m_head.fields.append({name, value});
    }
    // Where the body would end must be beyond doubt, or the next request could be smuggled in.
    const QByteArray length = m_head.Field("content-length");
    // Repeats are accepted only if identical to the first: 5 and 5 pass, 5 and 05 do not, nor does
    // a list such as "5, 5".
    for (const auto& [key, value] : m_head.fields)
        if (key == "content-length" && (!IsDigits(value) || value != length))
            return Refuse(400, QStringLiteral("The Content-Length field is not one number."));
    // HTTP/1.0 may leave Host out, but two are refused in either version.
    if (m_head.FieldCount("host") > 1 || (m_head.minorVersion == 1 && m_head.FieldCount("host") != 1))
        return Refuse(400, QStringLiteral("An HTTP/1.1 request needs one Host field."));
    return Result::Complete;
}

}  // namespace kestrix_cli
