// Texts from the database reach the terminal only with their control
// characters escaped: every machine of the project writes bin, mob and
// indexer names, and an escape sequence or a line break among them must not
// steer the terminal or fake a line of the tool's output.
#include "indexing/indexing_fixture.h"
#include "tool_process.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

namespace {

using namespace kestrix_tool_test;

// Characters that steer what a terminal shows: control characters, the
// bidirectional controls, the line and paragraph separators.
bool Steers(QChar c) {
    const char16_t u = c.unicode();
    return c.category() == QChar::Other_Control || u == 0x061c || u == 0x200e || u == 0x200f ||
           (u >= 0x202a && u <= 0x202e) || (u >= 0x2066 && u <= 0x2069) || u == 0x2028 || u == 0x2029;
}

// The first such character other than a line end, or -1.
int RawControl(const QString& text) {
    for (const QChar c : text)
        if (Steers(c) && c != QLatin1Char('\n')) return c.unicode();
    return -1;
}

TEST(PrintedTextTest, EveryCommandEscapesTheControlCharactersOfStoredTexts) {
    ToolProject project;
    // U+202E shows what follows backwards ("gepj.exe" as "exe.jpeg"); U+2028
    // breaks the line on some terminals.
    const QString hostile = QStringLiteral("\x1b]0;owned\x07\x1b[2J\r\nkestrix: fake line\x7f") + QChar(0x202e) +
                            QStringLiteral("gepj") + QChar(0x2028) + QChar(0x2067) + QChar(0x200f);
    const QString master = TestId(QStringLiteral("M"));
    kestrix_cli::BinDescription bin = Bin(QStringLiteral("Reel ") + hostile + QStringLiteral(".bin"),
                                          {Mob(QStringLiteral("M"), 7, QStringLiteral("clip ") + hostile),
                                           Mob(QStringLiteral("S"), 2, QStringLiteral("sub ") + hostile)});
    bin.mobs[1].refs.push_back({master, 1.0, 2.0});
    const QString binFile = project.writeBin(QStringLiteral("reel.json"), bin);
    const QString scriptFile =
        project.writeBin(QStringLiteral("script.json"),
                         ScriptBin(QStringLiteral("Script ") + hostile, QStringLiteral("needle ") + hostile));
    {
        // An indexer of another machine with such a name, written through the library.
        const std::unique_ptr<CKestrix> other =
            kestrix_test::OpenIndexer(project, ("edit" + hostile + "/binner").toStdString());
        ASSERT_TRUE(other);
    }

    const struct {
        const char* name;
        QStringList args;
    } commands[] = {
        {"index", {QStringLiteral("index"), project.db(), binFile, scriptFile}},
        {"status", {QStringLiteral("status"), project.db()}},
        {"search", {QStringLiteral("search"), project.db(), QStringLiteral("needle")}},
        {"refs", {QStringLiteral("refs"), project.db(), master}},
        {"a failure naming a stored text",
         {QStringLiteral("index"), project.db(), binFile, QStringLiteral("--indexer"), QStringLiteral("h\x1b[31m/w")}},
    };
    for (const auto& c : commands) {
        SCOPED_TRACE(c.name);
        const ToolResult run = RunTool(c.args);
        EXPECT_NE(run.exitCode, -1);
        const QString printed = run.out + run.err;
        EXPECT_EQ(RawControl(printed), -1) << printed.toStdString();
        EXPECT_TRUE(printed.contains(QLatin1String("\\u001b"))) << printed.toStdString();
        EXPECT_FALSE(printed.contains(QLatin1String("\nkestrix: fake line"))) << printed.toStdString();
        EXPECT_TRUE(printed.contains(QLatin1String("\\u202egepj\\u2028\\u2067\\u200f"))) << printed.toStdString();
    }
    // JSON carries the text exactly, in JSON's own escapes.
    const ToolResult json = RunTool({QStringLiteral("search"), project.db(), QStringLiteral("needle"), "--json"});
    EXPECT_EQ(RawControl(json.out), -1) << json.out.toStdString();
    EXPECT_EQ(QJsonDocument::fromJson(json.out.toUtf8()).array().at(0).toObject().value("bin").toString(),
              QStringLiteral("Script ") + hostile)
        << json.out.toStdString();
}

}  // namespace
