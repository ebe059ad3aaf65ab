// The page of "kestrix serve" in a real browser: headless Chromium renders
// the demo project at a phone and a desktop width; the rendered DOM is
// checked against the database, and a screenshot of each is kept.
#include "serve_process.h"
#include "support/lock_holder.h"

#include <QDir>
#include <QMap>
#include <QRegularExpression>
#include <QSize>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <unistd.h>

namespace {

using namespace kestrix_tool_test;

const QString kHostileBin = QStringLiteral("Reels/<script>alert(\"bin\")</script> & <b id=\"injected\">.bin");

// Chromium from KESTRIX_CHROMIUM or PATH, installed by the project's own
// script when missing. Empty: not there even then.
QString Chromium() {
    const QString chosen = qEnvironmentVariable("KESTRIX_CHROMIUM");
    if (!chosen.isEmpty()) return chosen;
    QString found = QStandardPaths::findExecutable(QStringLiteral("chromium"));
    if (found.isEmpty()) {
        QProcess install;
        install.setProcessChannelMode(QProcess::ForwardedChannels);
        install.start(QStringLiteral(KESTRIX_SOURCE_DIR "/scripts/install-deps.sh"), QStringList());
        install.waitForFinished(1800000);
        found = QStandardPaths::findExecutable(QStringLiteral("chromium"));
    }
    return found;
}

struct BrowserRun {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// One headless run in a new, empty profile; extra: --dump-dom or --screenshot=FILE;
// timeZone: the browser's own (TZ), when given.
BrowserRun RunChromium(const QString& chromium, const QString& url, int width, int height, const QString& extra,
                       const QString& timeZone = QString()) {
    QTemporaryDir profile;
    QStringList args{"--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update", "--disable-sync",
                     "--hide-scrollbars", "--user-data-dir=" + profile.path(),
                     QStringLiteral("--window-size=%1,%2").arg(width).arg(height),
                     // Lets the page's first requests finish before the DOM is taken.
                     "--virtual-time-budget=5000", extra, url};
    // Chromium refuses to start its sandbox as root.
    if (geteuid() == 0) args.prepend("--no-sandbox");
    QProcess browser;
    if (!timeZone.isEmpty()) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("TZ"), timeZone);
        browser.setProcessEnvironment(environment);
    }
    browser.start(chromium, args);
    BrowserRun run;
    if (browser.waitForStarted(30000) && browser.waitForFinished(120000) &&
        browser.exitStatus() == QProcess::NormalExit)
        run.exitCode = browser.exitCode();
    if (browser.state() != QProcess::NotRunning) {
        browser.kill();
        browser.waitForFinished();
    }
    run.out = browser.readAllStandardOutput();
    run.err = browser.readAllStandardError();
    return run;
}

// Width and height from a PNG's header.
QSize PngSize(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return QSize();
    const QByteArray head = file.read(24);
    if (head.size() < 24 || !head.startsWith("\x89PNG")) return QSize();
    const auto number = [&head](int at) {
        return (uchar(head[at]) << 24) | (uchar(head[at + 1]) << 16) | (uchar(head[at + 2]) << 8) | uchar(head[at + 3]);
    };
    return QSize(static_cast<int>(number(16)), static_cast<int>(number(20)));
}

int CountOf(const QByteArray& dom, const QString& pattern) {
    int count = 0;
    auto matches = QRegularExpression(pattern).globalMatch(QString::fromUtf8(dom));
    while (matches.hasNext()) {
        matches.next();
        ++count;
    }
    return count;
}

QString Figure(const QByteArray& dom, const QString& name) {
    return QRegularExpression(QStringLiteral("data-figure=\"%1\">([^<]*)<").arg(name))
        .match(QString::fromUtf8(dom))
        .captured(1);
}

class PageBrowserTest : public ::testing::Test {
protected:
    void SetUp() override {
        chromium = Chromium();
        ASSERT_FALSE(chromium.isEmpty()) << "Chromium is missing and scripts/install-deps.sh did not install it";
        const QString dir = project.dir() + "/demo";
        const ToolResult demo = RunTool({"demo", dir}, QString(), 300000);
        ASSERT_EQ(demo.exitCode, 0) << demo.err.toStdString();
        db = dir + "/project.db";
        // A bin of hostile names, one of whose clips fails.
        kestrix_cli::BinDescription hostile = MasterClipBin(kHostileBin, "HOSTILE-", 2);
        hostile.mobs[0].name = QStringLiteral("<img src=x onerror=alert(1)>");
        ASSERT_EQ(RunTool({"index", db, project.writeFile("hostile.json", kestrix_cli::WriteBinDescription(hostile))})
                      .exitCode,
                  0);
        ASSERT_EQ(
            RunTool({"work", db, "--indexer", "hostile-host/phonetic", "--max", "1", "--", "/bin/false"}).exitCode, 1);
    }
    long long count(const std::string& sql) const { return std::stoll(kestrix_test::RawQuery(db.toStdString(), sql)); }

    // The rendered page matches the database and shows hostile names as text.
    void CheckRenderedPage(const QByteArray& dom, const std::string& where) const {
        EXPECT_EQ(Figure(dom, "masterClips").toLongLong(), count("SELECT count(*) FROM mob WHERE type = 7")) << where;
        EXPECT_EQ(Figure(dom, "completed").toLongLong(),
                  count("SELECT count(*) FROM mob JOIN mobindexer ON mobindexer.id = mob.mobindexerid WHERE "
                        "mob.type = 7 AND statusid = 4"))
            << where;
        EXPECT_EQ(Figure(dom, "failed"), "1") << where;
        EXPECT_EQ(Figure(dom, "notIndexed"), "1") << where;
        EXPECT_EQ(Figure(dom, "bins").toLongLong(), count("SELECT count(*) FROM bin")) << where;
        EXPECT_EQ(CountOf(dom, QStringLiteral("<tr class=\"service\">")), count("SELECT count(*) FROM indexer"))
            << where;
        EXPECT_EQ(CountOf(dom, QStringLiteral("<polyline class=\"series\"")),
                  count("SELECT count(DISTINCT indexerid) FROM mobindexer WHERE statusid = 4"))
            << where;
        EXPECT_EQ(CountOf(dom, QStringLiteral("<div id=\"overview-bar\" class=\"chart\"><svg")), 1) << where;
        EXPECT_EQ(CountOf(dom, QStringLiteral("<tr class=\"failed-clip\">")), 1) << where;
        // Shown, as text: escaped in the serialised DOM, and no element made of it.
        EXPECT_TRUE(
            dom.contains("Reels/&lt;script&gt;alert(\"bin\")&lt;/script&gt; &amp; &lt;b id=\"injected\"&gt;.bin"))
            << where;
        EXPECT_TRUE(dom.contains("&lt;img src=x onerror=alert(1)&gt;")) << where;
        EXPECT_FALSE(dom.contains("<b id=\"injected\"")) << where;
        EXPECT_FALSE(dom.contains("<img")) << where;
    }

    kestrix_test::TempProject project;
    QString chromium;
    QString db;
};

TEST_F(PageBrowserTest, TheLivePageShowsTheDemoProjectAtAPhoneAndADesktopWidth) {
    ServeProcess server(db);
    ASSERT_NE(server.Port(), 0);
    const QString artifacts = QStringLiteral(KESTRIX_ARTIFACT_DIR);
    ASSERT_TRUE(QDir().mkpath(artifacts));
    const struct {
        const char* name;
        int width;
        int height;
    } screens[] = {{"phone", 390, 844}, {"desktop", 1280, 1000}};
    for (const auto& screen : screens) {
        const BrowserRun dom = RunChromium(chromium, server.Url(), screen.width, screen.height, "--dump-dom");
        ASSERT_EQ(dom.exitCode, 0) << screen.name << ": " << dom.err.toStdString();
        EXPECT_TRUE(dom.out.contains("<p id=\"state\" role=\"status\" class=\"\">updated "))
            << screen.name << ": the page did not load its figures";
        CheckRenderedPage(dom.out, screen.name);

        const QString shot = QStringLiteral("%1/page-%2.png").arg(artifacts, screen.name);
        QFile::remove(shot);
        const BrowserRun picture =
            RunChromium(chromium, server.Url(), screen.width, screen.height, "--screenshot=" + shot);
        ASSERT_EQ(picture.exitCode, 0) << screen.name << ": " << picture.err.toStdString();
        EXPECT_EQ(PngSize(shot), QSize(screen.width, screen.height)) << shot.toStdString();
    }
}

// What an operator looks for: each service's state and pace, a page of the
// failures filtered by state and indexer (kept in the address's fragment),
// and every time in the browser's own zone, named.
TEST_F(PageBrowserTest, ServicesFailuresPagedAndFilteredAndTimesInTheBrowsersZone) {
    ASSERT_EQ(RunTool({"index", db, project.writeFile("many.json", kestrix_cli::WriteBinDescription(
                                                                       MasterClipBin("Reels/many.bin", "MANY-", 25)))})
                  .exitCode,
              0);
    ASSERT_EQ(
        RunTool({"work", db, "--indexer", "pager-host/phonetic", "--max", "25", "--", "/bin/false"}).exitCode, 1);
    ASSERT_EQ(count("SELECT count(*) FROM mobindexer e JOIN indexer ON indexer.id = e.indexerid JOIN host ON "
                    "host.id = indexer.hostid WHERE host.name = 'pager-host' AND statusid = 6"),
              25);
    ServeProcess server(db);
    const struct {
        const char* fragment;
        int rows;
        const char* page;
    } views[] = {
        {"", 20, "master clips 1–20 of 26"},
        {"#offset=20", 6, "master clips 21–26 of 26"},
        {"#offset=20&status=failed&indexer=pager-host/phonetic", 5, "master clips 21–25 of 25"},
        {"#indexer=hostile-host/phonetic", 1, "master clips 1–1 of 1"},
        {"#status=aborted", 0, "none"},
    };
    for (const auto& view : views) {
        SCOPED_TRACE(view.fragment);
        const BrowserRun dom =
            RunChromium(chromium, server.Url() + QString::fromUtf8(view.fragment), 1280, 1000, "--dump-dom",
                        QStringLiteral("Asia/Tokyo"));
        ASSERT_EQ(dom.exitCode, 0) << dom.err.toStdString();
        EXPECT_EQ(CountOf(dom.out, QStringLiteral("<tr class=\"failed-clip\">")), view.rows);
        EXPECT_TRUE(dom.out.contains(QStringLiteral("<span id=\"failures-page\">%1</span>")
                                         .arg(QString::fromUtf8(view.page))
                                         .toUtf8()))
            << dom.out.mid(dom.out.indexOf("failures-page"), 200).toStdString();
        EXPECT_TRUE(dom.out.contains("<p id=\"time-zone\">Times in Asia/Tokyo (UTC+09:00)</p>"));
    }
    const BrowserRun dom = RunChromium(chromium, server.Url(), 1280, 1000, "--dump-dom", QStringLiteral("Asia/Tokyo"));
    // No service holds a clip now: each is idle, and was seen at a time of Tokyo.
    EXPECT_EQ(CountOf(dom.out, QStringLiteral("<td data-label=\"State\" class=\"state-idle\">idle</td>")),
              count("SELECT count(*) FROM indexer"));
    EXPECT_GE(CountOf(dom.out, QStringLiteral("<td data-label=\"Last seen\">[^<]*GMT\\+9[^<]*ago\\)</td>")), 1);
    EXPECT_EQ(CountOf(dom.out, QStringLiteral("<td data-label=\"Time\">[^<]*GMT\\+9</td>")), 20);
}

// A claim's column counts from when the claim began, not from its last
// heartbeat; a failed clip shows the service's reason, the engine's exit
// status and its stderr, all as text.
TEST_F(PageBrowserTest, ARunningClaimShowsHowLongItHasRunAndAFailureItsReason) {
    ASSERT_EQ(RunTool({"index", db,
                       project.writeFile("reasons.json", kestrix_cli::WriteBinDescription(
                                                             MasterClipBin("Reels/reasons.bin", "REASON-", 3)))})
                  .exitCode,
              0);
    const ToolResult failing =
        RunTool({"work", db, "--indexer", "reason-host/phonetic", "--max", "1", "--", "sh", "-c",
                 "printf 'decoding\\n<b id=\"stderr-injected\">loud</b> \\033[31mred\\n' >&2; exit 9"});
    ASSERT_EQ(failing.exitCode, 1) << failing.err.toStdString();
    // Two running claims, as the log and the notes hold them: one whose
    // heartbeat moved its start on (its note says it began two hours ago),
    // and one of a peer that keeps no notes.
    // Short of the stale age, which would show the service as gone.
    const std::string since = "strftime('%Y-%m-%d %H:%M:%f', 'now', '-10 minutes')";
    for (const char* host : {"noted-host", "peer-host"}) {
        ASSERT_EQ(RunTool({"work", db, "--indexer", QString::fromLatin1(host) + "/phonetic", "--max", "1"}).exitCode,
                  0);
        kestrix_test::RawQuery(db.toStdString(),
                               "UPDATE mobindexer SET statusid = 2, stoptime = '', patfile = '', starttime = " + since +
                                   " WHERE indexerid = (SELECT indexer.id FROM indexer JOIN host ON host.id = "
                                   "indexer.hostid WHERE host.name = '" +
                                   host + "')");
    }
    kestrix_test::RawQuery(db.toStdString(),
                           "INSERT OR REPLACE INTO mobattempt(entryid, claimed, refreshed) SELECT e.id, "
                           "strftime('%Y-%m-%d %H:%M:%f', 'now', '-2 hours'), e.starttime FROM mobindexer e JOIN "
                           "indexer ON indexer.id = e.indexerid JOIN host ON host.id = indexer.hostid WHERE "
                           "host.name = 'noted-host'");
    ServeProcess server(db);
    const BrowserRun dom = RunChromium(chromium, server.Url(), 1280, 1000, "--dump-dom");
    ASSERT_EQ(dom.exitCode, 0) << dom.err.toStdString();
    const QString page = QString::fromUtf8(dom.out);
    const QRegularExpression running(
        QStringLiteral("<td data-label=\"Host\">(noted-host|peer-host)</td>.*?<td data-label=\"Running for\" "
                       "class=\"number\">([^<]*)</td>"));
    QMap<QString, QString> runningFor;
    for (auto match = running.globalMatch(page); match.hasNext();) {
        const QRegularExpressionMatch found = match.next();
        runningFor[found.captured(1)] = found.captured(2);
    }
    EXPECT_TRUE(
        QRegularExpression(QStringLiteral("^(1 h 59 min|2 h [0-4] min)$")).match(runningFor["noted-host"]).hasMatch())
        << runningFor["noted-host"].toStdString();
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^1[0-4] min [0-9]+ s$")).match(runningFor["peer-host"]).hasMatch())
        << runningFor["peer-host"].toStdString();

    EXPECT_TRUE(
        dom.out.contains("exited with status 9: &lt;b id=\"stderr-injected\"&gt;loud&lt;/b&gt; "
                         "\\u001b[31mred (exit status 9)"))
        << dom.out.mid(dom.out.indexOf("class=\"reason\""), 600).toStdString();
    EXPECT_TRUE(dom.out.contains("<pre>decoding\n&lt;b id=\"stderr-injected\"&gt;loud&lt;/b&gt; \\u001b[31mred</pre>"))
        << dom.out.mid(dom.out.indexOf("class=\"reason\""), 600).toStdString();
    EXPECT_FALSE(dom.out.contains("<b id=\"stderr-injected\""));
    EXPECT_FALSE(dom.out.contains("\x1b"));
    // The clip that failed without a word has its exit status only.
    EXPECT_GE(CountOf(dom.out, QStringLiteral("<span class=\"reason\">\"/bin/false\" exited with status 1 \\(exit "
                                              "status 1\\)</span>")),
              1);
}

TEST_F(PageBrowserTest, ALockedDatabaseShowsWaitingOnThePage) {
    ServeProcess server(db);
    QProcess holder;
    ASSERT_TRUE(kestrix_test::StartLockHolder(holder, db.toStdString(), CKestrix::DefaultFileSystem, "exclusive"));
    const BrowserRun dom = RunChromium(chromium, server.Url(), 1280, 1000, "--dump-dom");
    kestrix_test::StopLockHolder(holder);
    ASSERT_EQ(dom.exitCode, 0) << dom.err.toStdString();
    EXPECT_TRUE(dom.out.contains("<p id=\"state\" role=\"status\" class=\"waiting\">waiting for the database"))
        << dom.out.left(2000).toStdString();
}

TEST_F(PageBrowserTest, TheReportShowsTheSameFiguresWithoutAServer) {
    const QString file = project.dir() + "/report.html";
    ASSERT_EQ(RunTool({"report", db, "--html", file}).exitCode, 0);
    const BrowserRun dom = RunChromium(chromium, QUrl::fromLocalFile(file).toString(), 1280, 1000, "--dump-dom");
    ASSERT_EQ(dom.exitCode, 0) << dom.err.toStdString();
    EXPECT_TRUE(dom.out.contains("by kestrix report")) << "the report did not render its snapshot";
    CheckRenderedPage(dom.out, "report");
}


// At a desktop width the tables of many columns have room for their words:
// none is broken across lines (the 64 digits of an id may be) and no table
// is wider than its card. Measured where Chromium laid the page out, by a
// script added to a copy of the report, which is the same page.
TEST_F(PageBrowserTest, AtADesktopWidthTheTablesBreakNoWordAndFitTheirCards) {
    // A service holding a clip, so that its state and the clip are shown.
    ASSERT_EQ(RunTool({"work", db, "--indexer", "holding-host/phonetic", "--max", "1"}).exitCode, 0);
    kestrix_test::RawQuery(db.toStdString(),
                           "UPDATE mobindexer SET statusid = 2, stoptime = '', patfile = '', starttime = "
                           "strftime('%Y-%m-%d %H:%M:%f', 'now') WHERE indexerid = (SELECT indexer.id FROM indexer "
                           "JOIN host ON host.id = indexer.hostid WHERE host.name = 'holding-host')");
    const QString file = project.dir() + "/report.html";
    ASSERT_EQ(RunTool({"report", db, "--html", file}).exitCode, 0);
    QFile report(file);
    ASSERT_TRUE(report.open(QIODevice::ReadOnly));
    QByteArray page = report.readAll();
    report.close();
    const qsizetype end = page.lastIndexOf("</body>");
    ASSERT_GE(end, 0);
    page.insert(end, R"(<script>
(() => {
  const broken = [], wide = [];
  let words = 0;
  for (const cell of document.querySelectorAll('#service-rows td, #failed-clips td')) {
    const walker = document.createTreeWalker(cell, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      if (node.parentElement.closest('.id, details')) continue;
      for (const word of node.data.matchAll(/[^\s\/-]+/g)) {
        const range = document.createRange();
        range.setStart(node, word.index);
        range.setEnd(node, word.index + word[0].length);
        const lines = new Set(Array.from(range.getClientRects(), (rect) => Math.round(rect.top)));
        words++;
        if (lines.size > 1) broken.push(word[0]);
      }
    }
  }
  for (const box of document.querySelectorAll('.scroll'))
    if (box.scrollWidth > box.clientWidth + 1) wide.push(box.closest('section').id);
  document.body.dataset.words = words;
  document.body.dataset.brokenWords = broken.join(' | ');
  document.body.dataset.wideTables = wide.join(' ');
})();
</script>
)");
    const QString measured = project.writeFile("measured.html", page);
    const BrowserRun dom = RunChromium(chromium, QUrl::fromLocalFile(measured).toString(), 1280, 1000, "--dump-dom");
    ASSERT_EQ(dom.exitCode, 0) << dom.err.toStdString();
    EXPECT_TRUE(dom.out.contains("<td data-label=\"State\" class=\"state-working\">working</td>"));
    const auto attribute = [&dom](const char* name) {
        return QRegularExpression(QStringLiteral("<body [^>]*data-%1=\"([^\"]*)\"").arg(QLatin1String(name)))
            .match(QString::fromUtf8(dom.out))
            .captured(1);
    };
    EXPECT_GE(attribute("words").toInt(), 50) << "the measuring script did not run";
    EXPECT_EQ(attribute("broken-words").toStdString(), "") << "words broken across lines";
    EXPECT_EQ(attribute("wide-tables").toStdString(), "") << "tables wider than their cards";
}

}  // namespace
