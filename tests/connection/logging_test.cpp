// The library's warnings and critical messages go through the logging
// category "kestrix", so that a host filters them with QT_LOGGING_RULES. The
// child below provokes one of each: a commit whose queued ".pat" removal
// fails, a close with a transaction still open, and a SQL function refusing
// its argument. Each runs as its own process, since Qt reads the rules from
// the environment once.
#include "support/child.h"
#include "support/fixtures.h"

#include <kestrix/kestrix.h>

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <gtest/gtest.h>

using kestrix_test::Query;
using kestrix_test::TempProject;

namespace {

const char* const kCommitWarning = "CKestrix::Commit - RemoveStalePatFiles failed!";
const char* const kCloseWarning = "has a pending transaction that should have been committed or rolled back.";
const char* const kFunctionCritical = "remove_patfile() will only remove .pat files.";

// Runs the child with QT_LOGGING_RULES set to rules (none when null) and
// returns what it wrote to stderr.
QString ChildStderr(const char* rules) {
    TempProject project;
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("QT_LOGGING_RULES"));
    environment.remove(QStringLiteral("QT_MESSAGE_PATTERN"));
    if (rules) environment.insert(QStringLiteral("QT_LOGGING_RULES"), QString::fromLatin1(rules));
    child.setProcessEnvironment(environment);
    child.start(
        QCoreApplication::applicationFilePath(),
        {QStringLiteral("--child"), QStringLiteral("LogEveryKindOfMessage"), QString::fromStdString(project.path())});
    EXPECT_TRUE(child.waitForFinished(60000));
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(child.exitCode(), 0) << child.readAllStandardError().toStdString();
    return QString::fromUtf8(child.readAllStandardError());
}

}  // namespace

KESTRIX_CHILD(LogEveryKindOfMessage) {
    CKestrix db(args.at(0).toStdString(), CKestrix::DefaultFileSystem);
    if (!db.InitializeSchema()) return 1;
    // A queued path that is no ".pat" file cannot be removed; inside the
    // transaction the removal waits for the commit, which then warns.
    if (!db.BeginTransaction()) return 1;
    if (Query(db, QStringLiteral("INSERT INTO patcleanup(pat) VALUES('notes.txt')")) != "") return 1;
    db.RemoveStalePatFiles();
    if (!db.Commit()) return 1;
    if (Query(db, QStringLiteral("SELECT remove_patfile('notes.txt')")).rfind("ERROR", 0) != 0) return 1;
    if (!db.BeginTransaction()) return 1;
    db.CloseDatabase();
    return 0;
}

TEST(Logging, HostsFilterTheLibrarysMessagesByItsCategory) {
    const struct {
        const char* rules;
        bool warnings;
        bool critical;
    } cases[] = {
        {nullptr, true, true},
        {"kestrix.warning=false", false, true},
        {"kestrix.critical=false", true, false},
        {"kestrix=false", false, false},
        // Rules for Qt's default category leave the library's alone.
        {"default.warning=false\ndefault.critical=false", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rules ? c.rules : "no rules");
        const QString output = ChildStderr(c.rules);
        EXPECT_EQ(output.contains(QLatin1String(kCommitWarning)), c.warnings) << output.toStdString();
        EXPECT_EQ(output.contains(QLatin1String(kCloseWarning)), c.warnings) << output.toStdString();
        EXPECT_EQ(output.contains(QLatin1String(kFunctionCritical)), c.critical) << output.toStdString();
    }
}
