// The manual page and the shell completions: made from the command table,
// they offer every command and option that --help lists, and work in the
// programs that read them.
#include "tool_process.h"

#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>

#include <gtest/gtest.h>

namespace {

using namespace kestrix_tool_test;

// The long options a command's --help lists.
QStringList HelpOptions(const QString& command) {
    static const QRegularExpression option(QStringLiteral("^  (?:-\\w, )?(--[a-z-]+)"),
                                           QRegularExpression::MultilineOption);
    QStringList options;
    for (auto it = option.globalMatch(RunTool({command, "--help"}).out); it.hasNext();)
        options << it.next().captured(1);
    return options;
}

ToolResult RunProgram(const QString& program, const QStringList& args) {
    QProcess process;
    process.start(program, args);
    process.waitForFinished(60000);
    return ToolResult{process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
                      QString::fromUtf8(process.readAllStandardOutput()),
                      QString::fromUtf8(process.readAllStandardError())};
}

TEST(ManualPageTest, DescribesEveryCommandAndOptionOfTheHelp) {
    const ToolResult man = RunTool({"man"});
    ASSERT_EQ(man.exitCode, 0) << man.err.toStdString();
    // The page escapes minus signs; read it as text for the comparison.
    const QString page = QString(man.out).replace(QStringLiteral("\\-"), QStringLiteral("-"));
    for (const QString& command : CommandNames()) {
        SCOPED_TRACE(command.toStdString());
        EXPECT_TRUE(page.contains(".SS \"kestrix " + command)) << "no section";
        const QStringList options = HelpOptions(command);
        EXPECT_FALSE(options.isEmpty());
        const qsizetype section = page.indexOf(".SS \"kestrix " + command);
        const qsizetype next = page.indexOf(".SS", section + 1);
        const QString part = page.mid(section, next < 0 ? -1 : next - section);
        for (const QString& option : options)
            EXPECT_TRUE(part.contains(".B " + option) || part.contains(", " + option)) << option.toStdString();
    }
    // troff reads it without a warning, and the text shows the required mark.
    const QString file =
        QDir::temp().filePath(QStringLiteral("kestrix-man-%1.1").arg(QCoreApplication::applicationPid()));
    QFile out(file);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(man.out.toUtf8());
    out.close();
    const ToolResult rendered = RunProgram(QStringLiteral("groff"), {"-man", "-Tutf8", "-ww", file});
    QFile::remove(file);
    EXPECT_EQ(rendered.exitCode, 0);
    EXPECT_EQ(rendered.err, QString()) << rendered.err.toStdString();
    EXPECT_TRUE(rendered.out.simplified().contains("Required. Work as the indexer")) << rendered.out.toStdString();
}

TEST(ManualPageTest, TheBuiltCopyIsWhatTheToolPrints) {
    const QString built = QFileInfo(ToolPath()).dir().filePath(QStringLiteral("man/kestrix.1"));
    QFile file(built);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << built.toStdString();
    EXPECT_EQ(QString::fromUtf8(file.readAll()), RunTool({"man"}).out);
    for (const char* shell : {"bash", "zsh"}) {
        QFile script(
            QFileInfo(ToolPath())
                .dir()
                .filePath(QLatin1String(std::string(shell) == "bash" ? "completion/kestrix" : "completion/_kestrix")));
        ASSERT_TRUE(script.open(QIODevice::ReadOnly)) << shell;
        EXPECT_EQ(QString::fromUtf8(script.readAll()), RunTool({"completion", shell}).out) << shell;
    }
}

// What bash's completion offers for the words typed so far (the last is the
// one being completed).
QStringList BashOffers(const QStringList& words) {
    QString array;
    for (const QString& word : words) array += QStringLiteral(" '%1'").arg(word);
    const QString script = QStringLiteral(
                               "source <(\"$KESTRIX\" completion bash) || exit 3\n"
                               "COMP_WORDS=(%1); COMP_CWORD=%2\n"
                               "_kestrix\n"
                               "printf '%s\\n' \"${COMPREPLY[@]}\"\n")
                               .arg(array)
                               .arg(words.size() - 1);
    QProcess bash;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("KESTRIX"), ToolPath());
    bash.setProcessEnvironment(environment);
    bash.start(QStringLiteral("bash"), {"-c", script});
    bash.waitForFinished(60000);
    EXPECT_EQ(bash.exitCode(), 0) << bash.readAllStandardError().toStdString();
    return QString::fromUtf8(bash.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
}

TEST(CompletionTest, BashOffersCommandsOptionsAndChoices) {
    const struct {
        QStringList words;
        QStringList offers;
    } cases[] = {
        {{"kestrix", "wo"}, {"work"}},
        {{"kestrix", "co"}, {"completion"}},
        {{"kestrix", "help", "st"}, {"status"}},
        {{"kestrix", "work", "db", "--re"}, {"--retry-failed", "--reindex"}},
        {{"kestrix", "search", "db", "--l"}, {"--limit", "--lock-timeout"}},
        {{"kestrix", "status", "db", "-"}, {}},  // checked below: every option of the help
        {{"kestrix", "completion", ""}, {"bash", "zsh"}},
        {{"kestrix", "completion", "z"}, {"zsh"}},
        {{"kestrix", "search", "db", "--limit", ""}, {}},       // a value: nothing to offer
        {{"kestrix", "work", "db", "--", "prog", "--re"}, {}},  // the program's own words
        {{"kestrix", "nosuch", "--"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.words.join(' ').toStdString());
        QStringList offers = BashOffers(c.words);
        if (c.words.last() == QLatin1String("-")) {
            QStringList expected = HelpOptions(QStringLiteral("status"));
            expected << "-h";
            expected.sort();
            offers.sort();
            for (const QString& option : expected) EXPECT_TRUE(offers.contains(option)) << option.toStdString();
            continue;
        }
        QStringList expected = c.offers;
        expected.sort();
        offers.sort();
        EXPECT_EQ(offers, expected);
    }
    // Every command's every long option is offered after "--".
    for (const QString& command : CommandNames()) {
        SCOPED_TRACE(command.toStdString());
        const QStringList offers = BashOffers({"kestrix", command, "--"});
        for (const QString& option : HelpOptions(command)) EXPECT_TRUE(offers.contains(option)) << option.toStdString();
    }
}

TEST(CompletionTest, ZshLoadsTheScriptAndBindsIt) {
    if (QStandardPaths::findExecutable(QStringLiteral("zsh")).isEmpty())
        GTEST_FAIL() << "zsh is missing; scripts/install-deps.sh installs it";
    const ToolResult script = RunTool({"completion", "zsh"});
    ASSERT_EQ(script.exitCode, 0);
    const QString file = QDir::temp().filePath(QStringLiteral("_kestrix-%1").arg(QCoreApplication::applicationPid()));
    QFile out(file);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(script.out.toUtf8());
    out.close();
    const ToolResult syntax = RunProgram(QStringLiteral("zsh"), {"-n", file});
    EXPECT_EQ(syntax.exitCode, 0) << syntax.err.toStdString();
    const ToolResult bound = RunProgram(
        QStringLiteral("zsh"),
        {"-f", "-c", "autoload -Uz compinit && compinit -u -D && source " + file + " && print -r -- $_comps[kestrix]"});
    QFile::remove(file);
    EXPECT_EQ(bound.exitCode, 0) << bound.err.toStdString();
    EXPECT_EQ(bound.out.trimmed(), "_kestrix") << bound.err.toStdString();
    // Every option of every command's help has its entry in the zsh script.
    for (const QString& command : CommandNames())
        for (const QString& option : HelpOptions(command))
            EXPECT_TRUE(script.out.contains("'" + option) || script.out.contains("," + option + "}"))
                << command.toStdString() << " " << option.toStdString();
}

TEST(CompletionTest, AnUnknownShellIsWrongUsage) {
    const ToolResult run = RunTool({"completion", "fish"});
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_TRUE(run.err.contains("completion knows the shells bash and zsh, not \"fish\".")) << run.err.toStdString();
    EXPECT_EQ(run.out, QString());
}

}  // namespace
