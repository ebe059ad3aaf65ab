// Texts from the database reach the terminal only with their control
// characters escaped: every machine of the project writes bin, mob and
// indexer names, and an escape sequence or a line break among them must not
// steer the terminal or fake a line of the tool's output.
#include "indexing/indexing_fixture.h"
#include "tool_process.h"

#include <gtest/gtest.h>

namespace {

using namespace kestrix_tool_test;

// The first control character other than a line end, or -1.
int RawControl(const QString& text) {
    for (const QChar c : text)
        if (c.category() == QChar::Other_Control && c != QLatin1Char('\n')) return c.unicode();
    return -1;
}

TEST(PrintedTextTest, EveryCommandEscapesTheControlCharactersOfStoredTexts) {
    ToolProject project;
    const QString hostile = QStringLiteral("\x1b]0;owned\x07\x1b[2J\r\nkestrix: fake line\x7f");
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
    }
}

}  // namespace
