// "kestrix serve" and "kestrix report": the JSON views checked against the
// rows of the database, hostile texts, bad requests, a locked database, a
// writer at work beside many readers.
#include "serve_process.h"
#include "support/lock_holder.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QThread>

#include <atomic>
#include <gtest/gtest.h>
#include <thread>

namespace {

using namespace kestrix_tool_test;

// Every kind of text that must stay text: markup, quotes, an entity, a
// control character.
const QString kHostileBin =
    QStringLiteral("Reels/<script>alert(\"bin\")</script> & 'quoted' <b id=\"injected\">\x07.bin");
// Given to the first clip of the hostile bin in SetUp, so markup reaches the database as a clip
// name as well as a bin name.
const QString kHostileClip = QStringLiteral("<img src=x onerror=alert(1)> & \"clip\"");

// stoll throws on text that does not start with a number, so an SQL error fails the test and is
// not taken for a count of zero.
long long Count(const ToolProject& project, const std::string& sql) { return std::stoll(project.raw(sql)); }

// A file that cannot be opened gives an empty array, which differs from the digest of any readable
// file, even an empty one.
QByteArray FileDigest(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return QByteArray();
    return QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256).toHex();
}

// A project with work of every kind: completed, failed, not yet indexed,
// held by a service now, and a bin with a hostile name.
class ServeCommandTest : public ::testing::Test {
protected:
    // The order of the steps decides the states. The first run completes three clips, the second
    // fails two others, and the SQL then takes a clip that has no entry yet. Its statements build
    // on each other: the host, its indexer, an open entry with status 2 started 90 seconds ago,
    // and last the clip's link to that newest entry. The tests rely on the resulting 3 completed,
    // 2 failed and 1 being indexed.
    void SetUp() override {
        kestrix_cli::BinDescription hostile = MasterClipBin(kHostileBin, "H", 2);
        hostile.mobs[0].name = kHostileClip;
        const QStringList files{project.writeBin("a.json", MasterClipBin("Reels/a.bin", "A", 4)),
                                project.writeBin("h.json", hostile),
                                project.writeBin("s.json", ScriptBin("Scripts/s.bin", "the harbour at night"))};
        ASSERT_EQ(RunTool(QStringList{"index", project.db(), "--indexer", "edit-1/binner"} + files).exitCode, 0);
        ASSERT_EQ(RunTool({"work", project.db(), "--indexer", "svc-1/phonetic", "--max", "3"}).exitCode, 0);
        // /bin/false fails for each clip it is given, which marks the clip as failed and makes the
        // command itself exit with 1.
        ASSERT_EQ(
            RunTool({"work", project.db(), "--indexer", "svc-2/phonetic", "--max", "2", "--", "/bin/false"}).exitCode,
            1);
        // A clip held right now: an open entry of a third service.
        for (const char* sql :
             {"INSERT INTO host(name) VALUES('svc-3')",
              "INSERT INTO indexer(name, hostid) SELECT 'phonetic', id FROM host WHERE name = 'svc-3'",
              "INSERT INTO mobindexer(mobid, indexerid, mobmodified, starttime, statusid) SELECT mob.id, "
              "(SELECT indexer.id FROM indexer JOIN host ON host.id = indexer.hostid WHERE host.name = 'svc-3'), 0, "
              "strftime('%Y-%m-%d %H:%M:%f', 'now', '-90 seconds'), 2 FROM mob "
              "WHERE mob.mobindexerid IS NULL AND mob.type = 7 ORDER BY mob.id LIMIT 1",
              "UPDATE mob SET mobindexerid = (SELECT max(id) FROM mobindexer) "
              "WHERE id = (SELECT mobid FROM mobindexer WHERE id = (SELECT max(id) FROM mobindexer))"})
            ASSERT_EQ(project.raw(sql).rfind("ERROR", 0), std::string::npos) << sql;
    }
    ToolProject project;
};

TEST_F(ServeCommandTest, ViewsMatchTheRowsOfTheDatabase) {
    ServeProcess server(project.db());
    // Without a port no request below could be answered, so stop here.
    ASSERT_NE(server.Port(), 0);

    const HttpReply status = server.Get("/api/status");
    ASSERT_EQ(status.status, 200) << status.body.toStdString();
    EXPECT_EQ(status.Header("Content-Type"), "application/json");
    const QJsonObject s = status.Json().object();
    // The shape of "kestrix status --json", figure for figure.
    const ToolResult cli = RunTool({"status", project.db(), "--json"});
    const QJsonObject c = QJsonDocument::fromJson(cli.out.toUtf8()).object();
    // keys() returns the names sorted, so this compares the set of fields whatever order they were
    // written in.
    EXPECT_EQ(s.keys(), c.keys());
    for (const char* key : {"bins", "mobs", "masterClips", "mobEntries", "masterClipStates", "binsWithWorkLeft",
                            "hosts", "schemaVersion", "workQueueIndex", "plannerStatistics"})
        EXPECT_EQ(s[key], c[key]) << key;
    const QJsonObject states = s["masterClipStates"].toObject();
    EXPECT_EQ(states["completed"].toInteger(), 3);
    EXPECT_EQ(states["failed"].toInteger(), 2);
    EXPECT_EQ(states["indexing"].toInteger(), 1);
    // Each master clip has to be counted in one state and no more: a clip missed or counted twice
    // would make the sum differ from the number of type 7 rows.
    long long sum = 0;
    for (const QJsonValue& count : states) sum += count.toInteger();
    EXPECT_EQ(sum, Count(project, "SELECT count(*) FROM mob WHERE type = 7"));
    // Compared with the size of the file itself and not with the command's output.
    EXPECT_EQ(s["databaseBytes"].toInteger(), QFileInfo(project.db()).size());

    const QJsonArray services = server.Get("/api/services").Json().array();
    // One row for each indexer, including those that completed nothing, such as the one that only
    // wrote bins.
    ASSERT_EQ(services.size(), Count(project, "SELECT count(*) FROM indexer"));
    for (const QJsonValue& row : services) {
        // The same HOST/NAME form that --indexer takes; the SQL below joins the two columns in the
        // same way to find the row.
        const std::string name = (row["host"].toString() + "/" + row["indexer"].toString()).toStdString();
        const std::string completed = project.raw(
            "SELECT count(*) FROM mobindexer JOIN indexer ON indexer.id = mobindexer.indexerid JOIN host "
            "ON host.id = indexer.hostid WHERE statusid = 4 AND host.name || '/' || indexer.name = '" +
            name + "'");
        EXPECT_EQ(std::to_string(row["completed"].toInteger()), completed) << name;
        // The fixture completed its clips moments ago, so the last hour holds all of them.
        EXPECT_EQ(row["completedLastHour"].toInteger(), row["completed"].toInteger()) << name;
        EXPECT_FALSE(row["lastSeen"].isNull()) << name;
        // Only this service has an open entry; the entries of the two work runs were closed, so
        // their rows must hold null.
        if (name == "svc-3/phonetic") {
            const QJsonObject holding = row["holding"].toObject();
            // SetUp leaves a single entry with status 2, so the query gives one smpteid.
            EXPECT_EQ(holding["smpteid"].toString().toStdString(),
                      project.raw("SELECT smpteid FROM mob JOIN mobindexer ON mobindexer.id = mob.mobindexerid WHERE "
                                  "mobindexer.statusid = 2"));
            // The entry was dated back 90 seconds; one second is left for rounding.
            EXPECT_GE(holding["seconds"].toDouble(), 89.0);
        } else {
            EXPECT_TRUE(row["holding"].isNull()) << name;
        }
    }

    // The default window and a short one must give the same totals, since all completions of the
    // fixture are recent enough for both.
    for (const QByteArray& target : {QByteArray("/api/progress"), QByteArray("/api/progress?hours=3")}) {
        const QJsonObject progress = server.Get(target).Json().object();
        long long completions = 0;
        // Completions are spread over several lines and intervals; only the sum over all of them
        // can be compared with the table.
        for (const QJsonValue& line : progress["series"].toArray()) {
            const QJsonArray counts = line["counts"].toArray();
            EXPECT_LE(counts.size(), 24) << target.toStdString();
            for (const QJsonValue& count : counts) completions += count.toInteger();
        }
        EXPECT_EQ(completions, Count(project, "SELECT count(*) FROM mobindexer WHERE statusid = 4"))
            << target.toStdString();
        EXPECT_EQ(progress["completedInWindow"].toInteger(), completions);
        // Failed and held clips still count as remaining, here 2 + 1 = 3. The query needs its test
        // for NULL because a clip without an entry has no statusid, and NULL != 4 is not true in
        // SQL.
        EXPECT_EQ(progress["remaining"].toInteger(),
                  Count(project,
                        "SELECT count(*) FROM mob LEFT JOIN mobindexer ON mobindexer.id = mob.mobindexerid "
                        "WHERE mob.type = 7 AND (statusid IS NULL OR statusid != 4)"));
        // With completed clips in the window and others remaining, both the rate and the estimate
        // must be above zero.
        EXPECT_GT(progress["perHour"].toDouble(), 0.0);
        EXPECT_GT(progress["secondsLeft"].toDouble(), 0.0);
    }
    // Three hours are 10800 seconds, so intervals of 600 seconds give 18 of them, within the 24
    // allowed above.
    EXPECT_EQ(server.Get("/api/progress?hours=3").Json()["intervalSeconds"].toInteger(), 600);

    const QJsonObject failures = server.Get("/api/failures").Json().object();
    const QJsonArray clips = failures["clips"].toArray();
    // ASSERT guards against an empty list, over which the loop would pass without checking
    // anything.
    ASSERT_EQ(clips.size(), 2);
    QStringList failed;
    for (const QJsonValue& clip : clips) {
        failed << clip["smpteid"].toString();
        EXPECT_EQ(clip["status"].toString(), "failed");
        EXPECT_EQ(clip["indexer"].toString(), "svc-2/phonetic");
        EXPECT_EQ(clip["bins"].toArray().size(), 1);
    }
    // The order of the reply is not tested here; sorting brings it in line with the ORDER BY of
    // the query.
    failed.sort();
    EXPECT_EQ(failed.join(',').toStdString(),
              project.raw("SELECT smpteid FROM mob JOIN mobindexer ON mobindexer.id = mob.mobindexerid WHERE "
                          "statusid = 6 ORDER BY smpteid"));

    // The shape of "kestrix search --json".
    const HttpReply search = server.Get("/api/search?q=harbour+night");
    ASSERT_EQ(search.status, 200) << search.body.toStdString();
    // The + in the request stands for the space in this argument, so both sides run the same
    // query.
    const ToolResult cliSearch = RunTool({"search", project.db(), "harbour night", "--json"});
    EXPECT_EQ(search.Json(), QJsonDocument::fromJson(cliSearch.out.toUtf8()));
    // Two empty arrays would also be equal, so the hit itself is checked too.
    EXPECT_EQ(search.Json().array().size(), 1);
}

TEST_F(ServeCommandTest, HostileTextsStayDataAndThePageHasNoWayToRunThem) {
    ServeProcess server(project.db());
    // JSON carries the text as it is; its type and nosniff keep a browser from reading it as a page.
    const HttpReply status = server.Get("/api/status");
    // Compares the decoded string, so the markup, the quotes and the control character must all
    // survive the trip through JSON unchanged.
    EXPECT_TRUE(status.Json()["binsWithWorkLeft"].toArray().contains(QJsonValue(kHostileBin)));
    EXPECT_EQ(status.Header("X-Content-Type-Options"), "nosniff");
    const QJsonArray clips = server.Get("/api/failures").Json()["clips"].toArray();
    // Not every failed clip belongs to the hostile bin, so one match among them is enough.
    bool hostileSeen = false;
    for (const QJsonValue& clip : clips)
        hostileSeen = hostileSeen || clip["bins"].toArray().contains(QJsonValue(kHostileBin));
    EXPECT_TRUE(hostileSeen);

    const HttpReply page = server.Get("/");
    ASSERT_EQ(page.status, 200);
    EXPECT_EQ(page.Header("Content-Type"), "text/html; charset=utf-8");
    // 'self' allows scripts from the server's own address only and blocks inline ones, which is
    // why the page loads page.js as a separate file. frame-ancestors 'none' keeps other sites from
    // showing the page in a frame.
    EXPECT_TRUE(page.Header("Content-Security-Policy").contains("script-src 'self'"));
    EXPECT_TRUE(page.Header("Content-Security-Policy").contains("frame-ancestors 'none'"));
    // The script builds the page from text nodes alone.
    const HttpReply script = server.Get("/page.js");
    ASSERT_EQ(script.status, 200);
    // A plain search of the script's source: one of these words in a comment of page.js would fail
    // the test as well.
    for (const char* sink : {"innerHTML", "outerHTML", "insertAdjacentHTML", "document.write", "eval("})
        EXPECT_FALSE(script.body.contains(sink)) << sink;

    // The report holds the texts inside its JSON only, with every '<', '>' and '&' escaped.
    const QString file = project.dir() + "/report.html";
    const ToolResult report = RunTool({"report", project.db(), "--html", file});
    ASSERT_EQ(report.exitCode, 0) << report.err.toStdString();
    QFile html(file);
    ASSERT_TRUE(html.open(QIODevice::ReadOnly));
    const QByteArray written = html.readAll();
    // The pieces looked for here and in the next two checks come from kHostileBin and
    // kHostileClip; keep them in step with those names.
    EXPECT_FALSE(written.contains("<script>alert")) << "a database text reached the report as markup";
    EXPECT_FALSE(written.contains("<img src=x"));
    EXPECT_FALSE(written.contains("id=\"injected\""));
    const qsizetype start = written.indexOf("<script id=\"kestrix-snapshot\" type=\"application/json\">");
    // A tag that is not found gives -1, and the offsets computed from it below would be
    // meaningless.
    ASSERT_GE(start, 0);
    // The first byte after the opening tag, whose only '>' is the one that ends it.
    const qsizetype open = written.indexOf('>', start) + 1;
    // The first closing tag after that point ends the data. This holds only because the JSON
    // contains no '<' of its own, which the next check confirms.
    const QByteArray json = written.mid(open, written.indexOf("</script>", open) - open);
    EXPECT_FALSE(json.contains('<') || json.contains('>') || json.contains('&'));
    const QJsonObject snapshot = QJsonDocument::fromJson(json).object();
    // Parsing turns the escapes back into the original characters, so the report loses nothing of
    // the name.
    EXPECT_TRUE(snapshot["status"]["binsWithWorkLeft"].toArray().contains(QJsonValue(kHostileBin)));
    for (const char* view : {"status", "services", "progress", "failures"})
        EXPECT_TRUE(snapshot.contains(view)) << view;
    EXPECT_FALSE(written.contains("href=\"page.css\"")) << "the report must stand alone";
    EXPECT_FALSE(written.contains("src=\"page.js\""));
}

// Sends each request of the table to one running server and compares the status and a part of the
// message. The digests taken before the server starts and after it stops show that none of the
// requests wrote to the database file.
TEST_F(ServeCommandTest, BadRequestsGetAStatusAndAMessageAndChangeNothing) {
    const QByteArray before = FileDigest(project.db());
    ServeProcess server(project.db());
    // Several targets test decoding as well as checking: %20%20 becomes two spaces and counts as
    // no query, %22 opens a quote that is never closed, %00 becomes a NUL character, and %2e%2e
    // becomes "..". The hours value of twenty digits is too large for a 64-bit number and must be
    // refused, not wrapped round.
    const struct {
        QByteArray method;
        QByteArray target;
        QByteArray host;
        int status;
        // Looked for as a part of the "error" text, so the wording around it may change freely.
        const char* message;
    } cases[] = {
        {"GET", "/api/status?log=-1", "", 400, "needs a whole number from 0 to 1000, not \"-1\""},
        {"GET", "/api/status?log=ten", "", 400, "not \"ten\""},
        {"GET", "/api/status?limit=3", "", 400, "\"limit\" is not a parameter of /api/status"},
        {"GET", "/api/services?x", "", 400, "\"x\" is not a parameter of /api/services; it takes none"},
        {"GET", "/api/progress?hours=0", "", 400, "from 1 to 8784"},
        {"GET", "/api/progress?hours=99999999999999999999", "", 400, "needs a whole number"},
        {"GET", "/api/failures?limit=1&limit=2", "", 400, "given more than once"},
        {"GET", "/api/search", "", 400, "/api/search needs a query"},
        {"GET", "/api/search?q=%20%20", "", 400, "/api/search needs a query"},
        {"GET", "/api/search?q=%22harbour", "", 400, "malformed MATCH expression"},
        {"GET", "/api/search?q=harbour&limit=0", "", 400, "from 1 to 100"},
        {"GET", "/api/search?q=harbour%00night", "", 400, "holds a NUL character"},
        {"GET", "/page.js?v=2", "", 400, "takes no parameters"},
        {"GET", "/api/nothing", "", 404, "There is nothing at /api/nothing"},
        {"GET", "/api/", "", 404, "There is nothing at /api/"},
        {"GET", "/index.html", "", 404, "There is nothing at /index.html"},
        {"GET", "/../project.db", "", 404, "There is nothing at"},
        {"GET", "/%2e%2e/project.db", "", 404, "There is nothing at"},
        {"POST", "/api/status", "", 405, "read only"},
        {"DELETE", "/api/status", "", 405, "read only"},
        {"PUT", "/", "", 405, "read only"},
        {"GET", "/api/status", "attacker.example:80", 403, "answers only to a loopback name"},
        {"GET", "/", "127.0.0.1.attacker.example", 403, "answers only to a loopback name"},
    };
    for (const auto& c : cases) {
        // A fresh request for each case, with the method and the Host header from the table, which
        // server.Get() does not take.
        const HttpReply reply = HttpRequest(server.Port(), c.target, c.method, c.host);
        EXPECT_EQ(reply.status, c.status) << c.method.toStdString() << " " << c.target.toStdString();
        EXPECT_TRUE(reply.Json()["error"].toString().contains(QString::fromUtf8(c.message)))
            << c.target.toStdString() << ": " << reply.body.toStdString();
    }
    // The loopback names that a tunnel or a local browser sends are answered.
    for (const QByteArray& host : {QByteArray("localhost:9000"), QByteArray("127.0.0.1"), QByteArray("[::1]:8470")})
        EXPECT_EQ(HttpRequest(server.Port(), "/api/services", "GET", host).status, 200) << host.toStdString();
    EXPECT_EQ(server.Get("/api/search?q=harbour").status, 200) << "the server still answers";
    // Stopped before the last digest, so that the file is compared when the server can no longer
    // touch it. SIGTERM is signal 15, hence 128 + 15 = 143.
    const ToolResult stopped = server.Stop();
    // A stopped command exits with 128 plus the signal's number.
    EXPECT_EQ(stopped.exitCode, 143) << stopped.err.toStdString();
    EXPECT_TRUE(stopped.out.contains("stopped by SIGTERM")) << stopped.out.toStdString();
    EXPECT_EQ(FileDigest(project.db()), before) << "a request changed the database";
}

TEST_F(ServeCommandTest, ALockedDatabaseIsReportedAsWaitingAndThePageStillComes) {
    // Started before the lock is taken, so the server is already running when the database becomes
    // unavailable.
    ServeProcess server(project.db());
    QProcess holder;
    ASSERT_TRUE(kestrix_test::StartLockHolder(holder, project.path(), CKestrix::DefaultFileSystem, "exclusive"));
    const HttpReply waiting = server.Get("/api/status");
    EXPECT_EQ(waiting.status, 503) << waiting.body.toStdString();
    EXPECT_EQ(waiting.Json()["error"].toString(), "waiting for the database");
    // A field of its own, so a client can tell a passing lock from other causes of a 503 without
    // reading the message.
    EXPECT_TRUE(waiting.Json()["waiting"].toBool());
    EXPECT_EQ(server.Get("/").status, 200) << "the page needs no lock";
    EXPECT_EQ(server.Get("/api/search?q=harbour").status, 503);
    // The same server must recover by itself; nothing is restarted between the release and the
    // next request.
    kestrix_test::StopLockHolder(holder);
    EXPECT_EQ(server.Get("/api/status").status, 200) << "the lock is gone";
}

TEST_F(ServeCommandTest, ADatabaseThatGoesOrIsReplacedIsSeenAtTheNextRequest) {
    ServeProcess server(project.db());
    ASSERT_EQ(server.Get("/api/status").status, 200);
    // A handle kept open would still reach the moved file, so the 503 below shows that the server
    // notices the path has no database.
    ASSERT_TRUE(QFile::rename(project.db(), project.db() + ".away"));
    HttpReply gone = server.Get("/api/status");
    EXPECT_EQ(gone.status, 503);
    EXPECT_TRUE(gone.Json()["error"].toString().contains("There is no database at")) << gone.body.toStdString();
    EXPECT_EQ(server.Get("/").status, 200);
    // SQLite creates a missing file when it is opened in its default mode; a request must not
    // leave an empty database behind.
    EXPECT_FALSE(QFileInfo::exists(project.db())) << "a request created the database";

    // Something that is not a database in its place.
    project.writeFile("project.db", "not a database at all, but long enough to look like a header....");
    gone = server.Get("/api/services");
    EXPECT_EQ(gone.status, 503);
    // Only the presence of a message is checked, because its wording depends on how the file fails
    // to open.
    EXPECT_FALSE(gone.Json()["error"].toString().isEmpty());

    // A new project in its place is what the next request shows.
    ASSERT_TRUE(QFile::remove(project.db()));
    ASSERT_EQ(RunTool({"init", project.db()}).exitCode, 0);
    const HttpReply fresh = server.Get("/api/status");
    ASSERT_EQ(fresh.status, 200) << fresh.body.toStdString();
    // The fixture had indexed three bins, so zero can come only from the new project.
    EXPECT_EQ(fresh.Json()["bins"].toInteger(), 0);
}

// Readers in several threads while "kestrix index" writes bins, each in its
// own transaction: every request succeeds and the writer finishes its work.
TEST_F(ServeCommandTest, ManyReadersBesideAWriterAllSucceed) {
    // Each file holds a bin with its own name and its own clip prefix, so no bin replaces another
    // and the final count can be exactly 120.
    QStringList files;
    for (int i = 0; i < 120; ++i)
        files << project.writeBin(
            QStringLiteral("w%1.json").arg(i),
            MasterClipBin(QStringLiteral("Writer/%1.bin").arg(i), QStringLiteral("W%1-").arg(i), 6));
    ServeProcess server(project.db());
    QProcess writer;
    // Returns while the writer is still at work; FinishTool below waits for its end and collects
    // its output.
    StartTool(writer, QStringList{"index", project.db(), "--indexer", "edit-2/binner", "--quiet"} + files);

    // The five data views and the page, so that each kind of answer is requested while rows are
    // changing.
    const QByteArray targets[] = {"/api/status",   "/api/services",         "/api/progress",
                                  "/api/failures", "/api/search?q=harbour", "/"};
    // Shared by all reader threads and this one, hence atomic.
    std::atomic<int> requests{0};
    std::atomic<int> failures{0};
    std::atomic<bool> writing{true};
    std::vector<std::thread> readers;
    for (int t = 0; t < 6; ++t)
        readers.emplace_back([&, t] {
            // Bounded: at most 400 requests a reader, and none after the writer is done.
            for (int n = 0; n < 400 && writing; ++n) {
                // Adding the thread's number makes the six readers start at different targets:
                // reader 0 begins with the status and reader 5 with the page, and each moves on by
                // one every round.
                const HttpReply reply = HttpRequest(server.Port(), targets[(t + n) % std::size(targets)]);
                ++requests;
                if (reply.status != 200) {
                    ++failures;
                    ADD_FAILURE() << targets[(t + n) % std::size(targets)].toStdString() << " got " << reply.status
                                  << ": " << reply.body.toStdString();
                }
            }
        });
    const ToolResult written = FinishTool(writer, 300000);
    // Cleared only after the writer has ended, so readers run beside it to the end, unless they
    // reach their bound first.
    writing = false;
    // The threads use local variables by reference, and destroying a thread that was not joined
    // ends the whole process. No check that returns early may therefore stand between starting
    // them and this line.
    for (std::thread& reader : readers) reader.join();
    EXPECT_EQ(written.exitCode, 0) << written.err.toStdString();
    EXPECT_EQ(Count(project, "SELECT count(*) FROM bin WHERE name LIKE 'Writer/%'"), 120);
    // Zero failures would prove nothing if no request had been made.
    EXPECT_GT(requests.load(), 0);
    EXPECT_EQ(failures.load(), 0);
}

// Distinct exit codes tell the causes apart: 2 for wrong usage, 3 for a missing database, 5 for a
// report that cannot be written and, further down, 6 for an address that cannot be used. Port
// 70000 is refused as usage because ports end at 65535.
TEST(ServeUsageTest, WrongUsageAndUnusableDatabasesAreRefusedAtOnce) {
    ToolProject project;
    const struct {
        QStringList args;
        int exitCode;
        const char* message;
    } cases[] = {
        {{"serve"}, 2, "serve needs DB."},
        {{"serve", project.db(), "--listen", "8470"}, 2, "--listen needs ADDRESS:PORT"},
        {{"serve", project.db(), "--listen", "127.0.0.1:70000"}, 2, "--listen needs ADDRESS:PORT"},
        {{"serve", project.db(), "--listen", "example.org:80"}, 2, "--listen needs ADDRESS:PORT"},
        {{"serve", project.db() + ".missing"}, 3, "There is no database at"},
        {{"report", project.db()}, 2, "report needs --html FILE."},
        {{"report", project.db() + ".missing", "--html", project.dir() + "/r.html"}, 3, "There is no database at"},
        {{"report", project.db(), "--html", project.dir() + "/no/such/dir/r.html"}, 5, "Cannot write"},
    };
    for (const auto& c : cases) {
        const ToolResult run = RunTool(c.args);
        EXPECT_EQ(run.exitCode, c.exitCode) << c.args.join(' ').toStdString() << ": " << run.err.toStdString();
        EXPECT_TRUE(run.err.contains(QString::fromUtf8(c.message))) << run.err.toStdString();
    }
    // A refused command must not leave a new database or a report behind.
    EXPECT_FALSE(QFileInfo::exists(project.db() + ".missing"));
    EXPECT_FALSE(QFileInfo::exists(project.dir() + "/r.html"));

    // A port that is taken: a clear failure, not a server on another port.
    ServeProcess first(project.db());
    ASSERT_NE(first.Port(), 0);
    // The first server is still in scope and holds its port, so the second asks for one that is
    // certainly in use.
    const ToolResult second =
        RunTool({"serve", project.db(), "--listen", QStringLiteral("127.0.0.1:%1").arg(first.Port())});
    EXPECT_EQ(second.exitCode, 6);
    // The port varies from run to run, so the text is compared only up to the colon.
    EXPECT_TRUE(second.err.contains("Cannot listen on 127.0.0.1:")) << second.err.toStdString();
}

// Writes a good report, takes the database away and asks for the same file again. Equal digests
// show that the failed run neither emptied nor removed what was there.
TEST(ReportCommandTest, AnUnfinishedReportLeavesTheOldFileWhole) {
    ToolProject project;
    const QString file = project.dir() + "/report.html";
    ASSERT_EQ(RunTool({"report", project.db(), "--html", file}).exitCode, 0);
    const QByteArray first = FileDigest(file);
    // The database gone: the report fails and the page of before stays.
    QFile::rename(project.db(), project.db() + ".away");
    const ToolResult failed = RunTool({"report", project.db(), "--html", file});
    EXPECT_EQ(failed.exitCode, 3);
    EXPECT_EQ(FileDigest(file), first);
}

}  // namespace
