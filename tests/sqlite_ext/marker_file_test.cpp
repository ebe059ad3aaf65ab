// The marker as an operator, another user or a broken mount may leave it:
// every case ends in a clear error within the lock time-out, never a hang,
// and never writes anywhere but the marker's own path.
#include "support/child.h"
#include "support/fixtures.h"

#include <kestrix/kestrix.h>

#include <QByteArray>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

using kestrix_test::Query;
using kestrix_test::TempProject;

namespace {

// The same number serves as user id and group id, both in BecomeNobody and where a test hands the
// database over with chown.
constexpr uid_t kNobody = 65534;
// Exit code of a child that could not set up its mount. It differs from the 0 and 1 the children
// also return, so the test can tell a skip from a failure.
constexpr int kNoNamespace = 77;

// One read through the layer with a 500 ms lock time-out; prints
// "<error number>|<error text>" on stdout.
int ReadShared(const std::string& path) {
    CKestrix db(path, CKestrix::DotFileSystem);
    // Set before the first read, so that a wait for the lock is bounded long before RunReader
    // gives up after 20 s.
    db.SetLockWaitTimeout(500);
    long version = 0;
    // The outcome is taken from the connection's last error below, so the version itself is
    // dropped.
    db.GetUserVersion(version);
    std::string text;
    const long code = db.GetLastError(&text);
    // A refused marker is a normal end for the child: the error travels in the printed line while
    // the exit code stays 0.
    std::printf("%ld|%s\n", code, text.c_str());
    return 0;
}

int BecomeNobody() {
    // The group must change first, because once the user id is no longer root the process may not
    // change its group.
    if (setgid(kNobody) != 0 || setuid(kNobody) != 0) {
        std::perror("setuid");
        return 1;
    }
    return 0;
}

}  // namespace

KESTRIX_CHILD(read_shared) { return ReadShared(args.value(0).toStdString()); }

// Root is given up before the connection exists, so every file the layer opens or creates is
// judged by the rights of kNobody.
KESTRIX_CHILD(read_shared_as_nobody) {
    if (BecomeNobody() != 0) return 1;
    return ReadShared(args.value(0).toStdString());
}

// Makes a database in a private read-only mount (a tmpfs of its own mount
// namespace, gone with the process), then reads it through the layer.
KESTRIX_CHILD(read_shared_on_read_only_mount) {
    const std::string dir = args.value(0).toStdString();
    // Making the whole tree private keeps the new mount from spreading back to the parent
    // namespace. The tmpfs then covers the project folder, so the database made below is on the
    // tmpfs and not the one from SetUp.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("kestrix-test", dir.c_str(), "tmpfs", 0, "size=4m") != 0)
        return kNoNamespace;
    const std::string path = dir + "/project.db";
    {
        // The database has to exist before the mount turns read-only. The block ends the
        // connection first, since a remount to read-only fails while a file there is open for
        // writing.
        CKestrix db(path, CKestrix::DefaultFileSystem);
        if (Query(db, QStringLiteral("CREATE TABLE t(x)")) != "") return 1;
    }
    if (mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) return kNoNamespace;
    return ReadShared(path);
}

namespace {

struct ChildResult {
    bool finished = false;
    // Stays -1 when the child hung or printed no result line, which matches neither the 10 nor the
    // 0 that the tests expect.
    long code = -1;
    std::string text;
};

// Runs the child and waits up to 20 s: a marker that hangs its opener shows
// as not finished.
ChildResult RunReader(const QString& child, const QStringList& args, int* exitCode = nullptr) {
    QProcess process;
    kestrix_test::StartChild(process, child, args);
    ChildResult result;
    result.finished = process.waitForFinished(20000);
    if (!result.finished) {
        process.kill();
        // Collects the killed process, so that the QProcess is not destroyed while its child still
        // runs.
        process.waitForFinished();
        return result;
    }
    // Stored before the output is parsed, because a child that ends with kNoNamespace prints
    // nothing and the caller still needs its exit code.
    if (exitCode) *exitCode = process.exitCode();
    const QByteArray line = process.readAllStandardOutput().trimmed();
    // Only the first bar separates, so an error text may hold bars itself: "10|a|b" gives code 10
    // and text "a|b".
    const qsizetype bar = line.indexOf('|');
    if (bar < 0) return result;
    result.code = line.left(bar).toLong();
    result.text = line.mid(bar + 1).toStdString();
    return result;
}

class Marker : public ::testing::Test {
protected:
    // Runs before each test and leaves a closed database with one row in t, which is the "1" that
    // a later count(*) expects.
    void SetUp() override {
        CKestrix db(path, CKestrix::DefaultFileSystem);
        ASSERT_EQ(Query(db, QStringLiteral("CREATE TABLE t(x)")), "");
        ASSERT_EQ(Query(db, QStringLiteral("INSERT INTO t VALUES(1)")), "");
    }
    ChildResult ReadAsNobody() {
        return RunReader(QStringLiteral("read_shared_as_nobody"), {QString::fromStdString(path)});
    }
    static void SkipUnlessRoot() {
        if (geteuid() != 0) GTEST_SKIP() << "needs root to act as two users";
    }
    // Lets another user reach the project folder.
    void OpenFolderToEveryone() { ASSERT_EQ(chmod(project.dir().toLocal8Bit().constData(), 0755), 0); }

    // The order of these members matters: path is built from project, and marker from path, in the
    // order of declaration.
    TempProject project;
    const std::string path = project.path();
    const std::string marker = path + ".dbsync";
    const std::string target = project.path(QStringLiteral("elsewhere"));
};

void ExpectMarkerError(const ChildResult& result, const std::string& marker, const std::string& cause) {
    // Stops this helper at once, since code and text of an unfinished child are only defaults and
    // would add misleading failures.
    ASSERT_TRUE(result.finished) << "the opener hung";
    // Each cause shares this one error number, so only the text checked below tells them apart.
    EXPECT_EQ(result.code, 10);
    EXPECT_NE(result.text.find("the change marker \"" + marker + "\""), std::string::npos) << result.text;
    EXPECT_NE(result.text.find(cause), std::string::npos) << result.text;
}

}  // namespace

// Each case puts something else at the marker's path, lets a child open the database, checks the
// error and the link target, then clears the path. The open happens in a child so that a hang
// costs one time limit and not the whole test run.
TEST_F(Marker, ThatIsNoRegularFileIsAClearErrorWithoutHangingOrFollowing) {
    int fifoReader = -1;
    const struct {
        const char* name;
        std::function<void()> make;
        const char* cause;
    } cases[] = {
        {"FIFO nobody reads", [&] { mkfifo(marker.c_str(), 0666); }, "is not a regular file"},
        {"FIFO that someone reads",
         [&] {
             mkfifo(marker.c_str(), 0666);
             // O_NONBLOCK lets this open return though nobody writes. With a reader present,
             // opening the FIFO for writing would succeed, so only a look at the file type can
             // refuse it.
             fifoReader = open(marker.c_str(), O_RDONLY | O_NONBLOCK);
         },
         "is not a regular file"},
        {"symbolic link to a file",
         [&] {
             // The temporary QFile closes at the end of the statement and leaves an empty file for
             // the link to point at.
             QFile(QString::fromStdString(target)).open(QIODevice::WriteOnly);
             symlink(target.c_str(), marker.c_str());
         },
         "is a symbolic link"},
        {"symbolic link to nothing", [&] { symlink(target.c_str(), marker.c_str()); }, "is a symbolic link"},
        {"directory", [&] { mkdir(marker.c_str(), 0755); }, "Is a directory"},
        {"hard link to another file",
         [&] {
             QFile(QString::fromStdString(target)).open(QIODevice::WriteOnly);
             // Access and modification time are set far in the past, so that a stamp with the
             // current time through the second name would show.
             const timespec longAgo[2] = {{1000000000, 0}, {1000000000, 0}};
             utimensat(AT_FDCWD, target.c_str(), longAgo, 0);
             // Both names now lead to one inode with a link count of 2; it is still a regular
             // file, so the type alone does not give it away.
             link(target.c_str(), marker.c_str());
         },
         "has more than one name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.make();
        // For the link to nothing this is false and must stay false: creating a file through the
        // link would make the target appear.
        const bool targetExisted = QFileInfo::exists(QString::fromStdString(target));
        const QDateTime targetTime = QFileInfo(QString::fromStdString(target)).lastModified();
        ExpectMarkerError(RunReader(QStringLiteral("read_shared"), {QString::fromStdString(path)}), marker, c.cause);
        EXPECT_EQ(QFileInfo::exists(QString::fromStdString(target)), targetExisted) << "the link was followed";
        if (targetExisted) {
            EXPECT_EQ(QFileInfo(QString::fromStdString(target)).lastModified(), targetTime) << "the target was stamped";
        }
        if (fifoReader >= 0) close(fifoReader);
        // Reset so that later cases do not close the same descriptor number again.
        fifoReader = -1;
        std::remove(target.c_str());
        // Removes the link itself and not its target. The path must be free again, because mkfifo,
        // symlink, mkdir and link all fail on a name that exists.
        if (std::remove(marker.c_str()) != 0) rmdir(marker.c_str());
    }
    // ReadShared returns 0 with or without an error, so this shows that the child ran to its end;
    // the next check shows that a marker was made.
    EXPECT_EQ(kestrix_test::RunChild(QStringLiteral("read_shared"), {QString::fromStdString(path)}), 0);
    EXPECT_TRUE(QFileInfo(QString::fromStdString(marker)).isFile()) << "a real marker once the path is free";
}

// "ln db db.dbsync": the marker is the database under a second name. Refused
// at once, not after the lock time-out, and the database is neither locked
// nor stamped.
TEST_F(Marker, ThatIsTheDatabaseUnderASecondNameIsRefusedAtOnce) {
    // Set before the link is made; the marker shares the database's inode, so stamping the marker
    // would move this time away from 1000000000.
    const timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
    ASSERT_EQ(link(path.c_str(), marker.c_str()), 0);
    ExpectMarkerError(RunReader(QStringLiteral("read_shared"), {QString::fromStdString(path)}), marker,
                      "has more than one name");
    struct stat after {};
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_mtim.tv_sec, 1000000000) << "the database was stamped";
}

TEST_F(Marker, ThatCannotBeWrittenNamesTheMarkerAndTheCause) {
    SkipUnlessRoot();
    OpenFolderToEveryone();
    // The database itself is open to everyone, so a refusal can only come from the marker.
    ASSERT_EQ(chmod(path.c_str(), 0666), 0);
    const struct {
        const char* name;
        std::function<void()> make;
        const char* cause;
    } cases[] = {
        {"marker of another user, not writable by this one",
         [&] {
             QFile(QString::fromStdString(marker)).open(QIODevice::WriteOnly);
             // An explicit chmod makes the mode independent of the umask the tests run under.
             chmod(marker.c_str(), 0644);
         },
         "cannot be opened for writing: Permission denied"},
        {"read-only marker",
         [&] {
             QFile(QString::fromStdString(marker)).open(QIODevice::WriteOnly);
             chmod(marker.c_str(), 0444);
         },
         "cannot be opened for writing: Permission denied"},
        {"no marker in a folder this user cannot write", [&] { chmod(project.dir().toLocal8Bit().constData(), 0555); },
         "cannot be opened for writing: Permission denied"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.make();
        // Read as another user, because root is not held back by permission bits.
        ExpectMarkerError(ReadAsNobody(), marker, c.cause);
        std::remove(marker.c_str());
        // Undoes the 0555 that the last case puts on the folder.
        OpenFolderToEveryone();
    }
}

TEST_F(Marker, ThatOneUserCreatedServesEveryUserWhoMayWriteTheDatabase) {
    SkipUnlessRoot();
    OpenFolderToEveryone();
    const struct {
        const char* name;
        mode_t databaseMode;
        uid_t databaseOwner;
    } cases[] = {
        {"database writable by everyone, marker made by root under umask 022", 0666, 0},
        {"database of the other user, marker made by root", 0600, kNobody},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(chmod(path.c_str(), c.databaseMode), 0);
        ASSERT_EQ(chown(path.c_str(), c.databaseOwner, c.databaseOwner), 0);
        // The umask belongs to the whole process and the marker is made in this process, so the
        // old value is put back right after.
        const mode_t oldMask = umask(022);
        {
            // The first shared open creates the marker as root; the block closes it before the
            // other user comes.
            CKestrix root(path, CKestrix::DotFileSystem);
            EXPECT_EQ(Query(root, QStringLiteral("SELECT count(*) FROM t")), "1");
        }
        umask(oldMask);
        struct stat info {};
        ASSERT_EQ(stat(marker.c_str(), &info), 0);
        // The marker takes the database's mode: 0666 | 0600 is 0666, although umask 022 alone
        // would cut it to 0644, and 0600 stays 0600.
        EXPECT_EQ(info.st_mode & 0777, c.databaseMode | 0600);
        // In the second case the mode is 0600, so the other user can write the marker only because
        // it was given the database's owner.
        EXPECT_EQ(info.st_uid, c.databaseOwner);
        const ChildResult result = ReadAsNobody();
        ASSERT_TRUE(result.finished);
        EXPECT_EQ(result.code, 0) << result.text;
        // The next case needs a marker created anew under its own mode and owner.
        std::remove(marker.c_str());
    }
}

TEST_F(Marker, OnAReadOnlyMountIsAClearError) {
    SkipUnlessRoot();
    int exitCode = -1;
    const ChildResult result = RunReader(QStringLiteral("read_shared_on_read_only_mount"), {project.dir()}, &exitCode);
    // The exit code means something only if the child finished; otherwise exitCode is still -1 and
    // the hang is reported below.
    if (result.finished && exitCode == kNoNamespace) GTEST_SKIP() << "no private mount namespace here";
    // Spelled from the name the child uses on its tmpfs, not from the fixture's own marker path.
    ExpectMarkerError(result, project.dir().toStdString() + "/project.db.dbsync",
                      "cannot be opened for writing: Read-only file system");
}
