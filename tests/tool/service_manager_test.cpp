// The journal's priority prefixes on stderr: there when stderr is the stream
// that JOURNAL_STREAM names, and nowhere else, as a terminal, a file or a pipe
// would show them as they are.
#include "tool_process.h"

#include <QProcessEnvironment>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

using namespace kestrix_tool_test;

// Runs the tool with stderr in a file and JOURNAL_STREAM naming that file
// (or, with another inode, a stream it is not); returns what stderr got.
QByteArray StderrAsJournal(const ToolProject& project, const QStringList& args, bool sameStream, int& exitCode) {
    const QString errFile = project.dir() + "/stderr";
    QFile(errFile).open(QIODevice::WriteOnly);  // to stat it first
    struct stat status {};
    EXPECT_EQ(::stat(QFile::encodeName(errFile).constData(), &status), 0);
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("JOURNAL_STREAM", QStringLiteral("%1:%2").arg(status.st_dev).arg(status.st_ino + (sameStream ? 0 : 1)));
    process.setProcessEnvironment(environment);
    process.setStandardErrorFile(errFile, QIODevice::Append);
    StartTool(process, args);
    exitCode = FinishTool(process).exitCode;
    QFile err(errFile);
    EXPECT_TRUE(err.open(QIODevice::ReadOnly));
    return err.readAll();
}

TEST(JournalTest, StderrLinesCarryTheirPriorityOnlyInTheJournal) {
    ToolProject project;
    const QString bin = project.writeBin("a.json", MasterClipBin("a.bin", "M", 1));
    const QString empty = project.dir() + "/empty";
    ASSERT_TRUE(QDir().mkpath(empty));
    const struct {
        const char* what;
        QStringList args;
        int exitCode;
        const char* line;  // one line stderr must hold, without its prefix
        const char* prefix;
    } cases[] = {
        {"an error", {"status", project.db() + ".missing"}, 3, "kestrix: ", "<3>"},
        {"a warning", {"index", project.db(), empty, "--quiet"}, 0, "kestrix: warning: ", "<4>"},
        {"a step of --verbose", {"index", project.db(), bin, "--verbose", "--quiet"}, 0, "kestrix: ", "<6>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const bool journal : {true, false}) {
            int exitCode = -1;
            const QByteArray err = StderrAsJournal(project, c.args, journal, exitCode);
            EXPECT_EQ(exitCode, c.exitCode) << err.toStdString();
            ASSERT_FALSE(err.isEmpty());
            for (const QByteArray& line : err.trimmed().split('\n')) {
                if (journal) {
                    EXPECT_TRUE(line.startsWith(QByteArray(c.prefix) + c.line)) << line.toStdString();
                } else {
                    EXPECT_TRUE(line.startsWith(c.line)) << line.toStdString();
                }
            }
        }
    }
}

}  // namespace
