// The sweep of ".pat" files that nothing names: what it takes from the
// phonetic data directory, and everything it must leave alone.
#include "indexing/indexing_fixture.h"
#include "support/lock_holder.h"

#include <kestrix/kestrix.h>

#include <QDir>
#include <QProcess>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <stdexcept>
#include <string>
#include <vector>

using kestrix_test::Query;
using kestrix_test::TempProject;

namespace {

// Sets the modification time of path itself (a link, not its target).
bool SetAge(const std::string& path, long seconds) {
    const timespec then{std::time(nullptr) - seconds, 0};
    const timespec times[2] = {then, then};
    return utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

// By the bytes of its name: Qt would take a name that is not UTF-8 for another.
bool WriteFile(const std::string& path) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const bool written = write(fd, "pat\n", 4) == 4;
    return close(fd) == 0 && written;
}

bool Exists(const std::string& path) {
    struct stat status;
    return lstat(path.c_str(), &status) == 0;
}

class PatSweep : public ::testing::Test {
protected:
    void SetUp() override {
        db = kestrix_test::OpenIndexer(project, "hostA/sweeper");
        folder = project.dir().toStdString() + "/PhoneticData";
        ASSERT_TRUE(QDir().mkpath(QString::fromStdString(folder)));
        ASSERT_TRUE(kestrix_test::IndexBin(*db, "Bins/reel.bin", 1,
                                           {kestrix_test::Master("m-done"), kestrix_test::Master("m-running"),
                                            kestrix_test::Master("m-failed")}));
    }
    std::string In(const std::string& name) const { return folder + "/" + name; }

    TempProject project;
    std::unique_ptr<CKestrix> db;
    std::string folder;
};

const long kOld = 2 * 3600;
const long kYoung = 60;

TEST_F(PatSweep, TakesOnlyOldRegularPatFilesInTheFolderThatNothingNames) {
    ASSERT_EQ(CKestrix::UnnamedPatFileAge(), 3600);
    // What the log and the queue name: a completed entry, a running claim
    // that names the file its program writes (as the index service does),
    // a queued path, and a path in a subfolder whose last component is a
    // file's name in another letter case.
    ASSERT_TRUE(kestrix_test::SetMobStatus(*db, "m-done", CKestrix::Completed, "done.pat"));
    ASSERT_TRUE(kestrix_test::SetMobStatus(*db, "m-failed", CKestrix::Completed, "elsewhere/Other-Case.pat"));
    ASSERT_TRUE(db->BeginIndexingMob("m-running", false));
    ASSERT_EQ(Query(*db, QStringLiteral("UPDATE mobindexer SET patfile = 'running.pat' WHERE statusid = 2")), "");
    ASSERT_EQ(Query(*db, QStringLiteral("INSERT INTO patcleanup(pat) VALUES('queued.pat')")), "");

    const std::string outside = project.dir().toStdString() + "/outside.pat";
    ASSERT_TRUE(WriteFile(outside) && SetAge(outside, kOld));
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(In("sub"))));
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(In("folder.pat"))));

    enum Kind { File, Link, Fifo };
    const struct {
        const char* name;
        Kind kind;
        long age;
        bool swept;
    } cases[] = {
        {"done.pat", File, kOld, false},             // named by a completed entry
        {"running.pat", File, kOld, false},          // named by a live claim
        {"queued.pat", File, kOld, false},           // its queued row removes it
        {"other-case.pat", File, kOld, false},       // a stored path's last component, letter case aside
        {"orphan.pat", File, kOld, true},            // nothing names it
        {"-rf .pat", File, kOld, true},              // a name that looks like options
        {"line\nbreak.pat", File, kOld, true},       // a control character
        {"young.pat", File, kYoung, false},          // some writer may not have recorded it yet
        {"notes.txt", File, kOld, false},            // not a .pat file
        {"orphan.pat.bak", File, kOld, false},
        {"UPPER.PAT", File, kOld, false},
        {".pat", File, kOld, false},                 // no name before the suffix
        {"link.pat", Link, kOld, false},             // a link, never followed: its target stays too
        {"fifo.pat", Fifo, kOld, false},             // not a regular file, and never opened
        {"sub/old.pat", File, kOld, false},          // below a subfolder
        {"\xff\xfe.pat", File, kOld, false},         // not UTF-8: no stored text can be compared
    };
    for (const auto& c : cases) {
        const std::string path = In(c.name);
        switch (c.kind) {
            case File:
                ASSERT_TRUE(WriteFile(path)) << c.name;
                break;
            case Link:
                ASSERT_EQ(symlink(outside.c_str(), path.c_str()), 0);
                break;
            case Fifo:
                ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
                break;
        }
        ASSERT_TRUE(SetAge(path, c.age)) << c.name;
    }
    ASSERT_TRUE(SetAge(In("folder.pat"), kOld));

    std::vector<std::string> removed;
    ASSERT_TRUE(db->RemoveUnnamedPatFiles(&removed)) << Query(*db, QStringLiteral("SELECT 1"));
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Exists(In(c.name)), !c.swept);
        if (c.swept) expected.push_back(c.name);
    }
    std::sort(removed.begin(), removed.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(removed, expected);
    EXPECT_TRUE(Exists(outside));
    EXPECT_TRUE(Exists(In("folder.pat")));
    EXPECT_EQ(db->GetLastError(nullptr), 0);

    // The claim ends (the sweep runs beside an open entry), and a second
    // sweep finds nothing more to take.
    EXPECT_TRUE(db->EndIndexingMob(CKestrix::Completed, "running.pat"));
    removed.clear();
    EXPECT_TRUE(db->RemoveUnnamedPatFiles(&removed));
    EXPECT_TRUE(removed.empty());
    EXPECT_TRUE(Exists(In("running.pat")));
}

TEST_F(PatSweep, AClaimGivenUpByTheStaleClaimRuleLeavesItsFileToTheSweep) {
    ASSERT_TRUE(db->BeginIndexingMob("m-running", false));
    ASSERT_EQ(Query(*db, QStringLiteral("UPDATE mobindexer SET patfile = 'claimed.pat', starttime = "
                                        "strftime('%Y-%m-%d %H:%M:%f', 'now', '-2 hours') WHERE statusid = 2")),
              "");
    ASSERT_TRUE(WriteFile(In("claimed.pat")) && SetAge(In("claimed.pat"), kOld));
    CKestrix other(project.path(), CKestrix::DefaultFileSystem);
    ASSERT_TRUE(other.SetIndexer("hostB/cleaner"));
    EXPECT_TRUE(other.RemoveUnnamedPatFiles());
    EXPECT_TRUE(Exists(In("claimed.pat"))) << "the running entry names it";
    ASSERT_TRUE(other.CleanupMobIndexerEntries());
    EXPECT_EQ(Query(other, QStringLiteral("SELECT count(*) FROM patcleanup")), "0");
    std::vector<std::string> removed;
    EXPECT_TRUE(other.RemoveUnnamedPatFiles(&removed));
    EXPECT_EQ(removed, std::vector<std::string>{"claimed.pat"});
    EXPECT_FALSE(Exists(In("claimed.pat")));
}

TEST_F(PatSweep, RefusesATransactionAndSweepsNothingWithoutARealFolderOrARoot) {
    ASSERT_TRUE(WriteFile(In("orphan.pat")) && SetAge(In("orphan.pat"), kOld));
    ASSERT_TRUE(db->BeginTransaction());
    EXPECT_THROW(db->RemoveUnnamedPatFiles(), std::logic_error);
    EXPECT_TRUE(db->Rollback());
    ASSERT_EQ(Query(*db, QStringLiteral("BEGIN")), "");  // begun past the library
    EXPECT_THROW(db->RemoveUnnamedPatFiles(), std::logic_error);
    ASSERT_EQ(Query(*db, QStringLiteral("ROLLBACK")), "");
    EXPECT_TRUE(Exists(In("orphan.pat")));

    // A folder that is a link to the real one is not swept.
    ASSERT_EQ(symlink(folder.c_str(), (project.dir().toStdString() + "/Linked").c_str()), 0);
    ASSERT_TRUE(db->SetPhoneticDataDirectoryName(QStringLiteral("Linked")));
    EXPECT_TRUE(db->RemoveUnnamedPatFiles());
    EXPECT_TRUE(Exists(In("orphan.pat")));

    // Another folder name, which does not exist: nothing to do.
    ASSERT_TRUE(db->SetPhoneticDataDirectoryName(QStringLiteral("Missing")));
    EXPECT_TRUE(db->RemoveUnnamedPatFiles());
    EXPECT_TRUE(Exists(In("orphan.pat")));

    // An in-memory database has no folder of its own: the working directory
    // is never swept.
    const QString before = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(QString::fromStdString(folder)));
    {
        CKestrix memory(":memory:", CKestrix::DefaultFileSystem);
        ASSERT_TRUE(memory.SetPhoneticDataDirectoryName(QStringLiteral(".")));
        EXPECT_TRUE(memory.RemoveUnnamedPatFiles());
    }
    QDir::setCurrent(before);
    EXPECT_TRUE(Exists(In("orphan.pat")));

    ASSERT_TRUE(db->SetPhoneticDataDirectoryName(QStringLiteral("PhoneticData")));
    // A log that cannot be read fails the call, and nothing goes.
    {
        QProcess holder;
        ASSERT_TRUE(kestrix_test::StartLockHolder(holder, project.path(), CKestrix::DefaultFileSystem, "exclusive"));
        db->SetLockWaitTimeout(100);
        EXPECT_FALSE(db->RemoveUnnamedPatFiles());
        EXPECT_EQ(db->GetLastError(nullptr) & 0xff, 5);
        kestrix_test::StopLockHolder(holder);
    }
    EXPECT_TRUE(Exists(In("orphan.pat")));
    db->SetLockWaitTimeout(5000);
    EXPECT_TRUE(db->RemoveUnnamedPatFiles());
    EXPECT_FALSE(Exists(In("orphan.pat")));
}

}  // namespace
