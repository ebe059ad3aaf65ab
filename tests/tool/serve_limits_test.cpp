// "kestrix serve" against what a browser would not send: every limit of a
// request, the versions and connection options of HTTP, HEAD, other sites'
// pages, a locked database beside the page's files, and off loopback, in a
// network namespace of the test's own, the access token and the host names.
#include "serve_process.h"
#include "support/lock_holder.h"

#include <QFile>
#include <QThread>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTcpSocket>

#include <atomic>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace kestrix_tool_test;

// What came back on one connection for the bytes sent, and whether the
// server closed it (within timeoutMs of the last byte it sent).
struct Exchange {
    QByteArray received;
    bool closed = false;
    int Status() const { return received.mid(received.indexOf(' ') + 1, 3).toInt(); }
    QByteArray StatusLine() const { return received.left(received.indexOf("\r\n")); }
};

Exchange Send(quint16 port, const QList<QByteArray>& parts, int timeoutMs = 10000,
              const QString& address = QStringLiteral("127.0.0.1")) {
    Exchange exchange;
    QTcpSocket socket;
    socket.connectToHost(address, port);
    if (!socket.waitForConnected(timeoutMs)) return exchange;
    for (const QByteArray& part : parts) {
        socket.write(part);
        socket.waitForBytesWritten(timeoutMs);
    }
    while (socket.state() == QAbstractSocket::ConnectedState && socket.waitForReadyRead(timeoutMs))
        exchange.received += socket.readAll();
    exchange.received += socket.readAll();
    exchange.closed = socket.state() != QAbstractSocket::ConnectedState;
    return exchange;
}

QByteArray Get(const QByteArray& target, const QByteArray& fields = "Host: 127.0.0.1\r\n",
               const QByteArray& version = "HTTP/1.1") {
    return "GET " + target + " " + version + "\r\n" + fields + "\r\n";
}

class ServeLimitsTest : public ::testing::Test {
protected:
    void SetUp() override {
        const QStringList files{project.writeBin("a.json", MasterClipBin("Reels/a.bin", "A", 3)),
                                project.writeBin("s.json", ScriptBin("Scripts/s.bin", "the harbour at night"))};
        ASSERT_EQ(RunTool(QStringList{"index", project.db(), "--indexer", "edit-1/binner"} + files).exitCode, 0);
    }
    ToolProject project;
};

TEST_F(ServeLimitsTest, EachLimitIsAnsweredBeforeTheRestIsRead) {
    ServeProcess server(project.db());
    const QByteArray kilobyte(1024, 'a');
    const struct {
        const char* name;
        QList<QByteArray> parts;
        int status;
        const char* message;
    } cases[] = {
        {"request line", {"GET /" + kilobyte.repeated(9)}, 414, "The request line is longer than 8192 bytes."},
        {"one long field", {"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Long: " + kilobyte.repeated(17)}, 431,
         "The header fields are longer than 16384 bytes in all."},
        {"many fields", {"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + QByteArray("X-A: b\r\n").repeated(65) + "\r\n"},
         431, "more than 64 header fields"},
        // Answered on the head alone: the gigabyte is never sent.
        {"a body announced", {"POST /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000000000\r\n\r\n"},
         405, "read only"},
        {"a body with GET", {"GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\nhello"}, 413,
         "takes no request body"},
        {"chunked", {"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"}, 413,
         "takes no request body"},
        {"two lengths", {"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\nContent-Length: 5\r\n\r\n"}, 400,
         "not one number"},
        {"no Host", {"GET / HTTP/1.1\r\n\r\n"}, 400, "needs one Host field"},
        {"two Hosts", {"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: 127.0.0.1\r\n\r\n"}, 400, "needs one Host field"},
        {"folded field", {"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-A: b\r\n  c\r\n\r\n"}, 400, "A header field is not"},
        {"HTTP/2", {"GET / HTTP/2.0\r\n\r\n"}, 505, "HTTP/1.1 and HTTP/1.0 alone"},
        {"not HTTP", {"HELLO\r\n\r\n"}, 400, "The request line is not"},
        {"absolute form", {"GET http://127.0.0.1/ HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"}, 400, "The request line is not"},
        {"search too long", {Get("/api/search?q=" + QByteArray(257, 'w'), "Host: 127.0.0.1\r\nConnection: close\r\n")}, 400, "longer than 256 characters"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Exchange exchange = Send(server.Port(), c.parts);
        EXPECT_EQ(exchange.Status(), c.status) << exchange.received.left(300).toStdString();
        EXPECT_TRUE(exchange.received.contains(c.message)) << exchange.received.left(400).toStdString();
        EXPECT_TRUE(exchange.closed) << "a refused request leaves the connection open";
    }
    EXPECT_EQ(server.Get("/api/status").status, 200) << "the server still answers";
}

TEST_F(ServeLimitsTest, VersionsConnectionOptionsAndHeadAreHonoured) {
    ServeProcess server(project.db());
    // HTTP/1.0: answered as such and closed, unless it asks to keep the connection.
    const Exchange old = Send(server.Port(), {Get("/api/services", QByteArray(), "HTTP/1.0")});
    EXPECT_EQ(old.StatusLine(), "HTTP/1.0 200 OK");
    EXPECT_TRUE(old.closed);
    EXPECT_TRUE(old.received.contains("Connection: close"));
    const Exchange oldKept = Send(server.Port(), {Get("/page.css", "Connection: keep-alive\r\n", "HTTP/1.0"),
                                                  Get("/page.css", QByteArray(), "HTTP/1.0")});
    EXPECT_EQ(oldKept.received.count("HTTP/1.0 200 OK"), 2);
    EXPECT_TRUE(oldKept.closed);

    // HTTP/1.1: kept for the next request, pipelined ones answered in order; closed when asked.
    const Exchange kept = Send(server.Port(), {Get("/api/status") + Get("/api/services") +
                                               Get("/page.js", "Host: 127.0.0.1\r\nConnection: close\r\n")});
    EXPECT_EQ(kept.received.count("HTTP/1.1 200 OK"), 3) << kept.received.left(300).toStdString();
    EXPECT_LT(kept.received.indexOf("\"masterClips\""), kept.received.indexOf("\"completedLastHour\""));
    EXPECT_TRUE(kept.closed);

    // HEAD: the fields of GET, Content-Length included, and no body.
    const HttpReply get = server.Get("/api/status");
    const Exchange head = Send(server.Port(), {"HEAD /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"});
    EXPECT_EQ(head.Status(), 200);
    EXPECT_TRUE(head.received.contains("Content-Length: " + QByteArray::number(get.body.size())));
    EXPECT_TRUE(head.received.endsWith("\r\n\r\n")) << "HEAD got a body";
    const Exchange headOfPage = Send(server.Port(), {"HEAD / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"});
    EXPECT_TRUE(headOfPage.received.contains("Content-Type: text/html"));
    EXPECT_TRUE(headOfPage.received.endsWith("\r\n\r\n"));
}

TEST_F(ServeLimitsTest, IdleAndHalfSentRequestsAreClosed) {
    qputenv("KESTRIX_SERVE_IDLE_SECONDS", "1");
    ServeProcess server(project.db());
    qunsetenv("KESTRIX_SERVE_IDLE_SECONDS");
    // Nothing sent: closed without a word.
    const Exchange idle = Send(server.Port(), {}, 20000);
    EXPECT_TRUE(idle.closed);
    EXPECT_TRUE(idle.received.isEmpty());
    // A head that never ends: 408, closed.
    const Exchange slow = Send(server.Port(), {"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n"}, 20000);
    EXPECT_EQ(slow.Status(), 408) << slow.received.toStdString();
    EXPECT_TRUE(slow.closed);
    // A kept connection without a second request goes too.
    const Exchange kept = Send(server.Port(), {Get("/page.css")}, 20000);
    EXPECT_EQ(kept.Status(), 200);
    EXPECT_TRUE(kept.closed);
}

TEST_F(ServeLimitsTest, OtherSitesPagesGetNoView) {
    ServeProcess server(project.db());
    const QByteArray host = "Host: 127.0.0.1:" + QByteArray::number(server.Port()) + "\r\n";
    const QByteArray self = "http://127.0.0.1:" + QByteArray::number(server.Port());
    const struct {
        QByteArray target;
        QByteArray fields;
        int status;
    } cases[] = {
        {"/api/status", host + "Origin: http://attacker.example\r\n", 403},
        {"/api/search?q=harbour", host + "Origin: null\r\n", 403},
        {"/metrics", host + "Origin: http://127.0.0.1:1\r\n", 403},
        {"/api/status", host + "Sec-Fetch-Site: cross-site\r\n", 403},
        {"/api/status", host + "Sec-Fetch-Site: same-site\r\n", 403},
        {"/api/status", host + "Origin: " + self + "\r\nSec-Fetch-Site: same-origin\r\n", 200},
        {"/api/status", host + "Sec-Fetch-Site: none\r\n", 200},
        // The page itself may be opened from a link anywhere.
        {"/", host + "Sec-Fetch-Site: cross-site\r\n", 200},
    };
    for (const auto& c : cases) {
        const Exchange exchange = Send(server.Port(), {Get(c.target, c.fields + "Connection: close\r\n")});
        EXPECT_EQ(exchange.Status(), c.status) << c.target.toStdString() << " " << c.fields.toStdString();
        if (c.status == 403) {
            EXPECT_TRUE(exchange.received.contains("not a page of another site"));
        }
    }
}

// A locked database: the page's files come at once, a view waits at most
// its lock wait and then gets the figures last read, marked as such.
TEST_F(ServeLimitsTest, ALockedDatabaseDelaysNoFileAndGetsTheLastFigures) {
    ServeProcess server(project.db());
    ASSERT_EQ(server.Get("/api/status").status, 200);
    // A change since, so that the next request must read again.
    ASSERT_EQ(RunTool({"index", project.db(), project.writeBin("b.json", MasterClipBin("Reels/b.bin", "B", 2))})
                  .exitCode,
              0);
    QProcess holder;
    ASSERT_TRUE(kestrix_test::StartLockHolder(holder, project.path(), CKestrix::DefaultFileSystem, "exclusive"));
    HttpReply status;
    std::atomic<bool> statusDone{false};
    std::thread viewer([&] {
        status = server.Get("/api/status");
        statusDone = true;
    });
    // The view waits for the lock on a worker; the file does not wait for it.
    QThread::msleep(100);
    const HttpReply script = server.Get("/page.js");
    const bool statusDoneFirst = statusDone;
    viewer.join();
    kestrix_test::StopLockHolder(holder);
    EXPECT_EQ(script.status, 200);
    EXPECT_FALSE(statusDoneFirst) << "the page's script waited for the locked view";
    EXPECT_EQ(status.status, 200) << status.body.toStdString();
    EXPECT_FALSE(status.Header("Kestrix-Stale").isEmpty());
    EXPECT_FALSE(status.Header("Kestrix-Read-At").isEmpty());
    EXPECT_EQ(status.Json()["bins"].toInteger(), 2) << "the figures read before the change";
    const HttpReply fresh = server.Get("/api/status");
    EXPECT_TRUE(fresh.Header("Kestrix-Stale").isEmpty());
    EXPECT_EQ(fresh.Json()["bins"].toInteger(), 3);
}

// Off loopback, in a network namespace of this test's own, with an address
// of the documentation range (not a loopback address, though on its lo).
class OffLoopback {
public:
    OffLoopback() : m_name(QStringLiteral("kxserve%1").arg(::getpid())) {
        if (::geteuid() != 0 || QStandardPaths::findExecutable(QStringLiteral("ip")).isEmpty()) return;
        const QList<QStringList> steps{{"netns", "add", m_name},
                                       {"-n", m_name, "link", "set", "lo", "up"},
                                       {"-n", m_name, "addr", "add", QString(kAddress) + "/32", "dev", "lo"}};
        m_made = true;
        for (const QStringList& step : steps)
            if (QProcess::execute(QStringLiteral("ip"), step) != 0) m_ready = false;
    }
    ~OffLoopback() {
        if (m_made) QProcess::execute(QStringLiteral("ip"), {"netns", "delete", m_name});
    }
    bool Ready() const { return m_made && m_ready; }
    QString Name() const { return m_name; }
    static constexpr const char* kAddress = "198.51.100.1";

    // The request from a thread that joins the namespace.
    Exchange Send(quint16 port, const QByteArray& request) const {
        Exchange exchange;
        std::thread client([&] {
            const int fd = ::open(QFile::encodeName("/var/run/netns/" + m_name).constData(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) return;
            const bool entered = ::setns(fd, CLONE_NEWNET) == 0;
            ::close(fd);
            if (entered) exchange = ::Send(port, {request}, 10000, QString::fromLatin1(kAddress));
        });
        client.join();
        return exchange;
    }

private:
    QString m_name;
    bool m_made = false;
    bool m_ready = true;
};

TEST_F(ServeLimitsTest, OffLoopbackTheTokenAndTheNamedHostsAreRequired) {
    const QString token = project.dir() + "/token";
    const QString listen = QStringLiteral("%1:0").arg(OffLoopback::kAddress);
    // Refused before anything listens.
    const struct {
        QStringList options;
        int exitCode;
        const char* message;
    } refusals[] = {
        {{"--listen", listen}, 2, "off loopback, needs --allow-host NAME"},
        {{"--listen", "0.0.0.0:0"}, 2, "off loopback, needs --allow-host NAME"},
        {{"--listen", "[::]:0", "--token-file", token}, 2, "needs --allow-host NAME"},
        {{"--listen", listen, "--allow-host", "a b"}, 2, "--allow-host needs a host name"},
    };
    for (const auto& c : refusals) {
        const ToolResult run = RunTool(QStringList{"serve", project.db()} + c.options);
        EXPECT_EQ(run.exitCode, c.exitCode) << c.options.join(' ').toStdString();
        EXPECT_TRUE(run.err.contains(c.message)) << run.err.toStdString();
    }
    EXPECT_FALSE(QFileInfo::exists(token));
    // A token file that others may read is refused, and stays as it is.
    project.writeFile("open-token", "0123456789abcdef0123456789abcdef\n");
    ASSERT_EQ(::chmod(QFile::encodeName(project.dir() + "/open-token").constData(), 0644), 0);
    const ToolResult open = RunTool({"serve", project.db(), "--listen", listen, "--allow-host", "dash.example",
                                     "--token-file", project.dir() + "/open-token"});
    EXPECT_EQ(open.exitCode, 2);
    EXPECT_TRUE(open.err.contains("others may read or change it")) << open.err.toStdString();
    project.writeFile("short-token", "short\n");
    ASSERT_EQ(::chmod(QFile::encodeName(project.dir() + "/short-token").constData(), 0600), 0);
    const ToolResult shortToken = RunTool({"serve", project.db(), "--listen", listen, "--allow-host", "dash.example",
                                           "--token-file", project.dir() + "/short-token"});
    EXPECT_TRUE(shortToken.err.contains("at least 16 characters")) << shortToken.err.toStdString();

    OffLoopback network;
    if (!network.Ready()) GTEST_SKIP() << "needs root and ip(8) for a network namespace of its own";
    QProcess server;
    server.setProgram(QStringLiteral("ip"));
    server.setArguments({"netns", "exec", network.Name(), ToolPath(), "serve", project.db(), "--listen", listen,
                         "--allow-host", "dash.example,192.0.2.7", "--token-file", token});
    server.start();
    ASSERT_TRUE(server.waitForStarted(30000));
    QByteArray said;
    while (server.state() == QProcess::Running && !said.contains("access token")) {
        server.waitForReadyRead(30000);
        said += server.readAllStandardOutput();
    }
    const QRegularExpressionMatch port = QRegularExpression(QStringLiteral("listening on http://[0-9.]+:(\\d+)/"))
                                             .match(QString::fromUtf8(said));
    ASSERT_TRUE(port.hasMatch()) << said.toStdString() << server.readAllStandardError().toStdString();
    const quint16 serverPort = static_cast<quint16>(port.captured(1).toUInt());
    EXPECT_TRUE(said.contains("access token written to " + token.toUtf8())) << said.toStdString();

    // Made for this user alone.
    struct stat made {};
    ASSERT_EQ(::stat(QFile::encodeName(token).constData(), &made), 0);
    EXPECT_EQ(made.st_mode & 0777, 0600u);
    QFile tokenFile(token);
    ASSERT_TRUE(tokenFile.open(QIODevice::ReadOnly));
    const QByteArray secret = tokenFile.readAll().trimmed();
    EXPECT_GE(secret.size(), 32);

    const QByteArray bearer = "Authorization: Bearer " + secret + "\r\n";
    const QByteArray basic = "Authorization: Basic " + ("anyone:" + secret).toBase64() + "\r\n";
    const struct {
        QByteArray fields;
        int status;
        const char* says;
    } cases[] = {
        {"Host: dash.example\r\n", 401, "needs its access token"},
        {"Host: dash.example\r\nAuthorization: Bearer wrong-token-of-some-length\r\n", 401, "needs its access token"},
        {"Host: dash.example\r\nAuthorization: Bearer " + secret.left(secret.size() - 1) + "\r\n", 401, "token"},
        {"Host: dash.example\r\n" + bearer, 200, "\"masterClips\""},
        {"Host: DASH.example:8470\r\n" + basic, 200, "\"masterClips\""},
        {"Host: 192.0.2.7\r\n" + bearer, 200, "\"masterClips\""},
        // A name pointed here by someone else's DNS gets nothing, token or not.
        {"Host: attacker.example\r\n" + bearer, 403, "the names it was given with --allow-host"},
        {"Host: 127.0.0.1\r\n" + bearer, 403, "the names it was given with --allow-host"},
        {"Host: " + QByteArray(OffLoopback::kAddress) + "\r\n" + bearer, 403, "--allow-host"},
    };
    for (const auto& c : cases) {
        const Exchange exchange =
            network.Send(serverPort, Get("/api/status", c.fields + "Connection: close\r\n"));
        EXPECT_EQ(exchange.Status(), c.status) << c.fields.toStdString() << exchange.received.toStdString();
        EXPECT_TRUE(exchange.received.contains(c.says)) << exchange.received.toStdString();
        if (c.status == 401) {
            EXPECT_TRUE(exchange.received.contains("WWW-Authenticate: Basic realm=\"kestrix\""));
        }
    }
    // The page's own files need the token too: the page is the project's.
    EXPECT_EQ(network.Send(serverPort, Get("/", "Host: dash.example\r\nConnection: close\r\n")).Status(), 401);

    server.terminate();
    EXPECT_TRUE(server.waitForFinished(30000));
    // A second start reads the same token.
    server.start();
    ASSERT_TRUE(server.waitForStarted(30000));
    said.clear();
    while (server.state() == QProcess::Running && !said.contains("access token")) {
        server.waitForReadyRead(30000);
        said += server.readAllStandardOutput();
    }
    EXPECT_TRUE(said.contains("access token read from " + token.toUtf8())) << said.toStdString();
    server.terminate();
    EXPECT_TRUE(server.waitForFinished(30000));
}

}  // namespace
