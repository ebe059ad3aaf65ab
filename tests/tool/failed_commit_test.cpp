// "kestrix work" whose commit of a clip's outcome fails, as on a machine cut
// off from the share in the middle of a clip: the service says so with the
// library's reason and stops, prints no "completed", and leaves no ".pat"
// file behind; its claim, still running, is given up by the stale-claim
// rule, and another service does the clip once. The storage fails for real
// in the service's process: the tests' fault layer is loaded into it, and
// the program it runs arms the layer when it has written its file.
#include "support/child.h"
#include "tool_process.h"

#include <QDir>
#include <QFile>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

namespace {

using namespace kestrix_tool_test;

// write_pat_and_cut PAT FLAG: writes the .pat file, then makes the flag
// that fails the service's storage from then on.
KESTRIX_CHILD(write_pat_and_cut) {
    QFile pat(args.value(0));
    if (!pat.open(QIODevice::WriteOnly) || pat.write("pat\n") != 4) return 100;
    pat.close();
    QFile flag(args.value(1));
    return flag.open(QIODevice::WriteOnly) ? 0 : 101;
}

QStringList PatFiles(const QString& projectDir) {
    return QDir(projectDir + QStringLiteral("/PhoneticData")).entryList(QDir::Files | QDir::Hidden, QDir::Name);
}

QStringList OwnedFiles(const ToolProject& project) {
    const QString owned = QString::fromStdString(project.raw(
        "SELECT group_concat(patfile, ' ') FROM (SELECT patfile FROM mobindexer WHERE statusid = 4 ORDER BY patfile)"));
    return owned == QLatin1String("NULL") ? QStringList() : owned.split(QLatin1Char(' '));
}

ToolResult RunOnFailingStorage(const QStringList& args, const QString& kind, const QString& flag) {
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(KESTRIX_FAULT_PRELOAD));
    environment.insert(QStringLiteral("KESTRIX_FAULT_KIND"), kind);
    environment.insert(QStringLiteral("KESTRIX_FAULT_WHEN"), flag);
    // A sanitized tool wants its runtime first among the loaded libraries.
    const QString asan = environment.value(QStringLiteral("ASAN_OPTIONS"));
    environment.insert(QStringLiteral("ASAN_OPTIONS"),
                       (asan.isEmpty() ? QString() : asan + QLatin1Char(':')) +
                           QStringLiteral("verify_asan_link_order=0"));
    process.setProcessEnvironment(environment);
    StartTool(process, args);
    return FinishTool(process);
}

TEST(FailedCommitTest, AServiceWhoseOutcomeCannotBeCommittedReportsItAndLeavesNothingBehind) {
    // Which commit of the outcome fails: the one that also claims the next
    // clip, the one that finds no clip left, the last one after --max.
    const struct {
        const char* name;
        int clips;
        QStringList options;
    } cases[] = {
        {"with the next claim", 3, {}},
        {"with no clip left", 1, {}},
        {"after --max", 3, {QStringLiteral("--max"), QStringLiteral("1")}},
    };
    for (const auto& c : cases) {
        for (const QString& kind : {QStringLiteral("sync"), QStringLiteral("write")}) {
            SCOPED_TRACE(std::string(c.name) + ", failing " + kind.toStdString());
            ToolProject project;
            const kestrix_cli::BinDescription bin = MasterClipBin(QStringLiteral("reel"), QStringLiteral("M"), c.clips);
            ASSERT_EQ(RunTool({"index", project.db(), project.writeBin("reel.json", bin)}).exitCode, 0);
            const QString flag = project.dir() + QStringLiteral("/cut");

            const ToolResult cut = RunOnFailingStorage(
                QStringList{"work", project.db(), "--indexer", "cut-off/phonetic", "--batch", "1"} + c.options + QStringList{"--"} +
                    ChildProgram(QStringLiteral("write_pat_and_cut"), {"{pat}", flag}),
                kind, flag);
            ASSERT_TRUE(QFile::exists(flag)) << "the program never ran: " << cut.err.toStdString();
            EXPECT_EQ(cut.exitCode, 5) << cut.err.toStdString();  // the storage refused
            EXPECT_FALSE(cut.out.contains(QLatin1String("completed  "))) << cut.out.toStdString();
            EXPECT_TRUE(cut.err.startsWith(QLatin1String("kestrix: "))) << cut.err.toStdString();
            EXPECT_TRUE(cut.err.contains(QLatin1String("disk I/O error"))) << cut.err.toStdString();
            // The clip whose outcome was lost is named, whichever commit failed.
            EXPECT_TRUE(cut.err.contains(QStringLiteral("\"%1\"").arg(TestId(QStringLiteral("M0")))))
                << cut.err.toStdString();
            EXPECT_EQ(PatFiles(project.dir()), QStringList()) << "the uncommitted outcome's file was left";

            // The database holds the claim as it was committed: running,
            // naming the file its program was to write.
            EXPECT_EQ(project.raw("PRAGMA integrity_check"), "ok");
            EXPECT_EQ(project.raw("SELECT count(*) FROM mobindexer"), "1");
            EXPECT_EQ(project.raw("SELECT statusid FROM mobindexer"), "2");
            EXPECT_TRUE(QString::fromStdString(project.raw("SELECT patfile FROM mobindexer")).endsWith(".pat"));

            // Once the claim is past the stale-claim time, anyone's clean-up
            // gives it up, and another service does the clip, once.
            project.raw(
                "UPDATE mobindexer SET starttime = strftime('%Y-%m-%d %H:%M:%f', 'now', '-901 seconds')");
            const ToolResult cleanup = RunTool({"cleanup", project.db()});
            EXPECT_EQ(cleanup.exitCode, 0) << cleanup.err.toStdString();
            EXPECT_TRUE(cleanup.out.contains(QLatin1String("1 mob log entry"))) << cleanup.out.toStdString();
            const ToolResult other = RunTool({"work", project.db(), "--indexer", "other/phonetic"});
            EXPECT_EQ(other.exitCode, 0) << other.err.toStdString();
            EXPECT_EQ(other.out.count(QLatin1String("completed  ")), c.clips) << other.out.toStdString();
            EXPECT_EQ(project.raw("SELECT count(*) FROM mobindexer"), std::to_string(c.clips));
            EXPECT_EQ(project.raw("SELECT count(*) FROM mobindexer WHERE statusid = 4 AND indexerid = "
                                  "(SELECT id FROM indexer WHERE name = 'phonetic' AND hostid = "
                                  "(SELECT id FROM host WHERE name = 'other'))"),
                      std::to_string(c.clips));
            EXPECT_EQ(PatFiles(project.dir()), OwnedFiles(project));
        }
    }
}

}  // namespace
