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
    // With the multiline option, ^ matches at each line start, so an option counts only when
    // indented by exactly two spaces. An optional short form is skipped and the long name alone is
    // captured: "  -h, --help" gives "--help". The name ends at the first character outside a-z
    // and the minus sign, so a value's placeholder is left out.
    static const QRegularExpression option(QStringLiteral("^  (?:-\\w, )?(--[a-z-]+)"),
                                           QRegularExpression::MultilineOption);
    QStringList options;
    for (auto it = option.globalMatch(RunTool({command, "--help"}).out); it.hasNext();)
        options << it.next().captured(1);
    return options;
}

// Both output channels are collected by QProcess while it waits, so a program that writes much to
// either does not block. The wait is bounded at 60 seconds.
ToolResult RunProgram(const QString& program, const QStringList& args) {
    QProcess process;
    process.start(program, args);
    process.waitForFinished(60000);
    // After a crash the exit code means nothing, so -1 stands for it and fails the callers'
    // comparison with 0.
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
        // An empty list would let the option loop below pass without checking anything.
        EXPECT_FALSE(options.isEmpty());
        const qsizetype section = page.indexOf(".SS \"kestrix " + command);
        // The search starts one past the heading, or it would find the same one again. The last
        // command has no next heading; the length of -1 then takes the rest of the page.
        const qsizetype next = page.indexOf(".SS", section + 1);
        const QString part = page.mid(section, next < 0 ? -1 : next - section);
        // An option stands either first in its entry, right after .B, or behind a short form and a
        // comma.
        for (const QString& option : options)
            EXPECT_TRUE(part.contains(".B " + option) || part.contains(", " + option)) << option.toStdString();
    }
    // troff reads it without a warning, and the text shows the required mark.
    const QString file =
        QDir::temp().filePath(QStringLiteral("kestrix-man-%1.1").arg(QCoreApplication::applicationPid()));
    QFile out(file);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    // The raw output is written, not the unescaped text in page, because troff needs the escapes.
    out.write(man.out.toUtf8());
    // Closing flushes the buffer, so groff reads the whole page.
    out.close();
    // Warnings go to stderr and need not change the exit code, so both are checked below.
    const ToolResult rendered = RunProgram(QStringLiteral("groff"), {"-man", "-Tutf8", "-ww", file});
    QFile::remove(file);
    EXPECT_EQ(rendered.exitCode, 0);
    EXPECT_EQ(rendered.err, QString()) << rendered.err.toStdString();
    // groff breaks and indents lines to fit its width; simplified() folds that white space into
    // single spaces, so the phrase matches wherever it wraps.
    EXPECT_TRUE(rendered.out.simplified().contains("Required. Work as the indexer")) << rendered.out.toStdString();
}

// The lines of the no-fill blocks (.nf to .fi) of a page's section, as text.
QStringList ExampleBlocks(const QString& page, const QString& section) {
    // The newlines on both sides make the name match a whole heading line, so a longer heading
    // that begins with the same word is not taken.
    const qsizetype start = page.indexOf(QStringLiteral("\n.SH ") + section + QLatin1Char('\n'));
    const qsizetype end = page.indexOf(QStringLiteral("\n.SH "), start + 1);
    // An unknown section gives an empty part and so no blocks, which the callers catch by checking
    // the number of blocks.
    const QString part = start < 0 ? QString() : page.mid(start, end < 0 ? -1 : end - start);
    QStringList blocks;
    // The lazy group stops at the first .fi; a greedy one would join all blocks of the section
    // into one. The dot must match newlines because a block spans several lines.
    static const QRegularExpression block(QStringLiteral("\n\\.nf\n(.*?)\n\\.fi\n"),
                                          QRegularExpression::DotMatchesEverythingOption);
    for (auto it = block.globalMatch(part); it.hasNext();)
        blocks << it.next()
                      .captured(1)
                      .replace(QStringLiteral("\\-"), QStringLiteral("-"))
                      .replace(QStringLiteral("\\(aq"), QStringLiteral("'"));
    return blocks;
}

QString ReadText(const QString& path) {
    QFile file(path);
    // A file that does not open is recorded as a failure, but the function still returns, with
    // empty text.
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
    return QString::fromUtf8(file.readAll());
}

// groff's warnings about a page, empty when there are none.
QString RoffWarnings(const QString& page, const QString& name) {
    const QString file =
        QDir::temp().filePath(QStringLiteral("%1-%2").arg(name).arg(QCoreApplication::applicationPid()));
    QFile out(file);
    EXPECT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(page.toUtf8());
    out.close();
    // With -z groff formats the page but prints no text, leaving just its messages.
    const ToolResult rendered = RunProgram(QStringLiteral("groff"), {"-man", "-Tutf8", "-ww", "-z", file});
    QFile::remove(file);
    // The prefix keeps the result from being empty when groff fails without a message, so a
    // comparison with the empty string cannot pass then.
    return rendered.exitCode == 0 ? rendered.err : QStringLiteral("groff failed: ") + rendered.err;
}

// The page is dated, names the files a project consists of, and its examples
// run commands and options that the tool has.
TEST(ManualPageTest, ItsExamplesAndFilesAreTheToolsOwn) {
    const QString page = RunTool({"man"}).out;
    // Without the multiline option ^ matches only at the very start, so .TH has to be the page's
    // first line. The date and version are checked for their form, not their value.
    EXPECT_TRUE(
        QRegularExpression(QStringLiteral("^\\.TH KESTRIX 1 \"\\d{4}-\\d{2}-\\d{2}\" \"kestrix \\d+\\.\\d+\\.\\d+\" "))
            .match(page)
            .hasMatch())
        << page.left(80).toStdString();
    for (const char* file : {".I project.db\n", ".I project.db.dbsync\n", ".I PhoneticData/\n"})
        EXPECT_TRUE(page.contains(QLatin1String(file))) << file;
    // This page is the raw troff source, so the minus sign is matched with its escape.
    EXPECT_TRUE(page.contains(".BR kestrix\\-bin (5)"));
    const QStringList blocks = ExampleBlocks(page, QStringLiteral("EXAMPLES"));
    ASSERT_GE(blocks.size(), 3);
    int commands = 0;
    for (const QString& block : blocks)
        for (const QString& line : block.split('\n')) {
            SCOPED_TRACE(line.toStdString());
            // The words of the kestrix command, after a pipe when there is one.
            QStringList words = line.mid(line.lastIndexOf('|') + 1).split(' ', Qt::SkipEmptyParts);
            // Every line in a block has to be a command, so a blank line fails here, before at(0)
            // and at(1) are read. In a line without a pipe lastIndexOf gives -1, and adding 1
            // makes mid take the line from its start.
            ASSERT_GE(words.size(), 2);
            ASSERT_EQ(words.at(0), "kestrix");
            const QString command = words.at(1);
            ASSERT_TRUE(CommandNames().contains(command));
            const QStringList options = HelpOptions(command);
            for (const QString& word : words.mid(2)) {
                if (word == QLatin1String("--")) break;  // the program's own words
                // An option's value is a word of its own without leading dashes, so it is passed
                // over: in "--max 5" only "--max" is looked up.
                if (word.startsWith(QLatin1String("--"))) {
                    EXPECT_TRUE(options.contains(word)) << word.toStdString();
                }
            }
            ++commands;
        }
    EXPECT_GE(commands, 8);
}

// kestrix-bin(5), the page of the bin-description format: troff reads it
// without a warning, its examples are bin descriptions that the reader takes,
// and every field they use has its entry.
TEST(ManualPageTest, TheBinDescriptionPageShowsWhatTheReaderTakes) {
    const QString page = ReadText(QStringLiteral(KESTRIX_BIN_PAGE));
    EXPECT_TRUE(page.contains(QStringLiteral(".TH KESTRIX-BIN 5 \"")));
    EXPECT_FALSE(page.contains('@')) << "a placeholder was left unconfigured";
    EXPECT_EQ(RoffWarnings(page, QStringLiteral("kestrix-bin.5")), QString());
    const QStringList blocks = ExampleBlocks(page, QStringLiteral("EXAMPLES"));
    ASSERT_EQ(blocks.size(), 2);
    // A set, so a field that both examples use counts once.
    QSet<QString> used;
    for (const QString& json : blocks) {
        SCOPED_TRACE(json.toStdString());
        EXPECT_NO_THROW(kestrix_cli::ParseBinDescription(json.toUtf8()));
        // A key is a quoted word with the colon directly behind it, at any depth of nesting;
        // quoted values are not followed by a colon and stay out.
        static const QRegularExpression key(QStringLiteral("\"(\\w+)\":"));
        for (auto it = key.globalMatch(json); it.hasNext();) used.insert(it.next().captured(1));
    }
    // The column names of the example are values, not fields.
    for (const char* column : {"Tape", "Duration", "Scene", "Take"}) used.remove(QLatin1String(column));
    // The exact number shows when the examples gain or lose a field, and keeps the loop below from
    // running over nothing.
    EXPECT_EQ(used.size(), 11);
    // A field has its entry either alone on a .B line or, where several share one, on a .BR line
    // followed by a comma.
    for (const QString& field : used)
        EXPECT_TRUE(page.contains(".B " + field + '\n') || page.contains(".BR " + field + " ,\n"))
            << field.toStdString();
}

TEST(ManualPageTest, TheBuiltCopyIsWhatTheToolPrints) {
    // The built page and scripts are looked up beside the tool's binary, in man/ and completion/.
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
    // The quotes keep an empty last word as an element of the array: completing after "completion
    // " gives 'kestrix' 'completion' ''. The words themselves must not hold a single quote.
    for (const QString& word : words) array += QStringLiteral(" '%1'").arg(word);
    // The script sets by hand what bash sets before it calls a completion function. COMP_CWORD
    // counts from 0, so three words give 2, the last one. The offers come back in COMPREPLY and
    // are printed one per line.
    const QString script = QStringLiteral(
                               "source <(\"$KESTRIX\" completion bash) || exit 3\n"
                               "COMP_WORDS=(%1); COMP_CWORD=%2\n"
                               "_kestrix\n"
                               "printf '%s\\n' \"${COMPREPLY[@]}\"\n")
                               .arg(array)
                               .arg(words.size() - 1);
    QProcess bash;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The path travels in the environment and is expanded inside quotes, so it needs no escaping
    // in the script.
    environment.insert(QStringLiteral("KESTRIX"), ToolPath());
    bash.setProcessEnvironment(environment);
    bash.start(QStringLiteral("bash"), {"-c", script});
    bash.waitForFinished(60000);
    EXPECT_EQ(bash.exitCode(), 0) << bash.readAllStandardError().toStdString();
    // With no offers printf still prints one newline; skipping empty parts turns that into an
    // empty list.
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
            // HelpOptions returns long names only, so the short form of help is added by hand.
            expected << "-h";
            expected.sort();
            offers.sort();
            for (const QString& option : expected) EXPECT_TRUE(offers.contains(option)) << option.toStdString();
            continue;
        }
        QStringList expected = c.offers;
        // Both lists are sorted, so the order of the offers does not matter, but a missing, extra
        // or repeated one fails.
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
    // A missing zsh fails the test instead of skipping it, and returns before anything is run.
    if (QStandardPaths::findExecutable(QStringLiteral("zsh")).isEmpty())
        GTEST_FAIL() << "zsh is missing; scripts/install-deps.sh installs it";
    const ToolResult script = RunTool({"completion", "zsh"});
    ASSERT_EQ(script.exitCode, 0);
    const QString file = QDir::temp().filePath(QStringLiteral("_kestrix-%1").arg(QCoreApplication::applicationPid()));
    QFile out(file);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(script.out.toUtf8());
    out.close();
    // With -n zsh parses the script without executing it, so this finds syntax errors only.
    const ToolResult syntax = RunProgram(QStringLiteral("zsh"), {"-n", file});
    EXPECT_EQ(syntax.exitCode, 0) << syntax.err.toStdString();
    // -f leaves out the user's startup files. compinit has to run before the script is sourced,
    // since it sets up the table _comps in which the binding is looked up; -u keeps it from asking
    // about directories and -D from writing a dump file.
    const ToolResult bound = RunProgram(
        QStringLiteral("zsh"),
        {"-f", "-c", "autoload -Uz compinit && compinit -u -D && source " + file + " && print -r -- $_comps[kestrix]"});
    // Both zsh runs read the file, so it goes only after the second.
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
    // Standard output is what a shell sources, as BashOffers does, so the message must appear on
    // stderr alone.
    EXPECT_EQ(run.out, QString());
}

}  // namespace
