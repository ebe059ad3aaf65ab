// "kestrix work" on a disk that fills up: at every level of free space the
// service ends with a clear error or finishes, records nothing it did not
// commit, and leaves no ".pat" file that no entry owns. The disk is a small
// tmpfs mounted in a mount namespace of the test's own (root only).
#include "tool_process.h"

#include <QDirIterator>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

#include <gtest/gtest.h>
#include <unistd.h>

namespace {

using namespace kestrix_tool_test;

// The .pat files under the project's phonetic data directory, as stored.
QStringList PatFiles(const QString& projectDir) {
    QStringList files;
    const QDir phonetic(projectDir + QStringLiteral("/PhoneticData"));
    QDirIterator it(phonetic.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) files << phonetic.relativeFilePath(it.next());
    files.sort();
    return files;
}

// The files that the completed entries own, sorted.
QStringList OwnedFiles(const std::string& db) {
    const QString owned = QString::fromStdString(
        kestrix_test::RawQuery(db,
                               "SELECT group_concat(patfile, '|') FROM (SELECT patfile FROM mobindexer "
                               "WHERE statusid = 4 ORDER BY patfile)"));
    QStringList files = owned == QLatin1String("NULL") ? QStringList() : owned.split(QLatin1Char('|'));
    files.sort();
    return files;
}

TEST(FullDiskTest, AServiceOnAFillingDiskLeavesNoOrphanFileAndNoUncommittedOutcome) {
    if (::geteuid() != 0 || QStandardPaths::findExecutable(QStringLiteral("unshare")).isEmpty())
        GTEST_SKIP() << "needs root and unshare for a tmpfs of its own";
    ToolProject seed;
    ASSERT_EQ(RunTool({"index", seed.db(), seed.writeBin("reel.json", MasterClipBin("reel.bin", "M", 4))}).exitCode, 0);

    // Free space left on the 4 MiB disk when the service starts, in KiB.
    for (const int freeKiB : {8, 16, 24, 32, 48, 64, 96, 128, 160, 200, 260, 330}) {
        SCOPED_TRACE(freeKiB);
        kestrix_test::TempProject run;
        const QString mount = run.dir() + QStringLiteral("/disk");
        const QString kept = run.dir() + QStringLiteral("/kept");
        ASSERT_TRUE(QDir().mkpath(mount));
        ASSERT_TRUE(QDir().mkpath(kept));
        // Everything happens inside the namespace; what the disk held is
        // copied out before the namespace, and with it the mount, goes.
        const QString script = QStringLiteral(
            "set -u; mount -t tmpfs -o size=4m tmpfs \"$1\" || exit 90; cp \"$2\" \"$1/project.db\" || exit 91; "
            "used=$(du -sk \"$1\" | cut -f1); "
            "dd if=/dev/zero of=\"$1/filler\" bs=1k count=$((4096 - used - $3)) 2>/dev/null; "
            "\"$4\" work \"$1/project.db\" --indexer h/w >\"$5/out\" 2>\"$5/err\"; echo $? >\"$5/rc\"; "
            "rm -f \"$1/filler\"; cp -a \"$1/.\" \"$5/\"");
        QProcess process;
        process.start(QStringLiteral("unshare"), {"-m", "--propagation", "private", "sh", "-c", script, "sh", mount,
                                                  seed.db(), QString::number(freeKiB), ToolPath(), kept});
        ASSERT_TRUE(process.waitForFinished(120000));
        ASSERT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();

        QFile rcFile(kept + QStringLiteral("/rc")), errFile(kept + QStringLiteral("/err"));
        ASSERT_TRUE(rcFile.open(QIODevice::ReadOnly) && errFile.open(QIODevice::ReadOnly));
        const int rc = rcFile.readAll().trimmed().toInt();
        const QString err = QString::fromUtf8(errFile.readAll());
        // The storage's refusal has its own exit code.
        EXPECT_TRUE(rc == 0 || rc == 1 || rc == 5) << rc << " " << err.toStdString();
        for (const char* internal : {"No transaction started", "no error was recorded"})
            EXPECT_FALSE(err.contains(QLatin1String(internal))) << err.toStdString();
        if (rc != 0) {
            EXPECT_TRUE(err.startsWith(QLatin1String("kestrix: "))) << err.toStdString();
        }

        // Every file belongs to a completed entry, and every completed entry
        // has its file: nothing was recorded that did not reach the disk.
        const std::string db = (kept + QStringLiteral("/project.db")).toStdString();
        EXPECT_EQ(PatFiles(kept).join(QLatin1Char(',')).toStdString(),
                  OwnedFiles(db).join(QLatin1Char(',')).toStdString())
            << err.toStdString();
        // With room again, the project finishes, and still nothing is left over.
        EXPECT_EQ(RunTool({"cleanup", kept + "/project.db", "--indexer", "h/w"}).exitCode, 0);
        const ToolResult rest = RunTool({"work", kept + "/project.db", "--indexer", "h/w"});
        EXPECT_EQ(rest.exitCode, 0) << rest.err.toStdString();
        EXPECT_EQ(kestrix_test::RawQuery(db, "SELECT count(*) FROM mobindexer WHERE statusid = 4"), "4");
        EXPECT_EQ(PatFiles(kept).join(QLatin1Char(',')).toStdString(),
                  OwnedFiles(db).join(QLatin1Char(',')).toStdString());
    }
}

}  // namespace
