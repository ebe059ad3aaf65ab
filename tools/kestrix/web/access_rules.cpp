/*
 * Decides whether an HTTP request may be answered and manages the token file that decision can
 * rest on. CheckAccess runs its tests in a fixed order, Host name, then token, then the page a
 * view request comes from, and returns the first refusal or one with status 0. The helpers above
 * it reduce headers to comparable forms: a bare host name, a presented token, an authority without
 * default port. ReadOrCreateToken returns the token itself while AccessRules holds a digest, so
 * the token must pass through TokenDigest before it goes into the rules.
 */
#include "web/access_rules.h"

#include "cli/cli.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QRandomGenerator>
#include <QUrl>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrix_cli {
namespace {

// Counted before hex encoding: 32 random bytes become a token of 64 characters, which lies between
// the two limits below, so a created file passes the size checks when it is read again.
constexpr int kTokenBytes = 32;
constexpr qsizetype kShortestToken = 16;
constexpr qsizetype kLongestTokenFile = 4096;

// The host name of a Host header: "[::1]:8470" -> "::1", "localhost:1" -> "localhost".
QString HostName(const QByteArray& header) {
    const QString host = QString::fromLatin1(header).trimmed().toLower();
    // The closing bracket's index less one is the length of the address: in "[::1]:8470" it stands
    // at 4, so 3 characters are taken from index 1. Without this case the search for the last
    // colon would cut "[::1]" inside the address.
    if (host.startsWith(QLatin1Char('['))) return host.mid(1, host.indexOf(QLatin1Char(']')) - 1);
    const qsizetype colon = host.lastIndexOf(QLatin1Char(':'));
    return colon < 0 ? host : host.left(colon);
}

bool IsLoopbackName(const QString& name) {
    if (name == QLatin1String("localhost") || name.endsWith(QLatin1String(".localhost"))) return true;
    const QHostAddress address(name);
    return !address.isNull() && address.isLoopback();
}

// The same bytes, in a time that does not depend on where they differ.
bool SameDigest(const QByteArray& a, const QByteArray& b) {
    if (a.size() != b.size()) return false;
    unsigned char difference = 0;
    // Differences are gathered with OR and the loop has no early exit. The early return on size
    // gives nothing away about a token, since SHA-256 digests all have 32 bytes.
    for (qsizetype i = 0; i < a.size(); ++i) difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

// "Bearer TOKEN", or Basic with any user name and the token as password:
// what a browser asks for and then sends with every request of the page.
QByteArray PresentedToken(const QByteArray& authorization) {
    const qsizetype space = authorization.indexOf(' ');
    if (space < 0) return QByteArray();
    const QByteArray scheme = authorization.left(space).toLower();
    const QByteArray credentials = authorization.mid(space + 1).trimmed();
    if (scheme == "bearer") return credentials;
    if (scheme != "basic") return QByteArray();
    const QByteArray decoded = QByteArray::fromBase64(credentials);
    // The first colon ends the user name, so a token may hold colons itself: "me:ab:cd" gives
    // "ab:cd". Text without a colon gives an empty token.
    const qsizetype colon = decoded.indexOf(':');
    return colon < 0 ? QByteArray() : decoded.mid(colon + 1);
}

// "https://name:443" -> "name", "http://name:8470" -> "name:8470": the
// authority as a Host header names it, default ports left out.
QString OriginAuthority(const QByteArray& origin) {
    const QUrl url(QString::fromLatin1(origin));
    if (!url.isValid() || url.host().isEmpty()) return QString();
    const int defaultPort = url.scheme() == QLatin1String("https") ? 443 : 80;
    QString host = url.host().toLower();
    // QUrl::host() returns an IPv6 address without its brackets, but a Host header has them, so
    // they are put back before the two are compared.
    if (host.contains(QLatin1Char(':'))) host = QLatin1Char('[') + host + QLatin1Char(']');
    return url.port(defaultPort) == defaultPort ? host : host + QLatin1Char(':') + QString::number(url.port());
}

// A Host header does not say which scheme was used, so either default port is dropped: "name:443"
// becomes "name", while "name:8470" stays as it is. The result is compared with that of
// OriginAuthority, so both must keep the same form.
QString HostAuthority(const QByteArray& host) {
    QString authority = QString::fromLatin1(host).trimmed().toLower();
    for (const char* port : {":80", ":443"})
        if (authority.endsWith(QLatin1String(port))) authority.chop(static_cast<int>(strlen(port)));
    return authority;
}

}  // namespace

AccessRefusal CheckAccess(const AccessRules& rules, const HttpRequestHead& head, bool view) {
    const QByteArray host = head.Field("host");
    const QString name = HostName(host);
    // A request without a Host header passes only where loopback names are accepted. Entries of
    // allowedHosts are compared with the name in lower case, without port or brackets, so an entry
    // written otherwise never matches.
    const bool knownName = (rules.loopbackNames && (host.isEmpty() || IsLoopbackName(name))) ||
                           (!host.isEmpty() && rules.allowedHosts.contains(name));
    if (!knownName) {
        const QString names = rules.loopbackNames ? QStringLiteral("a loopback name such as 127.0.0.1 or localhost")
                                                  : QStringLiteral("the names it was given with --allow-host");
        return AccessRefusal{403, QStringLiteral("This server answers only to %1, not to \"%2\".")
                                      .arg(names, QString::fromLatin1(host))};
    }
    // A missing or unreadable Authorization header yields an empty token, which is hashed and
    // compared like a wrong one.
    if (!rules.tokenDigest.isEmpty() &&
        !SameDigest(TokenDigest(PresentedToken(head.Field("authorization"))), rules.tokenDigest))
        return AccessRefusal{401, QStringLiteral("This server needs its access token: the password of the page, or "
                                                 "\"Authorization: Bearer TOKEN\".")};
    if (!view) return AccessRefusal{};
    const QByteArray site = head.Field("sec-fetch-site").toLower();
    const QByteArray origin = head.Field("origin");
    // A browser sends "none" when the user opened the address directly. "same-site" is refused
    // along with "cross-site", since another subdomain or port is not this page. A client that
    // sends neither header, such as a command line tool, passes both tests.
    const bool foreignSite = !site.isEmpty() && site != "same-origin" && site != "none";
    const bool foreignOrigin = !origin.isEmpty() && OriginAuthority(origin) != HostAuthority(host);
    if (foreignSite || foreignOrigin)
        return AccessRefusal{403, QStringLiteral("The views answer the project's own page alone, not a page of "
                                                 "another site (%1).")
                                      .arg(QString::fromLatin1(origin.isEmpty() ? site : origin))};
    return AccessRefusal{};
}

// The result is the 32 raw bytes, not hex text; AccessRules::tokenDigest must be in the same form
// to compare equal.
QByteArray TokenDigest(const QByteArray& token) {
    return QCryptographicHash::hash(token, QCryptographicHash::Sha256);
}

QString DefaultTokenPath() {
    QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
    // A variable set to nothing counts as unset; otherwise the path would start at "/kestrix" in
    // the root folder.
    if (config.isEmpty()) config = QDir::homePath() + QStringLiteral("/.config");
    return config + QStringLiteral("/kestrix/serve-token");
}

QByteArray ReadOrCreateToken(const QString& path, bool& created) {
    created = false;
    const QByteArray name = QFile::encodeName(path);
    // A file the server must not trust is bad input; a file it cannot read
    // or write is the storage's refusal.
    const auto refuse = [&path](const QString& why, int exitCode = kExitUsage) {
        return CommandError(QStringLiteral("Cannot use the access token file \"%1\": %2").arg(path, why), exitCode);
    };
    // Opening comes first and only ENOENT leads to creation. With O_NOFOLLOW a symbolic link as
    // the last part of the path makes open fail, which ends in the refusal after the creation
    // branch.
    int fd = ::open(name.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        const QString folder = QFileInfo(path).absolutePath();
        if (!QDir().mkpath(folder))
            throw refuse(QStringLiteral("cannot create the folder %1").arg(folder), kExitStorage);
        QByteArray random(kTokenBytes, '\0');
        for (char& byte : random) byte = static_cast<char>(QRandomGenerator::system()->bounded(256));
        const QByteArray token = random.toHex();
        // O_EXCL: a file that someone else put there in the meantime is not written into.
        const int out = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (out < 0) throw refuse(qt_error_string(errno), kExitStorage);
        const QByteArray line = token + '\n';
        const bool written = ::write(out, line.constData(), static_cast<size_t>(line.size())) == line.size();
        const int error = errno;
        ::close(out);
        // A partly written token must not stay behind: the next start would find the file and read
        // it instead of creating a new one.
        if (!written) {
            ::unlink(name.constData());
            throw refuse(qt_error_string(error), kExitStorage);
        }
        created = true;
        return token;
    }
    if (fd < 0) throw refuse(qt_error_string(errno), kExitStorage);
    struct stat file {};
    // The one byte beyond the limit shows that a file is too long: a read of 4097 bytes means
    // refusal, 4096 is still accepted.
    QByteArray content(kLongestTokenFile + 1, '\0');
    ssize_t length = -1;
    // The checks use the open descriptor, not the path, so they describe the very file that is
    // read even if the path is replaced meanwhile.
    if (::fstat(fd, &file) == 0 && S_ISREG(file.st_mode))
        length = ::read(fd, content.data(), static_cast<size_t>(content.size()));
    const int error = errno;
    ::close(fd);
    // This test comes before the one on length, because length also stays at -1 when nothing was
    // read, and the saved errno would then say nothing about a read.
    if (!S_ISREG(file.st_mode)) throw refuse(QStringLiteral("it is not a regular file"));
    if (length < 0) throw refuse(qt_error_string(error), kExitStorage);
    if (file.st_uid != ::geteuid()) throw refuse(QStringLiteral("it belongs to another user"));
    // Any permission bit for group or others refuses the file: 0640 leaves 040 under the mask,
    // while 0600 and 0400 leave 0.
    if ((file.st_mode & 077) != 0)
        throw refuse(QStringLiteral("others may read or change it; make it the user's alone (chmod 600)"));
    if (length > kLongestTokenFile) throw refuse(QStringLiteral("it is longer than a token"));
    content.truncate(length);
    // Trimming removes the line end that creation writes, and the shortest length is counted after
    // it. A space or line break left inside means more than one word or line.
    const QByteArray token = content.trimmed();
    if (token.size() < kShortestToken || token.contains('\n') || token.contains(' '))
        throw refuse(QStringLiteral("it needs one line of at least %1 characters").arg(kShortestToken));
    return token;
}

}  // namespace kestrix_cli
