// "kestrix init", "cleanup", "optimize" and "refs".
#include "indexing/indexing_fixture.h"
#include "tool_process.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QStandardPaths>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>

#include <csignal>
#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>

namespace {

using namespace kestrix_tool_test;

TEST(InitCommandTest, CreatesOnceAndThenReportsTheCurrentVersion) {
    kestrix_test::TempProject dir;
    const QString db = QString::fromStdString(dir.path());
    const ToolResult created = RunTool({"init", db, "--language", "fr"});
    EXPECT_EQ(created.exitCode, 0) << created.err.toStdString();
    EXPECT_EQ(created.out, QStringLiteral("Created schema version 3 in %1.\n").arg(db));
    // The comparison covers the whole result, so it also shows that the language is the only
    // preference stored.
    EXPECT_EQ(kestrix_test::RawQuery(dir.path(), "SELECT value FROM preference"), "fr");

    // A second init is a success, not an error, so the command can be repeated. It passes no
    // language and only reports the version it finds.
    const ToolResult again = RunTool({"init", db});
    EXPECT_EQ(again.exitCode, 0);
    EXPECT_EQ(again.out, QStringLiteral("%1 already holds schema version 3.\n").arg(db));
}

// A file at the current version whose schema lost objects or cannot be read
// is reported damaged, not "already holds schema version 3".
TEST(InitCommandTest, ReportsADamagedSchema) {
    // The messages for the first two cases name the lost objects. SQLite drops a table's triggers
    // along with it, so the single DROP TABLE must be reported as two missing objects. For the
    // zeroed page only the start of the message is checked.
    const struct {
        const char* name;
        const char* sql;  // null: the last page of the schema is zeroed
        const char* message;
    } cases[] = {
        {"an index dropped", "DROP INDEX bin_name_idx", "is damaged: it lacks index bin_name_idx."},
        {"a table and its trigger dropped", "DROP TABLE patcleanup",
         "is damaged: it lacks table patcleanup, trigger remove_patfile_ondelete_patcleanup."},
        {"a page of the schema zeroed", nullptr, "is damaged: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case damages its own new project, since the damage stays in the file and would
        // otherwise add to the next case's list.
        ToolProject project;
        if (c.sql)
            ASSERT_EQ(project.raw(c.sql), "");
        else
            ASSERT_TRUE(kestrix_test::ZeroLastLeafPage(project.path(), "sqlite_master"));
        const ToolResult init = RunTool({"init", project.db()});
        EXPECT_EQ(init.exitCode, 6) << init.out.toStdString();
        EXPECT_FALSE(init.out.contains(QLatin1String("already holds"))) << init.out.toStdString();
        EXPECT_TRUE(init.err.contains(QStringLiteral("The schema of \"%1\" ").arg(project.db()) + c.message))
            << init.err.toStdString();
    }
}

TEST(InitCommandTest, RefusesFilesThatAreNoSearchDatabase) {
    kestrix_test::TempProject dir;
    const QString garbage = dir.writeFile("garbage.db", QByteArray(4096, 'x'));
    const ToolResult init = RunTool({"init", garbage});
    EXPECT_EQ(init.exitCode, 3);
    EXPECT_TRUE(init.err.contains("file is not a database")) << init.err.toStdString();
    // Reading the file back in full shows that init refused it without writing a header or a
    // schema over the foreign content.
    QFile file(garbage);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), QByteArray(4096, 'x'));

    // SQLite accepts a file of zero length as an empty database, so the "not a database" error
    // cannot catch this one. The tool has to notice the absent schema itself, and it answers with
    // the same exit code 3 and a hint to run init.
    const QString empty = dir.writeFile("empty.db", QByteArray());
    const ToolResult status = RunTool({"status", empty});
    EXPECT_EQ(status.exitCode, 3);
    EXPECT_TRUE(status.err.contains("holds no search database yet; create it with \"kestrix init"))
        << status.err.toStdString();
}

// Every test starts with three master clips, two of them indexed by h/w and one still waiting.
// GoogleTest builds a new fixture object for each test, so none sees another's queue or log. The
// tests that need all three clips done run work once more.
class CleanupCommandTest : public ::testing::Test {
protected:
    void SetUp() override {
        const QString file = project.writeBin("a.json", MasterClipBin("a.bin", "M", 3));
        ASSERT_EQ(RunTool({"index", project.db(), file}).exitCode, 0);
        ASSERT_EQ(RunTool({"work", project.db(), "--indexer", "h/w", "--max", "2"}).exitCode, 0);
    }
    ToolProject project;
};

TEST_F(CleanupCommandTest, RemovesAbortedEntriesAndQueuedPatFiles) {
    // Re-indexing a completed clip queues its file; a program that cannot
    // start leaves the clip aborted.
    ASSERT_EQ(RunTool({"work", project.db(), "--indexer", "h/w"}).exitCode, 0);
    // The file name of the earliest entry is noted before the reindex, which begins with that
    // clip; the check of the queue below confirms it.
    const std::string oldPat = project.raw("SELECT patfile FROM mobindexer ORDER BY starttime LIMIT 1");
    // Everything after "--" is the program to run for a clip. Its failed start ends the run with
    // exit code 6 at the first clip, so exactly one file is queued and one entry aborted, the
    // numbers the clean-up reports below.
    ASSERT_EQ(RunTool({"work", project.db(), "--indexer", "h/w", "--reindex", "--", project.dir() + "/none"}).exitCode,
              6);
    ASSERT_EQ(project.raw("SELECT pat FROM patcleanup"), oldPat);

    const ToolResult run = RunTool({"cleanup", project.db()});
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_EQ(run.out.toStdString(),
              "Removed 0 bin log entries, 1 mob log entry and 1 queued .pat file.\n  removed " + oldPat + "\n");
    // Queued paths are relative to the PhoneticData directory, so the name from the database is
    // appended to it here.
    EXPECT_FALSE(QFile::exists(project.dir() + "/PhoneticData/" + QString::fromStdString(oldPat)));
    EXPECT_EQ(project.raw("SELECT count(*) FROM patcleanup"), "0");
    // Removing the aborted entry leaves its clip without any entry, while the two other clips keep
    // theirs. That makes it count as not yet indexed again.
    EXPECT_EQ(project.raw("SELECT count(*) FROM mob WHERE mobindexerid IS NULL"), "1");
}

// Each queued path goes on its own, so that one that never can (a path
// leading outside the phonetic data directory, a directory) neither keeps the
// rest on disk nor is reported removed; it is named with its row until
// --drop-unremovable takes it off the queue.
TEST_F(CleanupCommandTest, ReportsWhatWasReallyRemovedAndNamesWhatNeverCanBe) {
    ASSERT_EQ(RunTool({"work", project.db(), "--indexer", "h/w"}).exitCode, 0);
    const std::string oldPat = project.raw("SELECT patfile FROM mobindexer ORDER BY starttime LIMIT 1");
    // This reindex succeeds, unlike the one in the test above, so it queues the old file but
    // leaves no aborted entry. The clean-up therefore reports 0 mob log entries.
    ASSERT_EQ(RunTool({"work", project.db(), "--indexer", "h/w", "--reindex", "--max", "1"}).exitCode, 0);
    ASSERT_EQ(project.raw("SELECT pat FROM patcleanup"), oldPat);
    // Seen from PhoneticData, "../victim/keep.pat" leads to this file, which really exists. A
    // clean-up that followed the path would delete it, and the check near the end would notice.
    const QString victim = project.writeFile("victim/keep.pat");
    ASSERT_TRUE(QDir().mkpath(project.dir() + "/PhoneticData/dir.pat"));
    // The queue now holds four rows: the replaced file, which can be removed, gone.pat, which was
    // never created, and the two that have to stay.
    ASSERT_EQ(project.raw("INSERT INTO patcleanup(pat) VALUES ('../victim/keep.pat'), ('gone.pat'), ('dir.pat')"), "");
    const std::string outsideRow = project.raw("SELECT id FROM patcleanup WHERE pat = '../victim/keep.pat'");
    const std::string dirRow = project.raw("SELECT id FROM patcleanup WHERE pat = 'dir.pat'");

    // The first run clears the two rows that can go, the second finds only the other two. Both
    // exit with 1 and name them again, so a row that cannot be removed is not forgotten after one
    // report.
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE(run);
        const ToolResult cleanup = RunTool({"cleanup", project.db()});
        EXPECT_EQ(cleanup.exitCode, 1) << cleanup.err.toStdString();
        // A file that is already gone counts among the 2, since its row leaves the queue as well,
        // but its own line tells it apart from a file really deleted.
        if (run == 1)
            EXPECT_EQ(cleanup.out.toStdString(),
                      "Removed 0 bin log entries, 0 mob log entries and 2 queued .pat files.\n"
                      "  removed " +
                          oldPat + "\n  already gone gone.pat\n");
        else
            EXPECT_EQ(cleanup.out.toStdString(),
                      "Removed 0 bin log entries, 0 mob log entries and 0 queued .pat files.\n");
        EXPECT_TRUE(cleanup.err.contains(
            QString::fromStdString("Queued row " + outsideRow + " \"../victim/keep.pat\" can never be removed")))
            << cleanup.err.toStdString();
        EXPECT_TRUE(cleanup.err.contains(QLatin1String("lies outside it"))) << cleanup.err.toStdString();
        EXPECT_TRUE(
            cleanup.err.contains(QString::fromStdString("Queued row " + dirRow + " \"dir.pat\" can never be removed")))
            << cleanup.err.toStdString();
        EXPECT_TRUE(cleanup.err.contains(QLatin1String("is not a regular file"))) << cleanup.err.toStdString();
        EXPECT_TRUE(cleanup.err.contains(QLatin1String("--drop-unremovable"))) << cleanup.err.toStdString();
        EXPECT_EQ(project.raw("SELECT pat FROM patcleanup ORDER BY id"), "../victim/keep.pat,dir.pat");
    }
    EXPECT_FALSE(QFile::exists(project.dir() + "/PhoneticData/" + QString::fromStdString(oldPat)));

    const ToolResult drop = RunTool({"cleanup", project.db(), "--drop-unremovable"});
    EXPECT_EQ(drop.exitCode, 0) << drop.err.toStdString();
    EXPECT_TRUE(drop.out.contains(QString::fromStdString(
        "  dropped row " + outsideRow + " \"../victim/keep.pat\" from the queue, the file left as it is")))
        << drop.out.toStdString();
    EXPECT_TRUE(drop.out.contains(QString::fromStdString("  dropped row " + dirRow + " \"dir.pat\" from the queue")))
        << drop.out.toStdString();
    EXPECT_EQ(project.raw("SELECT count(*) FROM patcleanup"), "0");
    // Dropping a row touches the queue alone: the file outside and the directory are both still
    // there.
    EXPECT_TRUE(QFile::exists(victim));
    EXPECT_TRUE(QFileInfo(project.dir() + "/PhoneticData/dir.pat").isDir());
    // With the queue clear, the library's own clean-up of it works again.
    const std::unique_ptr<CKestrix> db = kestrix_test::OpenIndexer(project, "h/w");
    EXPECT_TRUE(db->RemoveStalePatFiles());
}

// A file that the user who runs the clean-up may not remove: the removal is
// tried as another user than the owner of the phonetic data directory.
TEST_F(CleanupCommandTest, AFileOfAnotherUserIsNamedAndStaysQueued) {
    if (::geteuid() != 0 || QStandardPaths::findExecutable(QStringLiteral("setpriv")).isEmpty())
        GTEST_SKIP() << "needs root and setpriv to act as another user";
    ASSERT_EQ(RunTool({"work", project.db(), "--indexer", "h/w"}).exitCode, 0);
    // Deleting a file takes write permission on the folder that holds it, not on the file. This
    // subfolder is not among the paths handed over below, so the other user can read the queue but
    // cannot unlink the file.
    const QString pat = project.writeFile("PhoneticData/root/theirs.pat");
    ASSERT_EQ(project.raw("INSERT INTO patcleanup(pat) VALUES ('root/theirs.pat')"), "");
    // The project is the other user's to write, the folder holding the file is not.
    for (const QString& path : {project.dir(), QString::fromStdString(project.path())})
        ASSERT_EQ(::chown(path.toLocal8Bit().constData(), 65534, 65534), 0);
    // SQLite creates its journal beside the database, so the other user has to be able to write to
    // the directory as well as to the file. Without that the clean-up would fail on the database
    // before it came to the queued path.
    ASSERT_EQ(::chmod(project.dir().toLocal8Bit().constData(), 0777), 0);
    const std::string row = project.raw("SELECT id FROM patcleanup WHERE pat = 'root/theirs.pat'");
    QProcess asOther;
    // The ids are those the project was given to above. Clearing the supplementary groups keeps
    // root's own groups from lending the process access that the other user would not have.
    asOther.start(QStringLiteral("setpriv"),
                  {"--reuid=65534", "--regid=65534", "--clear-groups", ToolPath(), "cleanup", project.db()});
    const ToolResult cleanup = FinishTool(asOther);
    EXPECT_EQ(cleanup.exitCode, 1) << cleanup.out.toStdString() << cleanup.err.toStdString();
    EXPECT_TRUE(
        cleanup.err.contains(QString::fromStdString("Queued row " + row + " \"root/theirs.pat\" can never be removed")))
        << cleanup.err.toStdString();
    EXPECT_TRUE(cleanup.err.contains(QLatin1String("Permission denied"))) << cleanup.err.toStdString();
    EXPECT_TRUE(QFile::exists(pat));
    // The row stays queued, so a later clean-up by a user with the permission can still remove the
    // file.
    EXPECT_EQ(project.raw("SELECT pat FROM patcleanup"), "root/theirs.pat");
}

TEST_F(CleanupCommandTest, RunningEntriesOfTheNamedIndexerGoAtAnyAge) {
    // A service that dies without a word leaves its clip in Indexing.
    const QString pidFile = project.dir() + "/hold.pid";
    QProcess service;
    // "hang" is the waiting child that work_command_test registers.
    StartTool(service, QStringList{"work", project.db(), "--indexer", "h/w", "--"} + ChildProgram("hang", {pidFile}));
    // The child's pid file is the sign that the service has claimed a clip and started its
    // program. The 30 seconds only bound the loop; if the file never comes, opening it below fails
    // the test.
    QElapsedTimer clock;
    clock.start();
    while (!QFile::exists(pidFile) && clock.elapsed() < 30000) QThread::msleep(20);
    // The file may exist a moment before the number is in it, so the content gets time to arrive.
    QThread::msleep(50);
    service.kill();
    service.waitForFinished();
    // Killing the service need not end its child, which would go on hanging after the test, so it
    // is killed by the process id it wrote.
    QFile pid(pidFile);
    ASSERT_TRUE(pid.open(QIODevice::ReadOnly));
    ::kill(static_cast<pid_t>(pid.readAll().toLongLong()), SIGKILL);
    ASSERT_EQ(project.raw("SELECT count(*) FROM mobindexer WHERE statusid = 2"), "1");

    // Without a named indexer the fresh entry is left alone, since it could belong to a service
    // that is still running.
    const ToolResult young = RunTool({"cleanup", project.db()});
    EXPECT_EQ(young.exitCode, 0);
    EXPECT_TRUE(young.out.startsWith("Removed 0 bin log entries, 0 mob log entries")) << young.out.toStdString();

    // Naming the indexer is what lets its running entries go regardless of age. The entry is the
    // same one the run before left in place.
    const ToolResult own = RunTool({"cleanup", project.db(), "--indexer", "h/w"});
    EXPECT_EQ(own.exitCode, 0) << own.err.toStdString();
    EXPECT_TRUE(own.out.startsWith("Removed 0 bin log entries, 1 mob log entry")) << own.out.toStdString();
    EXPECT_EQ(project.raw("SELECT count(*) FROM mobindexer WHERE statusid = 2"), "0");
}

TEST(OptimizeCommandTest, GathersPlannerStatistics) {
    ToolProject project;
    // ANALYZE writes no statistics for the indexes of an empty table, so there have to be mobs
    // before optimize runs.
    ASSERT_EQ(RunTool({"index", project.db(), project.writeBin("a.json", MasterClipBin("a.bin", "M", 3))}).exitCode, 0);
    const ToolResult run = RunTool({"optimize", project.db()});
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_TRUE(run.out.contains("Gathered planner statistics")) << run.out.toStdString();
    EXPECT_NE(project.raw("SELECT count(*) FROM sqlite_stat1 WHERE idx = 'mob_mobindexerid_idx'"), "0");
}

// The index on mob (type, mobindexerid) that keeps the next master clip easy
// to find: init, optimize and work add it to a file of the current version,
// status says when it is missing, and the library works on a file that has it.
TEST(WorkQueueIndexTest, InitOptimizeAndWorkAddItAndStatusSaysWhenItIsMissing) {
    // The pattern checks the columns and their order as well as the name, so an index of that name
    // on other columns would not count.
    const std::string hasIndex =
        "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name = 'mob_type_mobindexerid_idx' "
        "AND sql LIKE '%(type, mobindexerid)'";
    ToolProject project;  // made by init
    EXPECT_EQ(project.raw(hasIndex), "1");
    // The index comes without a new schema version. The file stays at version 3, which is what
    // lets the library open it unchanged just below.
    EXPECT_EQ(project.raw("PRAGMA user_version"), "3");
    const ToolResult again = RunTool({"init", project.db()});
    EXPECT_EQ(again.out, QStringLiteral("%1 already holds schema version 3.\n").arg(project.db()));
    {
        // The inner block closes the library's connection before the tool runs on the same file
        // again.
        CKestrix db(project.path(), CKestrix::DefaultFileSystem);
        EXPECT_TRUE(db.InitializeSchema());
        EXPECT_TRUE(db.SetIndexer("h/library"));
    }
    ASSERT_EQ(RunTool({"index", project.db(), project.writeBin("a.json", MasterClipBin("a.bin", "M", 3))}).exitCode, 0);
    const ToolResult present = RunTool({"status", project.db()});
    EXPECT_FALSE(present.out.contains("Work queue index")) << present.out.toStdString();

    // Only optimize announces the index. The texts for work and init are their usual output, so
    // for these two the addition shows only in the schema query after the run. Three clips are
    // waiting, which gives work something to claim; with nothing to claim it would not write to
    // the file.
    const struct {
        QStringList command;
        QString says;
    } adders[] = {
        {{"optimize", project.db()},
         "Added the work queue index mob_type_mobindexerid_idx on mob (type, mobindexerid)."},
        {{"work", project.db(), "--indexer", "h/w", "--max", "1"}, "h/w: 1 master clip"},
        {{"init", project.db()}, "already holds schema version 3."},
    };
    for (const auto& adder : adders) {
        SCOPED_TRACE(adder.command.first().toStdString());
        // The index is dropped anew for each command, so none can pass on what the one before it
        // added.
        kestrix_test::RawQuery(project.path(), "DROP INDEX mob_type_mobindexerid_idx");
        const ToolResult missing = RunTool({"status", project.db()});
        EXPECT_TRUE(missing.out.contains(QStringLiteral("Work queue index:      missing: finding the next master clip "
                                                        "slows as the project grows; add it with \"kestrix optimize "
                                                        "%1\"")
                                             .arg(project.db())))
            << missing.out.toStdString();
        const ToolResult json = RunTool({"status", project.db(), "--json"});
        // The default of true makes a missing key fail this check. The check after the run uses
        // false for the same reason, so both demand that the key is really there.
        EXPECT_FALSE(QJsonDocument::fromJson(json.out.toUtf8()).object()["workQueueIndex"].toBool(true));

        const ToolResult run = RunTool(adder.command);
        EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
        EXPECT_TRUE(run.out.contains(adder.says)) << run.out.toStdString();
        EXPECT_EQ(project.raw(hasIndex), "1");
        EXPECT_EQ(project.raw("PRAGMA user_version"), "3");
        EXPECT_TRUE(QJsonDocument::fromJson(RunTool({"status", project.db(), "--json"}).out.toUtf8())
                        .object()["workQueueIndex"]
                        .toBool(false));
    }
    // optimize gathers statistics for it too.
    ASSERT_EQ(RunTool({"optimize", project.db()}).exitCode, 0);
    // Dropping an index deletes its statistics too, and the loop dropped it twice more after its
    // own optimize run. The row can only come from the run just above.
    EXPECT_EQ(project.raw("SELECT count(*) FROM sqlite_stat1 WHERE idx = 'mob_type_mobindexerid_idx'"), "1");
}

// A file that has the index is not written again, and neither is one with
// nothing to claim: no change of its change counter, no stamp on the change
// marker that would wake every following service.
TEST(WorkQueueIndexTest, AFileThatHasItIsNotWrittenAgain) {
    for (const bool shared : {false, true}) {
        SCOPED_TRACE(shared ? "shared" : "default");
        kestrix_test::TempProject dir;
        const QString db = QString::fromStdString(dir.path());
        const QStringList storage = shared ? QStringList{"--shared"} : QStringList{};
        ASSERT_EQ(RunTool(QStringList{"init", db} + storage).exitCode, 0);
        // The first run registers its host and indexer.
        ASSERT_EQ(RunTool(QStringList{"work", db, "--indexer", "h/w"} + storage).exitCode, 0);
        QFile file(db);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        // The first 100 bytes are SQLite's database header. Bytes 24 to 27 hold the file change
        // counter, which moves when a transaction changes the file, so comparing them reveals even
        // a write that left the content the same.
        const QByteArray header = file.read(100);
        file.close();
        // The time is read for both storages but compared only for the shared one.
        const QDateTime marker = QFileInfo(db + ".dbsync").lastModified();
        // The pause separates the noted time from any new stamp, which could otherwise fall on the
        // same tick and go unnoticed.
        QThread::msleep(20);

        ASSERT_EQ(RunTool(QStringList{"init", db} + storage).exitCode, 0);
        // No bin was ever indexed here, so work finds nothing to claim, and its host and indexer
        // are known from the first run.
        ASSERT_EQ(RunTool(QStringList{"work", db, "--indexer", "h/w"} + storage).exitCode, 0);

        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_EQ(file.read(100).mid(24, 4).toHex(), header.mid(24, 4).toHex()) << "the file change counter moved";
        if (shared) {
            EXPECT_EQ(QFileInfo(db + ".dbsync").lastModified(), marker);
        }
    }
}

// The services' table of notes: init, optimize and work add it to a file of
// the current version (user_version stays), and a file without it, as the
// library alone or an older tool leaves it, is read and worked on unchanged.
TEST(AttemptTableTest, AddedLikeTheIndexesAndNotNeededToReadOrWork) {
    const std::string hasTable = "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'mobattempt'";
    ToolProject project;  // made by init
    EXPECT_EQ(project.raw(hasTable), "1");
    ASSERT_EQ(RunTool({"index", project.db(), project.writeBin("a.json", MasterClipBin("a.bin", "M", 2))}).exitCode, 0);
    // /bin/false exits with 1, which the note must repeat. The limit of one clip fails M0 and
    // leaves M1 for the library to claim further down.
    ASSERT_EQ(RunTool({"work", project.db(), "--indexer", "h/w", "--max", "1", "--", "/bin/false"}).exitCode, 1);
    EXPECT_EQ(project.raw("SELECT exitstatus FROM mobattempt"), "1");

    project.raw("DROP TABLE mobattempt");
    const ToolResult status = RunTool({"status", project.db(), "--json"});
    ASSERT_EQ(status.exitCode, 0) << status.err.toStdString();
    // The failure itself is in the library's own log, so the clip is still listed without the
    // table. Only the details that the notes would supply turn null.
    const QJsonObject clip = QJsonDocument::fromJson(status.out.toUtf8())["failures"]["clips"][0].toObject();
    EXPECT_EQ(clip["smpteid"].toString(), TestId("M0"));
    EXPECT_TRUE(clip["reason"].isNull());
    EXPECT_TRUE(clip["exitStatus"].isNull());
    EXPECT_TRUE(RunTool({"status", project.db()}).out.contains("Latest failures:       1 master clip, 0 bins\n"));

    const ToolResult optimize = RunTool({"optimize", project.db()});
    EXPECT_EQ(optimize.exitCode, 0) << optimize.err.toStdString();
    EXPECT_TRUE(optimize.out.contains("Added the attempt table mobattempt")) << optimize.out.toStdString();
    EXPECT_EQ(project.raw(hasTable), "1");
    EXPECT_EQ(project.raw("PRAGMA user_version"), "3");
    // A second optimize finds the table in place and says nothing about it.
    EXPECT_FALSE(RunTool({"optimize", project.db()}).out.contains("attempt table"));
    // Any machine writes the table: what is shown of a note stays bounded.
    project.raw("INSERT INTO mobattempt(entryid, stoptime, exitstatus, reason, stderr) SELECT id, stoptime, 'x', "
                "printf('%.*c', 5000, 'r'), printf('%.*c', 100000, 'e') FROM mobindexer WHERE statusid = 6");
    const QJsonObject noted =
        QJsonDocument::fromJson(RunTool({"status", project.db(), "--json"}).out.toUtf8())["failures"]["clips"][0]
            .toObject();
    // The note holds the text 'x' where a number belongs, and it is shown as null instead of being
    // passed on. The reason of 5000 characters is cut to 1000 and the error output of 100000 to
    // 4096.
    EXPECT_TRUE(noted["exitStatus"].isNull());
    EXPECT_EQ(noted["reason"].toString().size(), 1000);
    EXPECT_EQ(noted["stderr"].toString().size(), 4096);
    // The library works on a file that has it, and a peer's claims and
    // outcomes leave it as it is.
    {
        CKestrix db(project.path(), CKestrix::DefaultFileSystem);
        ASSERT_TRUE(db.InitializeSchema());
        ASSERT_TRUE(db.SetIndexer("peer/library"));
        // The library claims and fails M1 as a tool-less peer would. It writes no note of its own
        // and leaves the existing one for M0 alone, so the count stays at 1.
        ASSERT_TRUE(db.BeginIndexingMob(TestId("M1").toStdString(), false));
        ASSERT_TRUE(db.EndIndexingMob(CKestrix::Failed, std::string()));
    }
    EXPECT_EQ(project.raw("SELECT count(*) FROM mobattempt"), "1");  // the note written above
    const QJsonObject peer = QJsonDocument::fromJson(RunTool({"status", project.db(), "--json"}).out.toUtf8()).object();
    EXPECT_EQ(peer["failures"]["clipCount"].toInteger(), 2);
    // The latest failure comes first: M1 failed after M0 and takes position 0. It has no note, so
    // its reason is null although the table exists.
    EXPECT_EQ(peer["failures"]["clips"][0]["smpteid"].toString(), TestId("M1"));
    EXPECT_TRUE(peer["failures"]["clips"][0]["reason"].isNull());
}

TEST(RefsCommandTest, ListsDirectAndIndirectReferrers) {
    ToolProject project;
    kestrix_cli::MobDescription sub = Mob("S", 2);
    // S uses M from 2.5 for a length of 10, and Q uses S from 0 for a length of 8. Asked about M,
    // the tool has to find S directly and Q through S.
    sub.refs = {{TestId("M"), 2.5, 10}};
    kestrix_cli::MobDescription sequence = Mob("Q", 1);
    sequence.refs = {{TestId("S"), 0, 8}};
    ASSERT_EQ(RunTool({"index", project.db(), project.writeBin("a.json", Bin("a.bin", {Mob("M", 7), sub, sequence}))})
                  .exitCode,
              0);

    const ToolResult run = RunTool({"refs", project.db(), TestId("M"), "--json"});
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    const QJsonObject report = QJsonDocument::fromJson(run.out.toUtf8()).object();
    EXPECT_EQ(report["smpteid"].toString(), TestId("M"));
    EXPECT_EQ(report["type"].toInt(), 7);
    const QJsonArray refs = report["referrers"].toArray();
    ASSERT_EQ(refs.size(), 2);
    EXPECT_EQ(refs.at(0)["smpteid"].toString(), TestId("S"));
    EXPECT_TRUE(refs.at(0)["direct"].toBool());
    EXPECT_DOUBLE_EQ(refs.at(0)["offset"].toDouble(), 2.5);
    EXPECT_DOUBLE_EQ(refs.at(0)["duration"].toDouble(), 10);
    EXPECT_EQ(refs.at(1)["smpteid"].toString(), TestId("Q"));
    EXPECT_FALSE(refs.at(1)["direct"].toBool());
    // The indirect referrer is listed with the length of its own reference, the 8 that Q takes
    // from S, not the 10 that S takes from M.
    EXPECT_DOUBLE_EQ(refs.at(1)["duration"].toDouble(), 8);

    // This id is well formed but belongs to no mob, which is exit code 1. Text that is no id at
    // all gives 2, as the next test shows.
    const ToolResult unknown = RunTool({"refs", project.db(), TestId("nothing")});
    EXPECT_EQ(unknown.exitCode, 1);
    EXPECT_TRUE(unknown.err.contains("No mob has the SMPTE id \"" + TestId("nothing") + "\"."))
        << unknown.err.toStdString();
}

TEST(RefsCommandTest, TakesAnySpellingOfAnIdAndRefusesWhatIsNoId) {
    ToolProject project;
    kestrix_cli::MobDescription sub = Mob("S", 2);
    sub.refs = {{TestId("M"), 2.5, 10}};
    ASSERT_EQ(RunTool({"index", project.db(), project.writeBin("a.json", Bin("a.bin", {Mob("M", 7), sub}))}).exitCode,
              0);
    const QString id = TestId("M");
    QString grouped;  // the URN's grouping: four bytes, a dot
    // An id has 64 digits, so this makes eight groups of eight, with a dot before each group but
    // the first. The loop below it makes 32 pairs in the same way.
    for (int i = 0; i < id.size(); i += 8) grouped += (i ? "." : "") + id.mid(i, 8);
    QString bytes;  // one byte, a colon
    for (int i = 0; i < id.size(); i += 2) bytes += (i ? ":" : "") + id.mid(i, 2);
    for (const QString& spelling : {id.toUpper(), "urn:smpte:umid:" + grouped, "URN:SMPTE:UMID:" + grouped.toUpper(),
                                    bytes, QString(bytes).replace(':', '-'), QString(bytes).replace(':', ' ')}) {
        SCOPED_TRACE(spelling.toStdString());
        const ToolResult run = RunTool({"refs", project.db(), spelling});
        EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
        // Whatever spelling was given, the answer starts with the plain id as TestId writes it, so
        // the spellings all lead to the same mob.
        EXPECT_TRUE(run.out.startsWith(id + " (\"clip M\", type 7)")) << run.out.toStdString();
    }
    // Positions in the messages count from 1. A dash after three digits is character 4 and splits
    // the second byte; of two colons after the first byte, character 3 is named because another
    // separator follows it instead of a byte; in "0x" the x is character 2.
    const struct {
        QString given;
        const char* problem;
    } refused[] = {
        {"nothing", "character 1 is neither a hexadecimal digit nor a separator"},
        {id.left(63), "it has 63 hexadecimal digits, not 64"},
        {id + "0", "it has 65 hexadecimal digits, not 64"},
        {id.left(3) + "-" + id.mid(3), "character 4 is a separator that does not stand between two bytes"},
        {"-" + id, "character 1 is a separator"},
        {id + ":", "character 65 is a separator"},
        {id.left(2) + "::" + id.mid(2), "character 3 is a separator"},
        {"0x" + id.mid(2), "character 2 is neither"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.given.toStdString());
        // The "--" ends the options. Without it the case that begins with a dash would be taken
        // for an option and never reach the check of the id.
        const ToolResult run = RunTool({"refs", project.db(), "--", c.given});
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_TRUE(run.err.contains("\"" + c.given + "\" is not an SMPTE id (64 hexadecimal digits"))
            << run.err.toStdString();
        EXPECT_TRUE(run.err.contains(c.problem)) << run.err.toStdString();
    }
}

}  // namespace
