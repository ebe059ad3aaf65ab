// The JSON that docs/json.md promises: every command's --json document and
// the dashboard's views on a small project, read against the page itself, so
// that a member added, renamed or changed in form fails until the page says so.
#include "serve_process.h"
#include "tool_process.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QRegularExpression>
#include <QSet>

#include <gtest/gtest.h>

namespace {

using namespace kestrix_tool_test;

// The members each section of docs/json.md lists in the first column of its
// table, by the section's first name in backticks ("status" of "## `status`
// (and `/api/status`)"); "error.code" counts as "error".
QMap<QString, QSet<QString>> DocumentedMembers() {
    // The macro is a string literal joined to the path at compile time, but the page is read at
    // run time, so an edit to it counts without a rebuild.
    QFile file(QStringLiteral(KESTRIX_SOURCE_DIR "/docs/json.md"));
    // EXPECT, because a fatal ASSERT cannot be used in a function that returns a value. If the
    // page cannot be opened the map stays empty, and the section lookups of the tests fail.
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << file.fileName().toStdString();
    // Captures the letters up to the first dot, so `error.code` gives "error". A name that starts
    // with a slash, such as `/api/status`, does not match.
    const QRegularExpression name(QStringLiteral("`([A-Za-z]+)[A-Za-z.]*`"));
    QMap<QString, QSet<QString>> members;
    QString section;
    for (const QString& line : QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'))) {
        // The blank after the two signs matters: a "### " line does not match, so the rows below a
        // subheading still count for the section above it.
        if (line.startsWith(QLatin1String("## "))) {
            const QRegularExpressionMatch heading = name.match(line);
            // A heading without a name in backticks is its own key: "## A failure" gives "A
            // failure", the name the test cases use.
            section = heading.hasMatch() ? heading.captured(1) : line.mid(3).trimmed();
        } else if (line.startsWith(QLatin1String("| `"))) {
            // The row starts with a bar, so field 0 is empty and field 1 is the first column. A
            // cell may hold several names; each one is added.
            auto matches = name.globalMatch(line.section(QLatin1Char('|'), 1, 1));
            while (matches.hasNext()) members[section].insert(matches.next().captured(1));
        }
    }
    return members;
}

// Milliseconds and the Z are required: "2000-01-02T03:04:05.678Z" matches, the same time without
// ".678" or with "+00:00" does not.
const QRegularExpression& IsoTimeForm() {
    static const QRegularExpression form(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z$"));
    return form;
}

// Every time in a document, found by its member's name or by looking like
// one; each must be ISO 8601 in UTC with its Z, or null where it is not yet
// known. Returns how many it saw.
int CheckTimes(const QJsonValue& value, const QString& where = QStringLiteral("$")) {
    static const QSet<QString> timeMembers{QStringLiteral("start"),    QStringLiteral("stop"),
                                           QStringLiteral("since"),    QStringLiteral("lastSeen"),
                                           QStringLiteral("from"),     QStringLiteral("to"),
                                           QStringLiteral("time"),     QStringLiteral("written")};
    // Looser than IsoTimeForm on purpose: "2000-01-02 03:04" is recognised as a time here and then
    // fails the strict form, even under a member name that is not in the list.
    static const QRegularExpression looksLikeTime(QStringLiteral("^\\d{4}-\\d\\d-\\d\\d[T ]\\d\\d:\\d\\d"));
    int seen = 0;
    if (value.isArray()) {
        const QJsonArray array = value.toArray();
        // The path grows with the descent, as in "$.latestLog[0].start", so that a failure names
        // the exact place.
        for (qsizetype i = 0; i < array.size(); ++i) seen += CheckTimes(array.at(i), where + QStringLiteral("[%1]").arg(i));
    } else if (value.isObject()) {
        const QJsonObject object = value.toObject();
        for (auto it = object.begin(); it != object.end(); ++it) {
            const QString path = where + QLatin1Char('.') + it.key();
            // An object or array under one of these names is not a time itself; it is searched
            // like any other member.
            if (timeMembers.contains(it.key()) && !it.value().isObject() && !it.value().isArray()) {
                // A number here fails too, since toString() gives an empty string for it. The
                // value is wrapped in an array for the message because a QJsonDocument holds only
                // an object or an array.
                EXPECT_TRUE(it.value().isNull() || IsoTimeForm().match(it.value().toString()).hasMatch())
                    << path.toStdString() << " = " << QJsonDocument(QJsonArray{it.value()}).toJson().toStdString();
                // A null is allowed but not counted, so a result above 0 proves that at least one
                // real time was checked.
                if (!it.value().isNull()) ++seen;
            } else {
                seen += CheckTimes(it.value(), path);
            }
        }
    } else if (value.isString() && looksLikeTime.match(value.toString()).hasMatch()) {
        EXPECT_TRUE(IsoTimeForm().match(value.toString()).hasMatch())
            << where.toStdString() << " = " << value.toString().toStdString();
        ++seen;
    }
    return seen;
}

// What every document keeps: it parses, an object has "version": 1 and the
// members of its section, no more and no fewer; an array's elements have theirs.
QJsonDocument CheckDocument(const QByteArray& text, const QString& section, const QSet<QString>& members) {
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(text, &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << error.errorString().toStdString() << ": " << text.toStdString();
    if (document.isObject()) {
        // A missing version gives an undefined value, which is not equal to 1, so it fails as
        // well.
        EXPECT_EQ(document.object().value(QStringLiteral("version")), QJsonValue(1)) << text.toStdString();
        const QStringList printed = document.object().keys();
        QSet<QString> keys(printed.begin(), printed.end());
        // The version is already checked above. It is taken out of both sets so that it does not
        // matter whether the section's table lists it.
        keys.remove(QStringLiteral("version"));
        QSet<QString> documented = members;
        documented.remove(QStringLiteral("version"));
        // Two passes, one in each direction, so that the message says which member is concerned
        // and whether the page or the output lacks it.
        for (const QString& key : documented)
            EXPECT_TRUE(keys.contains(key)) << "documented, not printed: " << section.toStdString() << "."
                                            << key.toStdString();
        for (const QString& key : keys)
            EXPECT_TRUE(documented.contains(key)) << "printed, not documented: " << section.toStdString() << "."
                                                  << key.toStdString();
    } else {
        // Text that did not parse also ends up here and fails, since an empty document is neither
        // an object nor an array.
        EXPECT_TRUE(document.isArray()) << text.toStdString();
        // For elements only the listed members are required; others pass, and so does an empty
        // array.
        for (const QJsonValue& element : document.array())
            for (const QString& key : members)
                EXPECT_TRUE(element.toObject().contains(key)) << section.toStdString() << "[]." << key.toStdString();
    }
    CheckTimes(document.isObject() ? QJsonValue(document.object()) : QJsonValue(document.array()));
    return document;
}

// Sets up a project with known numbers: three master clips M0 to M2, a mob S that refers to M0 and
// a script with the word "harbour". One clip is then completed, which gives the completed 1 and
// notIndexed 2 that the tests expect.
class JsonContractTest : public ::testing::Test {
protected:
    void SetUp() override {
        kestrix_cli::MobDescription sub = Mob("S", 2);
        sub.refs = {{TestId("M0"), 2.5, 4}};
        bins = project.writeBin("a.json", Bin("a.bin", {Mob("M0", 7), Mob("M1", 7), Mob("M2", 7), sub}));
        ASSERT_EQ(RunTool({"index", project.db(), bins, project.writeBin("s.json", ScriptBin("s.bin", "harbour"))})
                      .exitCode,
                  0);
        // One clip completed, two never claimed: states with clips and states without.
        ASSERT_EQ(RunTool({"work", project.db(), "--indexer", "h/w", "--max", "1"}, project.dir()).exitCode, 0);
    }
    ToolProject project;
    // Path of the written a.json, kept so that a test can index the same bin again.
    QString bins;
    // gtest creates the fixture anew for each test, so the page is read once per test.
    const QMap<QString, QSet<QString>> documented = DocumentedMembers();
};

TEST_F(JsonContractTest, EveryCommandPrintsWhatThePageLists) {
    const QString db = project.db();
    const QString demo = project.dir() + "/demo";
    // The cases run in this order on one database. SetUp leaves two clips open, and "--max 1"
    // makes the first work case take at most one of them, so that one remains for the engine that
    // fails.
    const struct {
        QStringList args;
        int exitCode;
        const char* section;  // of docs/json.md
    } cases[] = {
        {{"init", project.dir() + "/new.db"}, 0, "init"},
        {{"init", db}, 0, "init"},
        {{"index", db, bins, project.dir() + "/missing.json", "--force"}, 1, "index"},
        {{"work", db, "--indexer", "h/w", "--max", "1"}, 0, "work"},
        {QStringList{"work", db, "--indexer", "h/x", "--max", "1", "--"} + ChildProgram("engine", {"complains", "{pat}"}),
         1,
         "work"},
        {{"status", db}, 0, "status"},
        {{"status", db, "--log", "0"}, 0, "status"},
        {{"search", db, "harbour"}, 0, "search"},
        {{"search", db, "submarine"}, 1, "search"},
        {{"refs", db, TestId("M0")}, 0, "refs"},
        {{"cleanup", db}, 0, "cleanup"},
        {{"optimize", db}, 0, "optimize"},
        {{"demo", demo}, 0, "demo"},
        {{"status", db + ".missing"}, 3, "A failure"},
        {{"search", db, "AND OR ("}, 2, "A failure"},
    };
    QSet<QString> sections;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        kestrix_test::ReportProgress(c.args.join(' ').toStdString());
        const QString section = QLatin1String(c.section);
        sections.insert(section);
        // Stops on a section the page does not have; value() would give an empty set and every
        // printed member would be reported. The search section is exempt because its members are
        // listed here.
        ASSERT_TRUE(documented.contains(section) || section == QLatin1String("search")) << c.section;
        const QSet<QString> members = section == QLatin1String("search")
                                          ? QSet<QString>{QStringLiteral("bin"), QStringLiteral("score"),
                                                          QStringLiteral("snippet")}
                                          : documented.value(section);
        // Before a "--" that hands the rest to the engine.
        const ToolResult run = RunTool(QStringList{c.args.first(), "--json"} + c.args.mid(1), project.dir());
        // A non-zero code is not always an error: 1 also stands for a search without a hit, while
        // a malformed query gives 2 and a missing database 3.
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err.toStdString();
        // The document is taken from standard output whatever the exit code, so a failing command
        // has to print its JSON there too.
        const QJsonDocument document = CheckDocument(run.out.toUtf8(), section, members);
        if (section == QLatin1String("status") || section == QLatin1String("demo")) {
            // The demo document carries a whole status document in its "status" member, so both go
            // through the same checks.
            const QJsonObject status = section == QLatin1String("demo") ? document["status"].toObject()
                                                                        : document.object();
            if (c.args.contains(QStringLiteral("--log"))) {
                // With "--log 0" there are no log entries, so no times can be demanded as in the
                // other branch.
                EXPECT_TRUE(status["latestLog"].toArray().isEmpty());
            } else {
                EXPECT_GT(CheckTimes(status), 0) << "the log's times are checked";
            }
            // Every state is counted, zero or not.
            EXPECT_EQ(status["mobEntries"].toObject().keys(),
                      QStringList({"aborted", "completed", "failed", "idle", "indexing", "offline", "pausing"}));
            // keys() returns the names sorted, hence the alphabetical lists. Clips have one state
            // more than entries, notIndexed, for a clip that has no entry.
            EXPECT_EQ(status["masterClipStates"].toObject().keys(),
                      QStringList({"aborted", "completed", "failed", "idle", "indexing", "notIndexed", "offline",
                                   "pausing"}));
            qint64 sum = 0;
            // Each clip is in exactly one state, so the counts add up to the total: after SetUp, 2
            // notIndexed and 1 completed make 3. A count that is not a number enters as -1 and
            // upsets the sum.
            for (const QJsonValue& count : status["masterClipStates"].toObject()) sum += count.toInteger(-1);
            EXPECT_EQ(sum, status["masterClips"]["all"].toInteger());
        }
    }
    // Every command that takes --json has its case above.
    for (const kestrix_cli::Command& command : kestrix_cli::Commands()) {
        // The tool's own command table and help text decide what needs a case, so a new command
        // with --json fails here until one is added.
        const ToolResult help = RunTool({QLatin1String(command.name), "--help"});
        if (help.out.contains(QLatin1String("--json"))) {
            EXPECT_TRUE(sections.contains(QLatin1String(command.name))) << command.name;
        }
    }
}

TEST_F(JsonContractTest, StatusNamesEveryStateAndLeavesOutNoneButTheTextDoes) {
    const QJsonObject status = QJsonDocument::fromJson(RunTool({"status", project.db(), "--json"}).out.toUtf8()).object();
    // The default of -1 tells a missing state from one counted as zero, which matters for the two
    // "failed" checks below.
    EXPECT_EQ(status["masterClipStates"]["completed"].toInteger(-1), 1);
    EXPECT_EQ(status["masterClipStates"]["notIndexed"].toInteger(-1), 2);
    EXPECT_EQ(status["masterClipStates"]["failed"].toInteger(-1), 0);
    EXPECT_EQ(status["mobEntries"]["failed"].toInteger(-1), 0);
    // The line for a reader keeps to the states that have clips.
    const ToolResult text = RunTool({"status", project.db()});
    // The line break is part of the match: a state with no clips added at the end, such as "failed
    // 0", would fail.
    EXPECT_TRUE(text.out.contains("Master clips by state: notIndexed 2, completed 1\n")) << text.out.toStdString();
    EXPECT_TRUE(text.out.contains("Mob index entries:     completed 1\n")) << text.out.toStdString();
}

TEST_F(JsonContractTest, TheDashboardAnswersInTheSameForm) {
    ServeProcess server(project.db());
    ASSERT_NE(server.Port(), 0);
    // The third field says whether the top level is an object or an array. The two refused
    // requests, 404 and 400, must answer with a JSON object as well.
    const struct {
        const char* target;
        int status;
        bool object;
    } views[] = {
        {"/api/status", 200, true},      {"/api/services", 200, false},        {"/api/progress", 200, true},
        {"/api/failures", 200, true},    {"/api/search?q=harbour", 200, false}, {"/api/nothing", 404, true},
        {"/api/failures?limit=x", 400, true},
    };
    for (const auto& view : views) {
        SCOPED_TRACE(view.target);
        const HttpReply reply = server.Get(view.target);
        EXPECT_EQ(reply.status, view.status) << reply.body.toStdString();
        const QJsonDocument document = reply.Json();
        EXPECT_EQ(document.isObject(), view.object) << reply.body.toStdString();
        if (document.isObject()) {
            // Only an object can carry the version; the two list views have no place for it.
            EXPECT_EQ(document.object().value(QStringLiteral("version")), QJsonValue(1)) << reply.body.toStdString();
        }
        CheckTimes(document.isObject() ? QJsonValue(document.object()) : QJsonValue(document.array()));
    }
    // The status view is the document of "status --json".
    CheckDocument(server.Get("/api/status").body, QStringLiteral("status"), documented.value(QStringLiteral("status")));
    const QJsonArray services = server.Get("/api/services").Json().array();
    // Two services have worked on the project in SetUp: the index call, made without --indexer,
    // and the work call as h/w.
    ASSERT_EQ(services.size(), 2);  // the bin indexer and h/w
    EXPECT_GT(CheckTimes(services), 0) << "lastSeen is checked";
}

}  // namespace
