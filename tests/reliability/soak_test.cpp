// Eight processes work on one database file at once, as the editor and the
// index services of several machines do: four index bins in transactions,
// two run the mob-indexing cycle, one cleans up, one reads. Each logs what it
// committed; afterwards the file must be sound and hold exactly that. With a
// second mount given (support/fixtures.h), every other process works through
// it, as on another machine.
//   KESTRIX_SOAK_SECONDS (default 20) and KESTRIX_SOAK_SEED set a longer or
//   another run.
#include "reliability/workload.h"
#include "support/child.h"
#include "support/fixtures.h"

#include <kestrix/kestrix.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSqlQuery>
#include <QTextStream>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>

using kestrix_test::CallFailure;
using kestrix_test::Query;

namespace {

using Clock = std::chrono::steady_clock;

// Host part of the indexer names. Open() registers names such as "soakhost/writer0", so the
// processes differ in the part after the slash.
const char* const kHost = "soakhost";

// What generation `generation` of a writer's bin holds; script bins end in "/s".
kestrix_test::PassContent SoakPass(const std::string& bin, unsigned long generation) {
    // The size test comes first because size() - 2 would wrap for a shorter name and compare()
    // would throw. "writer0/s" is a script bin, "writer0/n5" is not.
    const bool script = bin.size() > 2 && bin.compare(bin.size() - 2, 2, "/s") == 0;
    std::vector<std::string> shared;
    // Even generations also carry one of three mobs that the writers have in common: generation 8
    // gives urn:shared:2, generation 10 urn:shared:4 and generation 12 urn:shared:0. The writers
    // thus meet on the same mobs although their bins are separate.
    if (generation % 2 == 0) shared.push_back("urn:shared:" + std::to_string(generation % 6));
    // A bin has one to four mobs of its own: generation 7 makes four and generation 8 one, so a
    // new pass may have to drop mobs of an earlier one. The content depends on nothing but the
    // name and the generation, which lets the parent rebuild it from a log line.
    return kestrix_test::MakePass(bin, script ? CKestrix::Script : CKestrix::Bin, generation, 1 + int(generation % 4),
                                  shared);
}

void Sleep(int milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

// One soak process: its connection, its clock and its record of outcomes.
// A false with the busy or locked error is contention and is retried; any
// other error, and a false without one where the work was there to do, is a
// violation.
class Participant {
public:
    // The positions must match the StartChild call in the test: 0 path, 1 file system, 2 seconds,
    // 3 seed, 5 name, 6 log file. Position 4 is the role, which soak_participant reads itself. The
    // deadline is set before Open() runs, so time spent connecting counts towards the run.
    explicit Participant(const QStringList& args)
        : m_path(args.value(0).toStdString()),
          m_fileSystem(static_cast<CKestrix::FileSystem>(args.value(1).toInt())),
          m_deadline(Clock::now() + std::chrono::seconds(args.value(2).toInt())),
          m_random(args.value(3).toUInt()),
          m_name(args.value(5).toStdString()),
          m_log(std::fopen(args.value(6).toLocal8Bit().constData(), "a")) {
        Open();
    }
    ~Participant() {
        if (m_log) std::fclose(m_log);
    }

    CKestrix& db() { return *m_db; }
    bool Running() const { return Clock::now() < m_deadline; }
    // Gives 0 to below - 1, so Random(5) gives 0 to 4. The argument must be at least 1, because 0
    // - 1 wraps to the largest unsigned number.
    unsigned Random(unsigned below) { return std::uniform_int_distribution<unsigned>(0, below - 1)(m_random); }
    const std::string& name() const { return m_name; }

    // A fresh connection, for a state that the object cannot leave by itself.
    void Open() {
        // The old object is destroyed before the next is made, so the process does not hold two at
        // once. The busy handler is set before SetIndexer so that this call can already wait for a
        // lock. An error other than busy or locked counts as a violation here even if a later
        // attempt succeeds.
        for (int attempt = 0; attempt < 100; ++attempt) {
            m_db.reset();
            m_db = std::make_unique<CKestrix>(m_path, m_fileSystem);
            m_db->SetBusyHandler(&m_busy);
            if (m_db->SetIndexer(std::string(kHost) + "/" + m_name)) return;
            Note({"SetIndexer", m_db->GetLastError(nullptr), {}});
        }
        // Caught in soak_participant, which ends the process with exit code 3.
        throw std::runtime_error(m_name + ": cannot set the indexer");
    }

    void Note(const CallFailure& failure) {
        // In SQLite 5 is SQLITE_BUSY and 6 is SQLITE_LOCKED. Error 0, a false without an error,
        // goes on to Violation, as does the -1 that RunCycle gives for a file it cannot write. A
        // caller for whom error 0 is a normal answer must test for it before it calls Note.
        if (failure.error != 5 && failure.error != 6) {
            Violation(kestrix_test::Describe(failure));
            return;
        }
        ++m_busyErrors;
    }
    void Violation(const std::string& what) {
        ++m_violations;
        std::fprintf(stderr, "%s: VIOLATION: %s\n", m_name.c_str(), what.c_str());
    }
    CallFailure Failed(const std::string& call) {
        // To be called straight after the failed call, since a further call on the connection may
        // replace the last error.
        CallFailure failure{call, 0, {}};
        failure.error = m_db->GetLastError(&failure.text);
        return failure;
    }
    void Log(const std::string& line) {
        std::fprintf(m_log, "%s\n", line.c_str());
        // Flushed line by line, so that what was logged is in the file even if the parent has to
        // kill this process.
        std::fflush(m_log);
        ++m_done;
    }
    // Ends an explicit transaction that failed; a stuck object is replaced.
    void RollBack() {
        if (!m_db->InTransaction()) return;
        // A rollback can report failure and still have ended the transaction, so the object is
        // replaced only if it says that the transaction is open. Otherwise the next pass would
        // start inside the old one.
        if (!m_db->Rollback()) {
            Note(Failed("Rollback"));
            if (m_db->InTransaction()) Open();
        }
    }
    int Finish() const {
        std::fprintf(stderr, "%s: %d committed, %d busy errors, %d violations\n", m_name.c_str(), m_done, m_busyErrors,
                     m_violations);
        // Busy errors leave the exit code at 0. A violation gives 2, which the parent tells apart
        // from the 3 of an exception.
        return m_violations == 0 ? 0 : 2;
    }

private:
    std::string m_path;
    CKestrix::FileSystem m_fileSystem;
    Clock::time_point m_deadline;
    std::mt19937 m_random;
    std::string m_name;
    std::FILE* m_log;
    // Must stay declared before m_db: members are destroyed in reverse order, so the connection,
    // which was given the address of this handler, goes first.
    kestrix_test::PacedBusyHandler m_busy;
    std::unique_ptr<CKestrix> m_db;
    int m_done = 0;
    int m_busyErrors = 0;
    int m_violations = 0;
};

// Indexes its own bins, new ones now and then, each pass in a transaction
// (exclusive or deferred); every seventh pass is rolled back on purpose.
void RunWriter(Participant& p) {
    std::vector<std::string> bins;
    // The writer's name starts the name of its bins, so no two writers index the same bin and a
    // writer's own log settles what its bins must hold. The bin "s" becomes a script bin in
    // SoakPass.
    for (const char* bin : {"b0", "b1", "b2", "s"}) bins.push_back(p.name() + "/" + bin);
    std::map<std::string, unsigned long> generations;
    while (p.Running()) {
        // About one round in ten adds a bin. The list only grows, so its size gives an unused
        // name: the first is n4, after the four above.
        if (p.Random(10) == 0) bins.push_back(p.name() + "/n" + std::to_string(bins.size()));
        const std::string bin = bins[p.Random(unsigned(bins.size()))];
        // The number is used up even if the pass fails or is rolled back. Content left behind by a
        // lost pass therefore differs from that of the last committed one and shows in the final
        // comparison.
        const unsigned long generation = ++generations[bin];
        const bool exclusive = generation % 3 == 0;
        if (!(exclusive ? p.db().BeginExclusiveTransaction() : p.db().BeginTransaction())) {
            p.Note(p.Failed("BeginTransaction"));
            continue;
        }
        const std::optional<CallFailure> failure = kestrix_test::RunPass(p.db(), SoakPass(bin, generation));
        if (failure) p.Note(*failure);
        // A completed pass has ended itself and RunPass closes a failed one, so none may be open
        // here in either case.
        if (p.db().IsIndexingBin()) p.Violation("the pass of " + bin + " stayed open");
        if (!failure && generation % 7 != 0) {
            bool committed = false;
            // SQLite keeps a transaction open when its COMMIT is refused as busy, so the same work
            // can be committed on a later attempt.
            for (int attempt = 0; attempt < 3 && !committed; ++attempt) {
                committed = p.db().Commit();
                if (!committed) p.Note(p.Failed("Commit"));
            }
            if (committed) {
                // Written after the commit has succeeded, because the parent takes a bin's last
                // line as its content. A line reads "commit writer0/b1 12".
                p.Log("commit " + bin + " " + std::to_string(generation));
                // Let the others at the file between passes.
                Sleep(1 + int(p.Random(5)));
                continue;
            }
        }
        // Reached by a failed pass, by generations 7, 14 and so on, and by a commit refused three
        // times.
        p.RollBack();
        // An object that still reports an open pass after the rollback is replaced before the next
        // round.
        if (p.db().IsIndexingBin()) p.Open();
    }
}

// Ends an entry that a failed cycle left open.
void CloseEntry(Participant& p) {
    for (int attempt = 0; attempt < 10; ++attempt) {
        // False without an error means that there was no entry left to end, which serves as well
        // as success. The right-hand side runs only after a false, so it reads the error of this
        // very call.
        if (p.db().EndIndexingMob(CKestrix::Failed, "") || p.db().GetLastError(nullptr) == 0) return;
        p.Note(p.Failed("EndIndexingMob"));
    }
    // After ten refusals the object is given up, so that the next cycle starts without an entry.
    p.Open();
}

// The mob-indexing cycle, every sixth one failing; one of the two indexers
// wraps each cycle in a transaction.
void RunMobIndexer(Participant& p, bool inTransactions) {
    for (int cycle = 0; p.Running(); ++cycle) {
        // The counter also advances after a failure or an empty cycle, so a process does not use a
        // file name twice. The fourth cycle of indexer0 has soak/indexer0/3.pat.
        const std::string patFile = "soak/" + p.name() + "/" + std::to_string(cycle) + ".pat";
        // Cycles 5, 11, 17 and so on end as Failed, and for these RunCycle writes no file.
        const CKestrix::IndexerStatus end = cycle % 6 == 5 ? CKestrix::Failed : CKestrix::Completed;
        if (inTransactions && !p.db().BeginTransaction()) {
            p.Note(p.Failed("BeginTransaction"));
            continue;
        }
        std::string indexed;
        // There are three outcomes: a failure, a recorded cycle with the mob in `indexed`, or no
        // failure and an empty `indexed`, when there was nothing to record.
        const std::optional<CallFailure> failure = kestrix_test::RunCycle(p.db(), patFile, end, &indexed);
        if (failure) {
            p.Note(*failure);
            if (!inTransactions) {
                CloseEntry(p);
                continue;
            }
            // The entry the object holds may not survive the rollback, and its
            // id may go to another indexer's next entry: start afresh.
            p.RollBack();
            p.Open();
            Sleep(5 + int(p.Random(20)));
            continue;
        }
        if (inTransactions) {
            // With nothing indexed the transaction is rolled back, and `committed` then says just
            // that it was closed without trouble.
            const bool committed = !indexed.empty() ? p.db().Commit() : p.db().Rollback();
            if (!committed) {
                p.Note(p.Failed(indexed.empty() ? "Rollback" : "Commit"));
                p.RollBack();
                // The file is not part of the transaction: RunCycle wrote it before the commit was
                // tried. Left in place, it would lie on disk without an entry that owns it.
                QFile::remove(kestrix_test::PatFilePath(p.db(), patFile));
                continue;
            }
        }
        if (indexed.empty()) {
            // Without a pause the loop would spin for as long as there is nothing to index.
            Sleep(20);
            continue;
        }
        // The path comes last because PatFileHistory finds a file's lines by their ending. Cycles
        // that ended as Failed are logged too.
        p.Log("cycle " + indexed + " " + std::to_string(int(end)) + " " + patFile);
    }
}

// The clean-ups, the removal of completed entries (their files go with the
// next RemoveStalePatFiles) and of scratch bins of its own.
void RunCleaner(Participant& p) {
    for (int round = 0; p.Running(); ++round) {
        if (std::optional<CallFailure> failure = kestrix_test::RunCleanups(p.db())) p.Note(*failure);
        // Rounds 0, 3, 6 and so on remove up to two completed entries; rounds 0, 5, 10 and so on
        // make and delete a scratch bin. Round 15 does both.
        if (round % 3 == 0) {
            std::vector<CKestrix::int64> ids;
            {
                // The inner block destroys the query before the deletion starts, so that its
                // SELECT does not stay open and hold a read lock on the file.
                QSqlQuery query(p.db().GetDatabase());
                if (query.exec(
                        QStringLiteral("SELECT id FROM mobindexer WHERE statusid = 4 ORDER BY random() LIMIT 2")))
                    while (query.next()) ids.push_back(query.value(0).toLongLong());
            }
            if (!ids.empty() && !p.db().DeleteMobIndexerEntries(ids)) p.Note(p.Failed("DeleteMobIndexerEntries"));
            if (!p.db().RemoveStalePatFiles()) p.Note(p.Failed("RemoveStalePatFiles"));
        }
        if (round % 5 == 0) {
            const std::string bin = "cleaner/scratch" + std::to_string(round);
            if (std::optional<CallFailure> failure =
                    kestrix_test::RunPass(p.db(), kestrix_test::MakePass(bin, CKestrix::Bin, 1, 2))) {
                p.Note(*failure);
            } else {
                const CKestrix::int64 id = kestrix_test::FindBinId(p.db(), bin);
                // FindBinId gives 0 both for a missing bin and for an error, and the last error
                // tells them apart. Error 0 means that the bin just completed is gone, which Note
                // counts as a violation.
                if (id == 0)
                    p.Note(p.Failed("FindBin"));
                else if (!p.db().DeleteBins({id}))
                    p.Note(p.Failed("DeleteBins"));
                else
                    p.Log("deleted " + bin);
            }
        }
        Sleep(30);
    }
}

bool KeyByName(CKestrix::BinData& bin, std::string& key, void*) {
    key = bin.name;
    return true;
}

// Reads what the others write, now and then under a read lock held a while.
void RunReader(Participant& p) {
    for (int round = 0; p.Running(); ++round) {
        // The results of these reads are dropped. What counts is that each call succeeds, or fails
        // with contention, while the other processes write.
        unsigned long count = 0;
        if (!p.db().GetNumMasterMobs(count)) p.Note(p.Failed("GetNumMasterMobs"));
        if (!p.db().GetNumIndexCompletedMobs(count)) p.Note(p.Failed("GetNumIndexCompletedMobs"));
        if (!p.db().GetNumUnindexedMobs(count)) p.Note(p.Failed("GetNumUnindexedMobs"));
        std::map<std::string, CKestrix::BinData> bins;
        if (!p.db().LoadBinDataMap(KeyByName, nullptr, bins)) p.Note(p.Failed("LoadBinDataMap"));
        std::map<std::string, unsigned long> allBins;
        if (!p.db().GetAllBins(allBins)) p.Note(p.Failed("GetAllBins"));
        long type = 0;
        std::string name;
        unsigned long modified = 0;
        CKestrix::int64 mobId = 0;
        // Names the second mob of a writer's first bin, for example urn:writer2/b0:1. It may be
        // absent: a bin whose generation is a multiple of four has one mob of its own.
        const std::string smpteid = "urn:writer" + std::to_string(p.Random(4)) + "/b0:1";
        if (p.db().FindMob(smpteid, type, name, modified, mobId, nullptr)) {
            std::vector<CKestrix::MobIDOffsetSecsPair> refs;
            if (!p.db().FindMobRefsTo(mobId, refs)) p.Note(p.Failed("FindMobRefsTo"));
        } else if (p.db().GetLastError(nullptr) != 0) {
            p.Note(p.Failed("FindMob"));
        }
        std::vector<std::string> binsToIndex;
        std::set<std::string> completed;
        if (!p.db().FindBinsWithMobsToIndex(binsToIndex, completed)) p.Note(p.Failed("FindBinsWithMobsToIndex"));
        std::vector<CKestrix::MobIDFilePair> files;
        if (!p.db().FindMobIndexFiles(nullptr, files)) p.Note(p.Failed("FindMobIndexFiles"));
        if (round % 4 == 0) {
            CKestrix::ReadLock lock;
            if (!p.db().GetReadLock(lock)) {
                p.Note(p.Failed("GetReadLock"));
            } else {
                unsigned long before = 0;
                unsigned long after = 0;
                const bool read = p.db().GetNumMasterMobs(before);
                // A pause of 50 to 149 ms gives the writers time to change the count if the lock
                // did not keep their work out of it. Both counts fall within the life of `lock`.
                Sleep(50 + int(p.Random(100)));
                if (read && p.db().GetNumMasterMobs(after) && before != after)
                    p.Violation("the master clips changed under a read lock");
                p.Log("read lock held");
            }
        }
        Sleep(10);
    }
}

KESTRIX_CHILD(soak_participant) {
    try {
        Participant p(args);
        // An unknown role does not fail: whatever matches none of the names below runs as the
        // reader.
        const QString role = args.value(4);
        if (role == QLatin1String("writer"))
            RunWriter(p);
        else if (role == QLatin1String("indexer"))
            RunMobIndexer(p, false);
        else if (role == QLatin1String("transactional-indexer"))
            RunMobIndexer(p, true);
        else if (role == QLatin1String("cleaner"))
            RunCleaner(p);
        else
            RunReader(p);
        return p.Finish();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s: exception: %s\n", args.value(5).toLocal8Bit().constData(), error.what());
        return 3;
    }
}

struct Role {
    const char* role;
    const char* name;
};

// Other code relies on these names: RunReader looks for mobs of writer0 to writer3, and the final
// checks open the logs of indexer0 and indexer1. The position in the table is the process number
// given to ForProcess and is added to the seed.
const Role kRoles[] = {
    {"writer", "writer0"},  {"writer", "writer1"},   {"writer", "writer2"},
    {"writer", "writer3"},  {"indexer", "indexer0"}, {"transactional-indexer", "indexer1"},
    {"cleaner", "cleaner"}, {"reader", "reader"},
};

QStringList LogLines(const QString& path) {
    QFile file(path);
    // A missing log reads like an empty one, so a child that logged nothing is caught by the
    // checks on the number of lines.
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// What the logs and the mob-indexer log say about a ".pat" file.
std::string PatFileHistory(CKestrix& db, const QString& logDirectory, const QString& file, const char* problem) {
    // Keeps what follows the data directory, the form used in the logs and in the patfile column:
    // ".../PhoneticData/soak/indexer0/3.pat" becomes "soak/indexer0/3.pat".
    const QString relative = file.section(QStringLiteral("/PhoneticData/"), 1);
    QStringList lines{file + QLatin1Char(' ') + QLatin1String(problem)};
    for (const char* indexer : {"indexer0", "indexer1"})
        for (const QString& line :
             LogLines(QDir(logDirectory).filePath(QLatin1String(indexer) + QLatin1String(".log"))))
            if (line.endsWith(QLatin1Char(' ') + relative))
                lines << QLatin1String(indexer) + QLatin1String(": ") + line;
    lines << QStringLiteral("entries: ") +
                 QString::fromStdString(Query(db, QStringLiteral("SELECT id, mobid, indexerid, statusid, starttime, "
                                                                 "stoptime FROM mobindexer WHERE patfile = '%1'")
                                                      .arg(relative)));
    return lines.join(QLatin1Char('\n')).toStdString();
}

class Soak : public ::testing::TestWithParam<CKestrix::FileSystem> {};

}  // namespace

// The parent prepares the file, lets the children work at the same time, and opens the file again
// after the last of them has ended or been killed. The checks then compare the file with the logs.
TEST_P(Soak, EightProcessesOnOneFileLoseNothing) {
    const int seconds = kestrix_test::EnvironmentNumber("KESTRIX_SOAK_SECONDS", 20);
    const int seed = kestrix_test::EnvironmentNumber("KESTRIX_SOAK_SEED", 20261231);
    std::printf("soak on file system %d: seed %d, %d s (KESTRIX_SOAK_SEED, KESTRIX_SOAK_SECONDS)%s\n",
                int(GetParam()), seed, seconds,
                kestrix_test::SecondMountGiven() ? ", every other process on the second mount" : "");
    RecordProperty("seed", seed);
    kestrix_test::TempProject project;
    const std::string path = project.path();
    {
        // The block ends this connection before the first child starts.
        CKestrix setup(path, GetParam());
        ASSERT_TRUE(setup.InitializeSchema());
        ASSERT_TRUE(setup.SetIndexer(std::string(kHost) + "/setup"));
    }

    std::vector<std::unique_ptr<QProcess>> children;
    for (std::size_t i = 0; i < std::size(kRoles); ++i) {
        children.push_back(std::make_unique<QProcess>());
        const QString log = QDir(project.dir()).filePath(QString::fromLatin1(kRoles[i].name) + QLatin1String(".log"));
        // The order of the arguments is the one that Participant reads. Adding the position to the
        // seed gives each process its own random sequence. The same seed repeats those sequences,
        // but not the timing between the processes.
        kestrix_test::StartChild(
            *children.back(), QStringLiteral("soak_participant"),
            {QString::fromStdString(kestrix_test::ForProcess(path, int(i))), QString::number(int(GetParam())),
             QString::number(seconds),
             QString::number(seed + int(i)), QLatin1String(kRoles[i].role), QLatin1String(kRoles[i].name), log});
    }
    for (std::size_t i = 0; i < children.size(); ++i) {
        QProcess& child = *children[i];
        // With the default 20 seconds the limit is 140000 ms. The children look at their deadline
        // between rounds, so one may still be waiting for a lock when it passes.
        if (!child.waitForFinished((seconds + 120) * 1000)) {
            child.kill();
            // Waits for the killed process to be gone before the file is opened for the checks.
            child.waitForFinished();
            ADD_FAILURE() << kRoles[i].name << " did not finish";
            continue;
        }
        EXPECT_EQ(child.exitStatus(), QProcess::NormalExit) << kRoles[i].name;
        EXPECT_EQ(child.exitCode(), 0) << kRoles[i].name << " reported violations (see its lines above)";
    }

    CKestrix db(path, GetParam());
    EXPECT_EQ(Query(db, QStringLiteral("PRAGMA integrity_check")), "ok");
    EXPECT_EQ(Query(db, QStringLiteral("SELECT count(*) FROM pragma_foreign_key_check")), "0")
        << "first rows: "
        << Query(db, QStringLiteral("SELECT \"table\", rowid, parent FROM pragma_foreign_key_check "
                                    "LIMIT 8"));

    // Every bin a writer committed holds exactly its last committed pass, and
    // no bin exists that no commit made.
    std::map<std::string, unsigned long> committed;
    for (const Role& role : kRoles) {
        // QLatin1String compares the text; comparing the two char pointers would compare
        // addresses.
        if (QLatin1String(role.role) != QLatin1String("writer")) continue;
        const QStringList lines =
            LogLines(QDir(project.dir()).filePath(QLatin1String(role.name) + QLatin1String(".log")));
        EXPECT_FALSE(lines.isEmpty()) << role.name << " committed nothing";
        for (const QString& line : lines) {
            const QStringList words = line.split(QLatin1Char(' '));
            // A later line replaces an earlier one, so "commit writer0/b1 9" followed by "commit
            // writer0/b1 12" leaves 12.
            committed[words.value(1).toStdString()] = words.value(2).toULong();
        }
    }
    for (const auto& [bin, generation] : committed) {
        SCOPED_TRACE(bin);
        // SoakPass yields the same content here as in the child, so the name and generation from
        // the log are enough to rebuild what the bin must hold.
        EXPECT_EQ(kestrix_test::ReadPass(db, bin), kestrix_test::Render(SoakPass(bin, generation)));
    }
    // The map yields its names in byte order, with writer0/n10 before writer0/n4. The query's
    // ORDER BY has to give the same order for the two joined texts to match.
    QStringList expectedBins;
    for (const auto& entry : committed) expectedBins << QString::fromStdString(entry.first);
    EXPECT_EQ(Query(db, QStringLiteral("SELECT name FROM bin WHERE name LIKE 'writer%' ORDER BY name")),
              expectedBins.join(QLatin1Char(',')).toStdString());
    EXPECT_EQ(Query(db, QStringLiteral("SELECT count(*) FROM bin WHERE name LIKE 'cleaner/%'")), "0");

    // Every completed mob has its file and every file has its entry.
    const int cycles = LogLines(QDir(project.dir()).filePath(QStringLiteral("indexer0.log"))).size() +
                       LogLines(QDir(project.dir()).filePath(QStringLiteral("indexer1.log"))).size();
    // Counts logged cycles of either outcome, Failed as well as Completed.
    EXPECT_GT(cycles, 0) << "no mob-indexing cycle completed";
    // Has to come before the disk is listed: the cleaner may have deleted entries in its last
    // round whose files wait for this call, and they would be reported as files without an owner.
    ASSERT_TRUE(db.RemoveStalePatFiles());
    const QStringList onDisk = kestrix_test::PatFilesOnDisk(db);
    const QStringList owned = kestrix_test::PatFilesOwned(db);
    for (const QString& file : onDisk)
        if (!owned.contains(file))
            ADD_FAILURE() << PatFileHistory(db, project.dir(), file, "is on disk, no entry owns it");
    for (const QString& file : owned)
        if (!onDisk.contains(file)) ADD_FAILURE() << PatFileHistory(db, project.dir(), file, "is owned, not on disk");
    EXPECT_EQ(Query(db, QStringLiteral("SELECT count(*) FROM mobindexer WHERE statusid = 4 AND patfile = ''")), "0");
}

INSTANTIATE_TEST_SUITE_P(FileSystems, Soak, ::testing::Values(CKestrix::DefaultFileSystem, CKestrix::DotFileSystem),
                         kestrix_test::FileSystemName);
