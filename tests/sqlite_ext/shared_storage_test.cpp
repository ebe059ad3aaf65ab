// Which storage a shared open refuses: the decision on mount table lines as
// the kernel writes them, and the refusal itself on real mounts that a test
// child makes in a mount namespace of its own (a FUSE mount that keeps no
// extended attributes must be refused, the same mount with them and a
// local tmpfs must not).
#include "sqlite_ext/shared_storage.h"
#include "support/child.h"
#include "support/fixtures.h"

#include <kestrix/kestrix.h>

#include <QByteArray>
#include <QProcess>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using kestrix_test::Query;
using kestrix_test::TempProject;

namespace {

// Exit code of a child that found no usable mount; RunOnBindfs turns it into an Outcome whose ran
// is false.
constexpr int kNoMount = 77;

// The sample has two optional fields, "master:1 shared:7", before the lone hyphen. Their number
// varies from line to line, so type, source and super options have to be found from the hyphen on.
TEST(SharedStorageDecision, MountTableLinesAreReadWithTheirEscapes) {
    kestrix::MountEntry entry;
    ASSERT_TRUE(kestrix::ParseMountInfoLine(
        "36 35 98:0 /mnt1 /mnt/my\\040share rw,noatime master:1 shared:7 - nfs4 srv:/ex\\040port "
        "rw,vers=4.2,local_lock=none",
        &entry));
    // The kernel writes a space as octal \040, which is 32, so that blanks can separate the
    // fields; the C++ literal doubles the backslash.
    EXPECT_EQ(entry.point, "/mnt/my share");
    EXPECT_EQ(entry.options, "rw,noatime");
    EXPECT_EQ(entry.type, "nfs4");
    EXPECT_EQ(entry.source, "srv:/ex port");
    EXPECT_EQ(entry.superOptions, "rw,vers=4.2,local_lock=none");
    // In turn: an empty line, no hyphen, a hyphen followed by the type alone, and too few fields
    // before the hyphen. Only the return value is checked, as entry still holds values from the
    // good line.
    for (const char* bad : {"", "36 35 98:0 / /mnt rw", "36 35 98:0 / /mnt rw - ext4", "garbage - x y z"})
        EXPECT_FALSE(kestrix::ParseMountInfoLine(bad, &entry)) << bad;
}

TEST(SharedStorageDecision, TheLongestMountPointThatHoldsThePathWins) {
    // "/mnt/a" and "/mnt/ab" share a prefix of letters but not of folders, and "/mnt/a/inner"
    // appears twice, so both the folder boundary and the tie between equal mount points are put to
    // the test.
    const std::string table =
        "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n"
        "2 1 0:40 / /mnt/a rw - fuse.glusterfs srv:/vol rw\n"
        "3 1 0:41 / /mnt/ab rw - fuse.sshfs user@srv: rw\n"
        "4 2 0:42 / /mnt/a/inner rw - nfs4 srv:/x rw,local_lock=none\n"
        "5 1 0:43 / /mnt/a/inner rw - cifs //srv/s rw,nobrl\n";
    const struct {
        const char* path;
        const char* point;
        const char* type;
    } cases[] = {
        {"/home/project.db", "/", "ext4"},
        {"/mnt/a/project.db", "/mnt/a", "fuse.glusterfs"},
        {"/mnt/a", "/mnt/a", "fuse.glusterfs"},
        {"/mnt/ab/project.db", "/mnt/ab", "fuse.sshfs"},      // not under /mnt/a
        {"/mnt/a/inner/project.db", "/mnt/a/inner", "cifs"},  // the later mount over the earlier one
        {"/mnt/a/innerx/project.db", "/mnt/a", "fuse.glusterfs"},
    };
    for (const auto& c : cases) {
        kestrix::MountEntry mount;
        // "/" holds every absolute path, so it is the answer when no longer mount point fits, as
        // for "/home/project.db". "/mnt/a/innerx" is not below "/mnt/a/inner" and falls back to
        // "/mnt/a".
        ASSERT_TRUE(kestrix::MountHolding(table, c.path, &mount)) << c.path;
        EXPECT_EQ(mount.point, c.point) << c.path;
        EXPECT_EQ(mount.type, c.type) << c.path;
    }
    kestrix::MountEntry none;
    // Without any line there is not even "/", so the call must report failure instead of an empty
    // match.
    EXPECT_FALSE(kestrix::MountHolding("", "/x", &none));
}

// sshfs is ruled out by its type, the NFS and CIFS mounts by an option among their super options.
// The same types without such an option, or with "local_lock=none", must pass.
TEST(SharedStorageDecision, MountsWhoseLocksStayOnThisMachineAreNamedWithTheReason) {
    const struct {
        const char* line;
        const char* reason;  // empty: nothing rules the mount out
    } cases[] = {
        {"1 0 0:1 / /s rw - fuse.sshfs me@host:/x rw,user_id=0,group_id=0", "sshfs passes no locks to the server"},
        {"1 0 0:1 / /s rw - nfs srv:/x rw,vers=3,nolock,proto=tcp", "mounted with \"nolock\""},
        {"1 0 0:1 / /s rw - nfs4 srv:/x rw,vers=4.2,local_lock=all", "mounted with \"local_lock=all\""},
        {"1 0 0:1 / /s rw - nfs srv:/x rw,vers=3,local_lock=flock", "mounted with \"local_lock=flock\""},
        {"1 0 0:1 / /s rw - nfs4 srv:/x rw,vers=4.2,local_lock=none,addr=10.0.0.1", ""},
        {"1 0 0:1 / /s rw - nfs srv:/x rw,vers=3,lock", ""},
        {"1 0 0:1 / /s rw - cifs //srv/s rw,vers=3.1.1,cache=none,nobrl,actimeo=0", "mounted with \"nobrl\""},
        {"1 0 0:1 / /s rw - smb3 //srv/s rw,nobrl", "mounted with \"nobrl\""},
        {"1 0 0:1 / /s rw - cifs //srv/s rw,vers=3.1.1,cache=none,actimeo=0", ""},
        {"1 0 0:1 / /s rw - fuse.mfs mfs#srv:9421 rw,user_id=0,group_id=0", ""},
        {"1 0 0:1 / /s rw - fuse.glusterfs srv:/vol rw,user_id=0,group_id=0", ""},
        {"1 0 0:1 / /s rw - ext4 /dev/sda1 rw,relatime", ""},
        // An option that only contains the word is not the option.
        {"1 0 0:1 / /s rw - nfs srv:/nolock rw,vers=3,nolockx", ""},
    };
    for (const auto& c : cases) {
        kestrix::MountEntry mount;
        ASSERT_TRUE(kestrix::ParseMountInfoLine(c.line, &mount)) << c.line;
        const std::string reason = kestrix::LocksStayLocal(mount);
        // An empty reason needs an exact comparison, because find("") succeeds in any string and
        // would let an unwanted refusal pass.
        if (*c.reason == '\0')
            EXPECT_EQ(reason, "") << c.line;
        else
            EXPECT_NE(reason.find(c.reason), std::string::npos) << c.line << ": " << reason;
    }
}

TEST(SharedStorageDecision, AMooseFsClientsSettingsAreReadFromItsParamsFile) {
    // Settings as "name: value" lines under which a shared database is accepted: extended
    // attributes and locks are on, and nothing is cached.
    const std::string coherent =
        "mfsnoxattrs: no\nmfsnoposixlocks: no\nmfsnobsdlocks: no\nmfsattrcacheto: 0.000\nmfsxattrcacheto: 0.000\n";
    const struct {
        // The function gets the text of the file and not its path, so these cases need no mount.
        // The last one shows that a line without the blank after the colon, "mfsxattrcacheto:30",
        // is not taken as a cache time of 30 s.
        std::string params;
        const char* reason;
    } cases[] = {
        {coherent, ""},
        {"", ""},  // no such file: nothing to go by
        {"mfsnoxattrs: no\nmfsnoposixlocks: no\nmfsxattrcacheto: 30.000\n",
         "keeps extended attributes for 30.000 s (mfsxattrcacheto)"},
        {"mfsxattrcacheto: 0.500\n", "mount it with mfsxattrcacheto=0"},
        {"mfsnoposixlocks: yes\nmfsxattrcacheto: 0.000\n", "\"mfsnoposixlocks\", so its locks stay on this machine"},
        {"mfsnoxattrs: yes\nmfsxattrcacheto: 0.000\n", "\"mfsnoxattrs\""},
        {"mfsnobsdlocks: yes\nmfsxattrcacheto: 0.000\n", ""},  // the library takes no BSD locks
        {"garbage\nmfsxattrcacheto:30\n", ""},
    };
    for (const auto& c : cases) {
        const std::string reason = kestrix::MooseFsSettingsRefusal(c.params);
        // Again compared exactly, as an empty string would be found in any refusal.
        if (*c.reason == '\0')
            EXPECT_EQ(reason, "") << c.params;
        else
            EXPECT_NE(reason.find(c.reason), std::string::npos) << c.params << ": " << reason;
    }
    kestrix::MountEntry mount;
    ASSERT_TRUE(kestrix::ParseMountInfoLine("1 0 0:1 / /s rw - fuse.mfs mfs#10.0.0.1:9421 rw,user_id=0", &mount));
    EXPECT_TRUE(kestrix::IsMooseFs(mount));
    // The mount line of such a client gives no reason to refuse; what its locks do shows only in
    // the params text, so both checks are needed.
    EXPECT_EQ(kestrix::LocksStayLocal(mount), "");
}

TEST(SharedStorageDecision, ADatabaseNotThereYetIsJudgedByItsFolder) {
    TempProject project;
    const std::string real = kestrix::RealDatabasePath(project.path().c_str());
    // Only the last component is compared, since the folder in front of it may be spelled
    // differently once symbolic links are resolved.
    EXPECT_EQ(real.substr(real.rfind('/')), project.path().substr(project.path().rfind('/')));
    // Here the folder is missing too, so there is nothing to judge by and the result is empty.
    EXPECT_EQ(kestrix::RealDatabasePath((project.dir().toStdString() + "/missing/x.db").c_str()), "");
    // Local disk: nothing to refuse, record or not.
    EXPECT_EQ(kestrix::SharedStorageRefusal(project.path().c_str(), true), "");
    EXPECT_EQ(kestrix::SharedStorageRefusal(project.path().c_str(), false), "");
}

// Mounts the folder args[0]/source at args[0]/mount with bindfs (FUSE) and
// the options in args[1..] in a mount namespace of this process alone, then
// opens, writes and reads a shared database there, also through a
// connection that was open elsewhere first (its last error then says why).
// Prints "<error number>|<error text>" ("0|" when all went well).
KESTRIX_CHILD(shared_on_bindfs) {
    const std::string dir = args.value(0).toStdString();
    const std::string source = dir + "/source";
    const std::string point = dir + "/mount";
    // Both folders must exist before bindfs starts; the database files written through the mount
    // end up in source.
    mkdir(source.c_str(), 0755);
    mkdir(point.c_str(), 0755);
    // The private tree keeps the bindfs mount from showing up in the parent's namespace. The
    // daemon forked below inherits this namespace, so its mount is visible here.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return kNoMount;
    // "-f" keeps bindfs in the foreground, so the forked pid stays the one that serves the mount
    // and can be watched, killed and waited for.
    std::vector<std::string> words{"bindfs", "-f"};
    for (const QString& option : args.mid(1)) words.push_back(option.toStdString());
    words.push_back(source);
    words.push_back(point);
    const pid_t daemon = fork();
    if (daemon == 0) {
        // It must not outlive this child, whatever ends it.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        std::vector<char*> argv;
        // The pointers lead into the strings of words, which must not change or go away before
        // execvp.
        for (std::string& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        execvp("bindfs", argv.data());
        // Reached only if execvp failed. _exit leaves the parent's copied output buffers and exit
        // handlers alone, and the parent sees the end of the process through waitpid.
        _exit(127);
    }
    bool mounted = false;
    // 500 rounds of 20 ms give the mount about 10 s, well within the 60 s that RunOnBindfs allows
    // the child.
    for (int wait = 0; wait < 500 && !mounted; ++wait) {
        std::ifstream table("/proc/self/mountinfo");
        std::stringstream text;
        text << table.rdbuf();
        kestrix::MountEntry entry;
        // Before bindfs is ready the path already belongs to some outer mount, so a hit counts
        // only when its mount point is the one asked for.
        mounted = kestrix::MountHolding(text.str(), point + "/x", &entry) && entry.point == point;
        if (!mounted) {
            int status = 0;
            // WNOHANG makes this a mere look: it returns the pid only once bindfs has ended, for
            // example because it is not installed. The process is then already collected, so
            // nothing is left to clean up.
            if (waitpid(daemon, &status, WNOHANG) == daemon) return kNoMount;  // no bindfs here
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    long code = 0;
    std::string text;
    if (mounted) {
        const std::string path = point + "/project.db";
        // Opened in memory first, so that a refusal throws out of ChangeDatabaseName while db
        // lives on and can still be asked for its last error.
        CKestrix db(":memory:", CKestrix::DefaultFileSystem);
        try {
            db.ChangeDatabaseName(path, CKestrix::DotFileSystem);
            // Query gives an empty string for a statement that went well, so failed stays empty
            // only if both statements did.
            std::string failed = Query(db, QStringLiteral("CREATE TABLE t(x)"));
            failed += Query(db, QStringLiteral("INSERT INTO t VALUES(1)"));
            // A second connection reads the row while the first is still open, which shows that
            // the two share the database on this mount.
            CKestrix again(path, CKestrix::DotFileSystem);
            if (!failed.empty()) {
                // 1 means a write failed and 2 that the second connection did not see the row; a
                // refusal brings the library's own number instead.
                code = 1;
                text = failed;
            } else if (Query(again, QStringLiteral("SELECT x FROM t")) != "1") {
                code = 2;
            }
        } catch (const std::exception& error) {
            // The exception and the connection's last error say the same.
            code = db.GetLastError(&text);
            if (text != error.what())
                text = "the exception says \"" + std::string(error.what()) + "\", the last error \"" + text + "\"";
        }
    }
    // The mount is detached while its daemon still runs, and MNT_DETACH does so even if something
    // there is still in use.
    umount2(point.c_str(), MNT_DETACH);
    kill(daemon, SIGTERM);
    waitpid(daemon, nullptr, 0);
    // Comes after the clean-up, because when the wait ran out the daemon was still running and had
    // to be stopped first.
    if (!mounted) return kNoMount;
    std::printf("%ld|%s\n", code, text.c_str());
    return 0;
}

struct Outcome {
    // False means that this machine could not make the mount or the child hung; code and text then
    // say nothing.
    bool ran = false;
    long code = 0;
    std::string text;
};

Outcome RunOnBindfs(const QString& dir, const QStringList& options) {
    QProcess process;
    kestrix_test::StartChild(process, QStringLiteral("shared_on_bindfs"), QStringList{dir} + options);
    Outcome outcome;
    if (!process.waitForFinished(60000)) {
        process.kill();
        process.waitForFinished();
        // ADD_FAILURE records the hang and goes on, which is needed here because an ASSERT cannot
        // be used in a function that returns a value.
        ADD_FAILURE() << "the child on bindfs hung";
        return outcome;
    }
    if (process.exitCode() == kNoMount) return outcome;
    outcome.ran = true;
    const QByteArray line = process.readAllStandardOutput().trimmed();
    const qsizetype bar = line.indexOf('|');
    // -100 marks output without a bar. It equals neither the 0 nor the -1 the test expects, and
    // the whole output is kept as text to show what came instead.
    outcome.code = bar < 0 ? -100 : line.left(bar).toLong();
    outcome.text = bar < 0 ? line.toStdString() : line.mid(bar + 1).toStdString();
    return outcome;
}

TEST(SharedStorageRefusal, AFuseMountWithoutExtendedAttributesIsRefusedNamingItsMountAndTheReason) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    TempProject project;
    // The control run: with no options the mount must work, so the refusal further down can only
    // be due to "--xattr-none".
    const Outcome sound = RunOnBindfs(project.dir(), {});
    if (!sound.ran) GTEST_SKIP() << "no bindfs or no mount namespace here (scripts/install-deps.sh test)";
    EXPECT_EQ(sound.code, 0) << sound.text;

    // A fresh project gives the second run an empty source folder; in the first one the database
    // of the control run would already be there.
    TempProject other;
    const Outcome refused = RunOnBindfs(other.dir(), {QStringLiteral("--xattr-none")});
    // No skip here, as the control run has shown that bindfs and the namespace are available.
    ASSERT_TRUE(refused.ran);
    EXPECT_EQ(refused.code, -1) << refused.text;
    // The message names the resolved mount point, so the expected one goes through the same
    // function in case the temporary folder lies behind a symbolic link.
    const std::string point = kestrix::RealDatabasePath((other.dir().toStdString() + "/mount").c_str());
    for (const std::string& part :
         {"(mount point \"" + point + "\", type fuse", std::string("cannot hold a database shared between machines"),
          std::string("keeps no extended attributes")})
        EXPECT_NE(refused.text.find(part), std::string::npos) << part << " in " << refused.text;
    // Refused before anything was made there.
    EXPECT_FALSE(QFile::exists(other.dir() + QStringLiteral("/source/project.db")));
    // Looked for in source, because the mount was gone with the child and bindfs passes whatever
    // is written to the mount on to that folder.
    EXPECT_FALSE(QFile::exists(other.dir() + QStringLiteral("/source/project.db.dbsync")));
}

}  // namespace
