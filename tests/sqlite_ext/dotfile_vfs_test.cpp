#include "support/child.h"
#include "support/fixtures.h"
#include "support/lock_holder.h"

#include <kestrix/kestrix.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSqlError>
#include <QSqlQuery>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <thread>
#include <vector>

using kestrix_test::Query;
using kestrix_test::TempProject;

namespace {

const char* const kLayer = "winDotFile";

std::string MarkerOf(const std::string& path) { return path + ".dbsync"; }

bool Exists(const std::string& path) { return QFileInfo::exists(QString::fromStdString(path)); }

// Every opening registers the layer; a ":memory:" object is the cheapest one.
void EnsureLayerRegistered() { CKestrix registrar(":memory:", CKestrix::DefaultFileSystem); }

// A far-away time for the marker, so that any stamp shows without waiting.
const struct timespec kLongAgo = {978307200, 0};  // 2001-01-01

void SetMarkerTimesLongAgo(const std::string& marker) {
    const struct timespec times[2] = {kLongAgo, kLongAgo};
    ASSERT_EQ(utimensat(AT_FDCWD, marker.c_str(), times, 0), 0);
}

bool ModifiedLongAgo(const std::string& marker) {
    struct stat info {};
    return stat(marker.c_str(), &info) == 0 && info.st_mtim.tv_sec == kLongAgo.tv_sec;
}

bool AccessedLongAgo(const std::string& marker) {
    struct stat info {};
    return stat(marker.c_str(), &info) == 0 && info.st_atim.tv_sec == kLongAgo.tv_sec;
}

// A connection of the plain SQLite interface on the layer; no busy waiting.
class RawConnection {
public:
    explicit RawConnection(const std::string& path) {
        sqlite3_open_v2(path.c_str(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, kLayer);
    }
    ~RawConnection() { sqlite3_close_v2(m_db); }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    sqlite3* handle() const { return m_db; }
    int Exec(const char* sql) { return sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr); }
    sqlite3_file* File(int op = SQLITE_FCNTL_FILE_POINTER) {
        sqlite3_file* file = nullptr;
        sqlite3_file_control(m_db, "main", op, &file);
        return file;
    }
    // The layer's answer to SQLite's "does anyone hold RESERVED?", or -1.
    int CheckReservedLock() {
        sqlite3_file* file = File();
        int reserved = -1;
        if (file->pMethods->xCheckReservedLock(file, &reserved) != SQLITE_OK) return -1;
        return reserved;
    }

private:
    sqlite3* m_db = nullptr;
};

// A SELECT stepped to its first row and kept there: its connection holds
// SHARED until the read is destroyed.
class OpenRead {
public:
    explicit OpenRead(RawConnection& connection) {
        sqlite3_prepare_v2(connection.handle(), "SELECT x FROM t", -1, &m_statement, nullptr);
        m_result = sqlite3_step(m_statement);
    }
    ~OpenRead() { sqlite3_finalize(m_statement); }
    OpenRead(const OpenRead&) = delete;
    OpenRead& operator=(const OpenRead&) = delete;
    int result() const { return m_result; }

private:
    sqlite3_stmt* m_statement = nullptr;
    int m_result = SQLITE_ERROR;
};

class DotFileLayer : public ::testing::Test {
protected:
    static void SetUpTestSuite() { EnsureLayerRegistered(); }
    void CreateTable(RawConnection& connection) {
        ASSERT_EQ(connection.Exec("CREATE TABLE t(x); INSERT INTO t VALUES(1), (2)"), SQLITE_OK);
    }

    TempProject project;
    const std::string path = project.path();
};

}  // namespace

// Opens objects on several threads at once as the first openings of its
// process; the exit code is the number of layers registered under the name.
KESTRIX_CHILD(register_from_threads) {
    std::vector<std::thread> openers;
    for (int i = 0; i < 8; ++i) openers.emplace_back(EnsureLayerRegistered);
    for (std::thread& opener : openers) opener.join();
    int registrations = 0;
    for (sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr); vfs; vfs = vfs->pNext)
        if (std::string(vfs->zName) == kLayer) ++registrations;
    return registrations;
}

TEST_F(DotFileLayer, IsRegisteredOnceAndNotAsTheDefault) {
    EXPECT_EQ(kestrix_test::RunChild(QStringLiteral("register_from_threads")), 1);
    EXPECT_STREQ(sqlite3_vfs_find(nullptr)->zName, "unix");
    // The layer's own fields lie behind the whole base file object.
    EXPECT_GT(sqlite3_vfs_find(kLayer)->szOsFile, sqlite3_vfs_find("unix")->szOsFile);
}

TEST_F(DotFileLayer, MarkerAppearsAtTheFirstLockAndOnlyForTheMainDatabase) {
    RawConnection connection(path);
    EXPECT_FALSE(Exists(MarkerOf(path)));
    EXPECT_EQ(connection.CheckReservedLock(), 0);
    EXPECT_FALSE(Exists(MarkerOf(path))) << "asking about other connections must not create the marker";

    CreateTable(connection);
    ASSERT_TRUE(Exists(MarkerOf(path)));
    EXPECT_EQ(QFileInfo(QString::fromStdString(MarkerOf(path))).size(), 0);

    // Journal and temporary files keep the base layer's methods: their
    // writes, syncs and closes work, and no marker is made for them.
    ASSERT_EQ(connection.Exec("PRAGMA temp_store = FILE; BEGIN; INSERT INTO t VALUES(3);"
                              "CREATE TEMP TABLE scratch AS SELECT * FROM t"),
              SQLITE_OK);
    sqlite3_file* journal = connection.File(SQLITE_FCNTL_JOURNAL_POINTER);
    ASSERT_TRUE(journal && journal->pMethods);
    EXPECT_NE(journal->pMethods->xLock, connection.File()->pMethods->xLock);
    ASSERT_EQ(connection.Exec("COMMIT"), SQLITE_OK);
    EXPECT_EQ(QDir(project.dir()).entryList({QStringLiteral("*.dbsync")}, QDir::Files),
              QStringList{QStringLiteral("project.db.dbsync")});
}

// SQLite asks this at SHARED to tell a live writer's journal from one that a
// crashed writer left behind; at SHARED the answer must be 0.
TEST_F(DotFileLayer, ReservedLockCheckReflectsWhoHoldsTheMarker) {
    RawConnection first(path);
    RawConnection second(path);
    CreateTable(first);
    EXPECT_EQ(second.CheckReservedLock(), 0) << "nobody holds the marker";
    {
        OpenRead read(first);
        ASSERT_EQ(read.result(), SQLITE_ROW);
        EXPECT_EQ(first.CheckReservedLock(), 0) << "own SHARED";
        EXPECT_EQ(second.CheckReservedLock(), 1) << "the other connection holds the marker";
        EXPECT_EQ(second.Exec("SELECT count(*) FROM t"), SQLITE_BUSY) << "the probe kept the marker";
    }
    ASSERT_EQ(first.Exec("BEGIN IMMEDIATE"), SQLITE_OK);
    EXPECT_EQ(first.CheckReservedLock(), 1) << "own RESERVED";
    EXPECT_EQ(second.CheckReservedLock(), 1);
    ASSERT_EQ(first.Exec("COMMIT"), SQLITE_OK);
    EXPECT_EQ(second.CheckReservedLock(), 0);
}

TEST_F(DotFileLayer, MarkerThatCannotBeOpenedIsAnIoErrorWithItsSystemError) {
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(MarkerOf(path))));
    RawConnection connection(path);
    EXPECT_EQ(connection.Exec("SELECT count(*) FROM sqlite_master"), SQLITE_IOERR);
    EXPECT_EQ(sqlite3_extended_errcode(connection.handle()), SQLITE_IOERR_LOCK);
    int lastErrno = 0;
    ASSERT_EQ(sqlite3_file_control(connection.handle(), "main", SQLITE_FCNTL_LAST_ERRNO, &lastErrno), SQLITE_OK);
    EXPECT_EQ(lastErrno, EISDIR);
}

// ---- Through CKestrix on the shared file system ---------------------------

namespace {

class SharedStorage : public ::testing::Test {
protected:
    void SetUp() override {
        db = std::make_unique<CKestrix>(path, CKestrix::DotFileSystem);
        ASSERT_EQ(Query(*db, QStringLiteral("CREATE TABLE t(x)")), "");
    }
    // The error number of a read by another object of this process.
    long ReadElsewhere() {
        CKestrix other(path, CKestrix::DotFileSystem);
        other.SetLockWaitTimeout(100);
        long version = 0;
        other.GetUserVersion(version);
        return other.GetLastError(nullptr);
    }

    TempProject project;
    const std::string path = project.path();
    const std::string marker = MarkerOf(path);
    std::unique_ptr<CKestrix> db;
};

}  // namespace

KESTRIX_CHILD(read_dotfile_database) {
    CKestrix db(args.value(0).toStdString(), CKestrix::DotFileSystem);
    db.SetLockWaitTimeout(100);
    long version = 0;
    db.GetUserVersion(version);
    return static_cast<int>(db.GetLastError(nullptr));
}

TEST_F(SharedStorage, MarkerIsAnEmptyFileThatOutlivesTheConnection) {
    ASSERT_TRUE(Exists(marker));
    EXPECT_EQ(QFileInfo(QString::fromStdString(marker)).size(), 0);
    db->CloseDatabase();
    EXPECT_TRUE(Exists(marker));
    EXPECT_EQ(ReadElsewhere(), 0) << "closing released the marker";
}

TEST_F(SharedStorage, ReadsLeaveTheMarkerTimeAndWritesStampIt) {
    SetMarkerTimesLongAgo(marker);
    EXPECT_EQ(Query(*db, QStringLiteral("SELECT count(*) FROM t")), "0");
    EXPECT_TRUE(ModifiedLongAgo(marker));

    ASSERT_TRUE(db->BeginTransaction());
    ASSERT_EQ(Query(*db, QStringLiteral("INSERT INTO t VALUES(1)")), "");
    EXPECT_FALSE(ModifiedLongAgo(marker)) << "starting to write stamps the marker";
    SetMarkerTimesLongAgo(marker);
    ASSERT_TRUE(db->Commit());
    EXPECT_FALSE(ModifiedLongAgo(marker)) << "committing stamps it again";
    EXPECT_TRUE(AccessedLongAgo(marker)) << "the access time is left as it was";
}

TEST_F(SharedStorage, ReadLockKeepsOtherConnectionsOutUntilReleased) {
    struct {
        const char* name;
        std::function<long()> read;
    } const others[] = {
        {"another object of this process", [this] { return ReadElsewhere(); }},
        {"another process",
         [this] {
             return kestrix_test::RunChild(QStringLiteral("read_dotfile_database"), {QString::fromStdString(path)});
         }},
    };
    for (const auto& other : others) {
        SCOPED_TRACE(other.name);
        CKestrix::ReadLock lock;
        ASSERT_TRUE(db->GetReadLock(lock));
        EXPECT_EQ(other.read(), 5);
        lock = CKestrix::ReadLock();
        EXPECT_EQ(other.read(), 0);
    }
}

TEST_F(SharedStorage, AnotherProcessesReadLockKeepsThisConnectionOut) {
    db->SetLockWaitTimeout(100);
    QProcess holder;
    ASSERT_TRUE(kestrix_test::StartLockHolder(holder, path, CKestrix::DotFileSystem));
    long version = 0;
    EXPECT_EQ(db->GetUserVersion(version), -2);
    EXPECT_EQ(db->GetLastError(nullptr), 5);
    EXPECT_TRUE(db->HadDatabaseLockedError());
    kestrix_test::StopLockHolder(holder);
    EXPECT_EQ(db->GetUserVersion(version), 0);
}

// ---- Crash recovery -------------------------------------------------------

namespace {

std::string CommitRecordOf(const std::string& marker);
unsigned ChangeCounterOf(const std::string& path);
struct FileFacts {
    long long size;
    unsigned long long inode;
};
FileFacts FactsOf(const std::string& path);

}  // namespace

namespace {

const int kRows = 2001;

QByteArray FileBytes(const std::string& path) {
    QFile file(QString::fromStdString(path));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

}  // namespace

// Updates every row inside a transaction with a tiny page cache, so that
// changed pages spill into the database file before any commit, then waits
// to be killed. args: the database, SQLite's synchronous setting.
KESTRIX_CHILD(die_in_write_transaction) {
    CKestrix db(args.value(0).toStdString(), CKestrix::DotFileSystem);
    if (Query(db, QStringLiteral("PRAGMA cache_size = 2")) != "" ||
        Query(db, QStringLiteral("PRAGMA synchronous = %1").arg(args.value(1))) != "" || !db.BeginTransaction())
        return 1;
    const std::string updated = Query(db, QStringLiteral("UPDATE t SET changed = 1, v = hex(randomblob(1000))"));
    if (!updated.empty()) {
        std::fprintf(stderr, "die_in_write_transaction: %s\n", updated.c_str());
        return 1;
    }
    std::printf("written\n");
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    return 0;
}

// Without syncs (synchronous OFF) nothing orders the journal before the
// database but the order of the writes: the journal's gathered writes must
// reach the file before the first changed page does.
TEST_F(SharedStorage, WriterKilledMidTransactionIsRolledBackAtTheNextOpening) {
    for (const char* synchronous : {"FULL", "OFF"}) {
        SCOPED_TRACE(std::string("synchronous ") + synchronous);
        if (!db) db = std::make_unique<CKestrix>(path, CKestrix::DotFileSystem);
        ASSERT_EQ(Query(*db, QStringLiteral("DROP TABLE t")), "");
        ASSERT_EQ(Query(*db, QStringLiteral("CREATE TABLE t(id INTEGER PRIMARY KEY, changed, v)")), "");
        ASSERT_EQ(Query(*db, QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < %1) "
                                            "INSERT INTO t SELECT i, 0, hex(zeroblob(1000)) FROM n")
                                 .arg(kRows)),
                  "");
        db.reset();
        const QByteArray committed = FileBytes(path);

        QProcess writer;
        kestrix_test::StartChild(writer, QStringLiteral("die_in_write_transaction"),
                                 {QString::fromStdString(path), QString::fromLatin1(synchronous)});
        const QDeadlineTimer deadline(60000);
        while (writer.state() == QProcess::Running && !writer.canReadLine() && !deadline.hasExpired())
            writer.waitForReadyRead(static_cast<int>(deadline.remainingTime()));
        ASSERT_EQ(writer.readLine().trimmed(), "written");
        writer.kill();  // SIGKILL: no destructor, no rollback
        writer.waitForFinished(30000);

        const std::string journal = path + "-journal";
        ASSERT_TRUE(Exists(journal)) << "the killed writer left its journal";
        ASSERT_NE(FileBytes(path), committed) << "changed pages reached the database file before the commit";

        const std::string inFlight = CommitRecordOf(MarkerOf(path));
        EXPECT_EQ(inFlight.substr(inFlight.size() - 2), " 1") << "the marker says a writer died in flight: " << inFlight;

        CKestrix reopened(path, CKestrix::DotFileSystem);
        EXPECT_EQ(Query(reopened, QStringLiteral("PRAGMA integrity_check")), "ok");
        EXPECT_EQ(Query(reopened, QStringLiteral("SELECT count(*), sum(changed) FROM t")),
                  std::to_string(kRows) + "|0");
        EXPECT_FALSE(Exists(journal));
        const FileFacts facts = FactsOf(path);
        EXPECT_EQ(CommitRecordOf(MarkerOf(path)), std::to_string(ChangeCounterOf(path)) + " " +
                                                      std::to_string(facts.size) + " " + std::to_string(facts.inode))
            << "the rollback leaves a clean record";
    }
}

// ---- Commit record, stale views, fencing ------------------------------------

namespace {

const char* const kCommitRecordAttribute = "user.kestrix.commit";

// The commit record on the marker as text ("counter size inode"); "" when none.
std::string CommitRecordOf(const std::string& marker) {
    char text[128] = {};
    const ssize_t length = getxattr(marker.c_str(), kCommitRecordAttribute, text, sizeof text - 1);
    return length > 0 ? std::string(text, static_cast<std::size_t>(length)) : std::string();
}

void SetCommitRecord(const std::string& marker, const std::string& text) {
    ASSERT_EQ(setxattr(marker.c_str(), kCommitRecordAttribute, text.data(), text.size(), 0), 0) << errno;
}

// SQLite's file change counter in the database header.
unsigned ChangeCounterOf(const std::string& path) {
    const QByteArray header = FileBytes(path).left(100);
    if (header.size() < 28) return 0;
    const auto byte = [&](int i) { return static_cast<unsigned>(static_cast<unsigned char>(header[i])); };
    return byte(24) << 24 | byte(25) << 16 | byte(26) << 8 | byte(27);
}

FileFacts FactsOf(const std::string& path) {
    struct stat info {};
    stat(path.c_str(), &info);
    return {static_cast<long long>(info.st_size), static_cast<unsigned long long>(info.st_ino)};
}

std::string ErrorText(const CKestrix& db) {
    std::string text;
    db.GetLastError(&text);
    return text;
}

}  // namespace

TEST_F(SharedStorage, EveryCommitLeavesTheNewCounterSizeAndInodeOnTheMarker) {
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(Query(*db, QStringLiteral("INSERT INTO t VALUES(randomblob(40000))")), "");
        const FileFacts facts = FactsOf(path);
        EXPECT_EQ(CommitRecordOf(marker), std::to_string(ChangeCounterOf(path)) + " " + std::to_string(facts.size) +
                                              " " + std::to_string(facts.inode));
    }
    EXPECT_EQ(QFileInfo(QString::fromStdString(marker)).size(), 0) << "the marker stays an empty file";
    const std::string before = CommitRecordOf(marker);
    EXPECT_EQ(Query(*db, QStringLiteral("SELECT count(*) FROM t")), "3");
    EXPECT_EQ(CommitRecordOf(marker), before) << "a read records nothing";
}

// A view older than the last recorded commit is what a network client's
// caches show; the first lock must refuse it before SQLite reads a page. On
// local storage no view is stale: a file older than its record was copied
// back over itself and is used as it is.
TEST_F(SharedStorage, ViewOlderThanTheRecordedCommitFailsOnNetworkStorageBeforeAnythingIsRead) {
    const bool network = kestrix_test::SecondMountGiven();
    ASSERT_EQ(Query(*db, QStringLiteral("INSERT INTO t VALUES(1)")), "");
    db.reset();
    const unsigned counter = ChangeCounterOf(path);
    const FileFacts facts = FactsOf(path);
    const auto record = [&](long long counterDelta, long long sizeDelta, long long inodeDelta) {
        return std::to_string(static_cast<unsigned>(counter + counterDelta)) + " " +
               std::to_string(facts.size + sizeDelta) + " " + std::to_string(facts.inode + inodeDelta);
    };
    const struct {
        const char* name;
        std::string record;
        bool stale;
    } cases[] = {
        {"counter behind the record", record(1, 0, 0), true},
        {"recorded counter with another size", record(0, 32768, 0), true},
        {"counter ahead: a writer that recorded nothing", record(-1, -32768, 0), false},
        {"record of another file at that path", record(5, 0, 1), false},
        {"record that is not one", "garbage", false},
        {"writer left in flight, its journal not to be seen", record(0, 0, 0) + " 1", true},
    };
    const QByteArray bytes = FileBytes(path);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetCommitRecord(marker, c.record);
        CKestrix reader(path, CKestrix::DotFileSystem);
        reader.SetLockWaitTimeout(100);
        long version = -1;
        const long read = reader.GetUserVersion(version);
        if (!c.stale || !network) {
            EXPECT_EQ(read, 0) << ErrorText(reader);
            continue;
        }
        EXPECT_EQ(read, -2);
        EXPECT_EQ(reader.GetLastError(nullptr), 10);
        const std::string text = ErrorText(reader);
        EXPECT_NE(text.find("the database file is seen here"), std::string::npos) << text;
        EXPECT_NE(text.find("stale view"), std::string::npos) << text;
        EXPECT_EQ(CommitRecordOf(marker), c.record) << "a refused view records nothing";
        EXPECT_EQ(FileBytes(path), bytes) << "nothing was written";
    }
}

namespace {

// What an operator or another program may do to the marker while a
// connection holds it.
struct MarkerAttack {
    const char* name;
    std::function<void(const std::string& marker)> attack;
    const char* expected;  // in the failed commit's text
    bool networkOnly = false;
};

const MarkerAttack kMarkerAttacks[] = {
    {"deleted", [](const std::string& m) { std::remove(m.c_str()); }, "was deleted"},
    {"renamed", [](const std::string& m) { std::rename(m.c_str(), (m + ".old").c_str()); }, "was renamed"},
    {"replaced by a new file",
     [](const std::string& m) {
         QFile(QString::fromStdString(m + ".new")).open(QIODevice::WriteOnly);
         std::rename((m + ".new").c_str(), m.c_str());
     },
     "was replaced by another file"},
    {"replaced by a FIFO",
     [](const std::string& m) {
         std::remove(m.c_str());
         mkfifo(m.c_str(), 0666);
     },
     "was replaced by another file"},
    {"replaced by a symbolic link to itself",
     [](const std::string& m) {
         std::rename(m.c_str(), (m + ".old").c_str());
         symlink((m + ".old").c_str(), m.c_str());
     },
     "was replaced by another file"},
    // What a holder cut off from a network file system finds once it is
    // back: its lock looks intact, but another client took it meanwhile and
    // committed.
    {"marked with another writer's commit",
     [](const std::string& m) { setxattr(m.c_str(), kCommitRecordAttribute, "7 32768 1", 9, 0); },
     "shows a commit of another connection made while this one held it", true},
};

}  // namespace

// Fencing: once the marker is not the file at its path any more, another
// connection may hold the new one; the writer must fail and SQLite roll its
// transaction back, whether its pages reached the file already or not.
TEST_F(SharedStorage, WriterWhoseMarkerWasTakenAwayFailsAndLosesNothingCommitted) {
    ASSERT_EQ(Query(*db, QStringLiteral("INSERT INTO t VALUES(0)")), "");
    for (const bool spilled : {false, true}) {
        for (const MarkerAttack& attack : kMarkerAttacks) {
            // A local file system never takes a lock away from its holder.
            if (attack.networkOnly && !kestrix_test::SecondMountGiven()) continue;
            SCOPED_TRACE(std::string(attack.name) + (spilled ? ", changed pages already in the file" : ""));
            ASSERT_EQ(Query(*db, QStringLiteral("PRAGMA cache_size = %1").arg(spilled ? 2 : 2000)), "");
            ASSERT_TRUE(db->BeginTransaction());
            ASSERT_EQ(Query(*db, QStringLiteral("INSERT INTO t SELECT randomblob(3000) FROM "
                                                "(WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                                                "WHERE i < 200) SELECT i FROM n)")),
                      "");
            attack.attack(marker);
            EXPECT_FALSE(db->Commit());
            EXPECT_EQ(db->GetLastError(nullptr), 10);
            const std::string text = ErrorText(*db);
            EXPECT_NE(text.find("the change marker \"" + marker + "\""), std::string::npos) << text;
            EXPECT_NE(text.find(attack.expected), std::string::npos) << text;
            if (db->InTransaction()) db->Rollback();

            std::remove(marker.c_str());
            std::remove((marker + ".old").c_str());
            CKestrix checker(path, CKestrix::DotFileSystem);
            EXPECT_EQ(Query(checker, QStringLiteral("PRAGMA integrity_check")), "ok");
            EXPECT_EQ(Query(checker, QStringLiteral("SELECT count(*) FROM t")), "1") << "rolled back";
            EXPECT_FALSE(Exists(path + "-journal"));
        }
    }
    EXPECT_EQ(Query(*db, QStringLiteral("INSERT INTO t VALUES(1)")), "") << "a new marker serves again";
}

TEST_F(SharedStorage, MemoryMappingStaysOff) {
    EXPECT_EQ(Query(*db, QStringLiteral("PRAGMA mmap_size = 268435456")), "0");
    EXPECT_EQ(Query(*db, QStringLiteral("PRAGMA mmap_size")), "0");
    EXPECT_EQ(Query(*db, QStringLiteral("SELECT count(*) FROM t")), "0");
}

// ---- Plain and shared connections on one file -------------------------------

namespace {

// Runs one statement on a fresh connection (file system in args[1]) that
// waits at most 100 ms for locks; the exit code is the library's error number.
KESTRIX_CHILD(run_statement) {
    CKestrix db(args.value(0).toStdString(), static_cast<CKestrix::FileSystem>(args.value(1).toInt()));
    db.SetLockWaitTimeout(100);
    QSqlQuery query(db.GetDatabase());
    if (query.exec(args.value(2))) return 0;
    return query.lastError().nativeErrorCode().toInt();
}

}  // namespace

TEST_F(SharedStorage, PlainAndSharedConnectionsExcludeEachOther) {
    db.reset();
    const auto shared = CKestrix::DotFileSystem;
    const auto plain = CKestrix::DefaultFileSystem;
    const QString write = QStringLiteral("INSERT INTO t VALUES(1)");
    const QString read = QStringLiteral("SELECT count(*) FROM t");
    const struct {
        const char* name;
        CKestrix::FileSystem holder;
        const char* holding;  // "exclusive" or "read"
        CKestrix::FileSystem other;
        QString statement;
        int expected;
    } cases[] = {
        {"shared writer holds, plain reader", shared, "exclusive", plain, read, 5},
        {"shared writer holds, plain writer", shared, "exclusive", plain, write, 5},
        {"plain writer holds, shared reader", plain, "exclusive", shared, read, 5},
        {"plain reader holds, shared writer", plain, "read", shared, write, 5},
        {"plain reader holds, shared reader", plain, "read", shared, read, 0},
        {"shared reader holds, plain writer", shared, "read", plain, write, 5},
        {"shared reader holds, plain reader", shared, "read", plain, read, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QProcess holder;
        ASSERT_TRUE(kestrix_test::StartLockHolder(holder, path, c.holder, QString::fromLatin1(c.holding)));
        EXPECT_EQ(kestrix_test::RunChild(
                      QStringLiteral("run_statement"),
                      {QString::fromStdString(path), QString::number(static_cast<int>(c.other)), c.statement}),
                  c.expected);
        kestrix_test::StopLockHolder(holder);
    }
    EXPECT_EQ(kestrix_test::RunChild(QStringLiteral("run_statement"),
                                     {QString::fromStdString(path), QString::number(static_cast<int>(plain)), write}),
              0);
    CKestrix checker(path, shared);
    EXPECT_EQ(Query(checker, read), "1") << "only the last write, made with nobody holding a lock";
}
