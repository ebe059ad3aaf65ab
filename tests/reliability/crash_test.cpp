// A process that indexes bins and mobs in transactions is killed (SIGKILL) at
// random moments, again and again, on each file system. After every kill the
// file must pass integrity_check, hold every transaction committed before it
// and nothing of the one in flight, and the next process must open it and
// index as usual. With a second mount given (support/fixtures.h), the killed
// processes work through it and the checks look through the first, as from
// another machine.
//   KESTRIX_CRASH_COUNT (kills per case, default 50) and KESTRIX_CRASH_SEED
//   set a longer or another run.
#include "reliability/workload.h"
#include "support/child.h"
#include "support/fixtures.h"
#include "support/progress.h"

#include <kestrix/kestrix.h>

#include <QFile>
#include <QProcess>
#include <QSqlQuery>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <stdexcept>
#include <thread>

using kestrix_test::Query;

namespace {

// The pass generation `generation` of a crash bin writes; the bin's own mobs
// come and go with the generation, so re-indexing prunes mobs too.
kestrix_test::PassContent CrashPass(const std::string& bin, unsigned long generation) {
    return kestrix_test::MakePass(bin, CKestrix::Bin, generation, 1 + int(generation % 3));
}

void Say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// Passes over new and known bins and mob-indexing cycles, each in its own
// transaction, announced before it starts and reported once committed;
// forever, or for `rounds` transactions.
KESTRIX_CHILD(crash_worker) {
    const std::string path = args.value(0).toStdString();
    const auto fileSystem = static_cast<CKestrix::FileSystem>(args.value(1).toInt());
    const std::string tag = args.value(2).toStdString();
    const int rounds = args.value(3).toInt();
    std::mt19937 random(args.value(2).toUInt());
    kestrix_test::PacedBusyHandler busy;
    CKestrix db(path, fileSystem);
    db.SetBusyHandler(&busy);
    // A small page cache makes SQLite write pages into the file before the
    // commit, so that a kill finds a half-written file and a hot journal.
    Query(db, QStringLiteral("PRAGMA cache_size = 4"));
    if (!db.SetIndexer("crashhost/worker")) return 2;
    Say("ready");
    for (int round = 0; rounds == 0 || round < rounds; ++round) {
        const unsigned kind = random() % 3;
        std::string bin;
        unsigned long generation = 1;
        std::string known;
        if (kind == 1)
            known = Query(db, QStringLiteral("SELECT name || '|' || modified FROM bin ORDER BY random() LIMIT 1"));
        if (!known.empty() && known.compare(0, 6, "ERROR:") != 0) {
            const std::size_t bar = known.rfind('|');
            bin = known.substr(0, bar);
            generation = std::stoul(known.substr(bar + 1)) + 1;
        } else {
            // Also while no bin is known yet: every round commits something,
            // which the last run, of a fixed number of rounds, counts on.
            bin = "crash/" + tag + "-" + std::to_string(round);
        }
        const bool exclusive = random() % 2 == 0;
        if (!(exclusive ? db.BeginExclusiveTransaction() : db.BeginTransaction())) return 3;
        std::optional<kestrix_test::CallFailure> failure;
        if (kind == 2) {
            const std::string patFile = "crash/" + tag + "-" + std::to_string(round) + ".pat";
            Say("begin cycle " + patFile);
            std::string indexed;
            failure = kestrix_test::RunCycle(db, patFile, CKestrix::Completed, &indexed);
            // The row the entry belongs to: a later pass may prune the mob and
            // a still later one bring its SMPTE id back as a new row.
            CKestrix::int64 mobId = 0;
            if (!failure && !indexed.empty()) {
                long type = 0;
                std::string name;
                unsigned long modified = 0;
                if (!db.FindMob(indexed, type, name, modified, mobId, nullptr))
                    failure = kestrix_test::CallFailure{"FindMob", db.GetLastError(nullptr), {}};
            }
            if (!failure && !db.Commit()) failure = kestrix_test::CallFailure{"Commit", 0, {}};
            if (!failure) Say("commit cycle " + patFile + " " + std::to_string(mobId) + " " + indexed);
        } else {
            Say("begin pass " + bin + " " + std::to_string(generation));
            failure = kestrix_test::RunPass(db, CrashPass(bin, generation));
            if (!failure && !db.Commit()) failure = kestrix_test::CallFailure{"Commit", 0, {}};
            if (!failure) Say("commit pass " + bin + " " + std::to_string(generation));
        }
        if (failure) {
            std::fprintf(stderr, "crash_worker: %s\n", kestrix_test::Describe(*failure).c_str());
            return 4;
        }
    }
    return 0;
}

struct CrashCase {
    CKestrix::FileSystem fileSystem;
    int shard;
};

void PrintTo(const CrashCase& c, std::ostream* out) {
    *out << "file system " << int(c.fileSystem) << ", shard " << c.shard;
}

class Crash : public ::testing::TestWithParam<CrashCase> {
protected:
    // A committed mob-indexing cycle: its ".pat" file and the mob row it
    // indexed (id 0 when there was nothing to take).
    struct Cycle {
        std::string patFile;
        std::string mobId;
        std::string smpteid;
    };

    // What a run of the worker said, up to where it was killed.
    struct Transcript {
        std::vector<std::pair<std::string, unsigned long>> committedPasses;
        std::vector<Cycle> committedCycles;
        std::string inFlightKind;  // "pass", "cycle" or ""
        std::string inFlightBin;   // or pat file
        unsigned long inFlightGeneration = 0;
    };

    static Transcript Read(const QByteArray& output) {
        Transcript transcript;
        for (const QByteArray& raw : output.split('\n')) {
            const QStringList words = QString::fromUtf8(raw).split(QLatin1Char(' '));
            if (words.size() < 3) continue;
            const bool begins = words[0] == QLatin1String("begin");
            if (!begins && words[0] != QLatin1String("commit")) continue;
            const std::string kind = words[1].toStdString();
            const std::string subject = words[2].toStdString();
            if (begins) {
                transcript.inFlightKind = kind;
                transcript.inFlightBin = subject;
                transcript.inFlightGeneration = words.value(3).toULong();
                continue;
            }
            transcript.inFlightKind.clear();
            if (kind == "pass")
                transcript.committedPasses.emplace_back(subject, words.value(3).toULong());
            else
                transcript.committedCycles.push_back(
                    {subject, words.value(3).toStdString(), words.value(4).toStdString()});
        }
        return transcript;
    }

    // The bin holds exactly the pass of the generation the parent knows.
    void ExpectBin(CKestrix& db, const std::string& bin) {
        const auto known = m_generations.find(bin);
        const std::string expected =
            known == m_generations.end() ? "" : kestrix_test::Render(CrashPass(bin, known->second));
        EXPECT_EQ(kestrix_test::ReadPass(db, bin), expected) << "bin " << bin;
    }

    // The entry of a committed cycle lives exactly as long as the mob row it
    // indexed: a pass that prunes the mob takes the entry with it, and one
    // that brings the SMPTE id back makes a new row, a new mob without one.
    void ExpectCycle(CKestrix& db, const Cycle& cycle) {
        SCOPED_TRACE(cycle.patFile + " of mob " + cycle.mobId + " " + cycle.smpteid);
        const std::string entry =
            Query(db, QStringLiteral("SELECT mobid, statusid FROM mobindexer WHERE patfile = '%1'")
                          .arg(QString::fromStdString(cycle.patFile)));
        const std::string row =
            cycle.mobId == "0"
                ? ""
                : Query(
                      db,
                      QStringLiteral("SELECT smpteid FROM mob WHERE id = %1").arg(QString::fromStdString(cycle.mobId)));
        if (row.empty()) {
            EXPECT_EQ(entry, "") << "an entry outlived its mob, or was written for no mob";
            return;
        }
        EXPECT_EQ(row, cycle.smpteid);
        EXPECT_EQ(entry, cycle.mobId + "|4") << "a committed cycle was lost";
    }

    std::map<std::string, unsigned long> m_generations;
    std::vector<Cycle> m_cycles;
};

}  // namespace

TEST_P(Crash, KilledWritersLoseNothingCommittedAndLeaveNothingHalfDone) {
    const CKestrix::FileSystem fileSystem = GetParam().fileSystem;
    const int kills = kestrix_test::EnvironmentNumber("KESTRIX_CRASH_COUNT", 50);
    const int seed = kestrix_test::EnvironmentNumber("KESTRIX_CRASH_SEED", 4242) + 100000 * GetParam().shard;
    std::printf("crash on file system %d: seed %d, %d kills (KESTRIX_CRASH_SEED, KESTRIX_CRASH_COUNT)\n",
                int(fileSystem), seed, kills);
    RecordProperty("seed", seed);
    std::mt19937 random(static_cast<unsigned>(seed));
    kestrix_test::TempProject project;
    const std::string path = project.path();
    const QString workerPath = QString::fromStdString(kestrix_test::OnSecondMount(path));
    {
        CKestrix setup(path, fileSystem);
        ASSERT_TRUE(setup.InitializeSchema());
    }

    int inFlight = 0;
    int journals = 0;
    int committed = 0;
    for (int kill = 0; kill < kills && !HasFailure(); ++kill) {
        const unsigned workerSeed = static_cast<unsigned>(seed) + static_cast<unsigned>(kill);
        SCOPED_TRACE("kill " + std::to_string(kill) + ", worker seed " + std::to_string(workerSeed));
        kestrix_test::ReportProgress("kill " + std::to_string(kill + 1) + " of " + std::to_string(kills));
        QProcess worker;
        kestrix_test::StartChild(worker, QStringLiteral("crash_worker"),
                                 {workerPath, QString::number(int(fileSystem)), QString::number(workerSeed),
                                  QStringLiteral("0")});
        QByteArray output;
        while (!output.contains("ready\n") && worker.state() == QProcess::Running) {
            worker.waitForReadyRead(30000);
            output += worker.readAllStandardOutput();
        }
        ASSERT_TRUE(output.contains("ready\n")) << "the worker could not open the database";
        // The clock starts at the first transaction, not at the open: on slow
        // storage the first round's reads take most of the delay, and kills
        // before any transaction test no recovery.
        while (!output.contains("\nbegin ") && worker.state() == QProcess::Running) {
            worker.waitForReadyRead(30000);
            output += worker.readAllStandardOutput();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 120));
        worker.kill();
        worker.waitForFinished(30000);
        output += worker.readAllStandardOutput();
        ASSERT_EQ(worker.exitStatus(), QProcess::CrashExit) << "the worker stopped by itself:\n"
                                                            << output.toStdString();
        const Transcript transcript = Read(output);
        if (!transcript.inFlightKind.empty()) ++inFlight;
        if (QFile::exists(QString::fromStdString(path) + QLatin1String("-journal"))) ++journals;
        committed += int(transcript.committedPasses.size() + transcript.committedCycles.size());

        CKestrix db(path, fileSystem);
        ASSERT_EQ(Query(db, QStringLiteral("PRAGMA integrity_check")), "ok");
        for (const auto& [bin, generation] : transcript.committedPasses) m_generations[bin] = generation;
        if (transcript.inFlightKind == "pass") {
            // Committed just before the kill, or not at all; never in part.
            const std::string bin = transcript.inFlightBin;
            const std::string inFlight = kestrix_test::Render(CrashPass(bin, transcript.inFlightGeneration));
            if (kestrix_test::ReadPass(db, bin) == inFlight) m_generations[bin] = transcript.inFlightGeneration;
            ExpectBin(db, bin);
        }
        for (const auto& pass : transcript.committedPasses) ExpectBin(db, pass.first);
        // Every entry is written inside a transaction: a running one is a
        // transaction's half.
        EXPECT_EQ(Query(db, QStringLiteral("SELECT count(*) FROM binindexer WHERE statusid = 2")), "0");
        EXPECT_EQ(Query(db, QStringLiteral("SELECT count(*) FROM mobindexer WHERE statusid = 2")), "0");
        m_cycles.insert(m_cycles.end(), transcript.committedCycles.begin(), transcript.committedCycles.end());
        for (const Cycle& cycle : transcript.committedCycles) ExpectCycle(db, cycle);
        if (kill % 10 == 9) {
            for (const auto& entry : m_generations) ExpectBin(db, entry.first);
            for (const Cycle& cycle : m_cycles) ExpectCycle(db, cycle);
        }
    }
    std::printf("%d transactions committed; %d kills in the middle of one, %d left a journal behind\n", committed,
                inFlight, journals);
    if (HasFailure()) return;
    // A run whose kills mostly fell between transactions, or never left a
    // hot journal to recover, has not tested recovery at all.
    EXPECT_GE(inFlight, kills / 2) << "too few kills hit a transaction";
    EXPECT_GE(journals, kills / 10) << "too few kills left a journal";

    // The next process opens the file and indexes as if nothing had happened.
    QProcess next;
    kestrix_test::StartChild(next, QStringLiteral("crash_worker"),
                             {workerPath, QString::number(int(fileSystem)), QString::number(seed - 1),
                              QStringLiteral("6")});
    ASSERT_TRUE(next.waitForFinished(60000));
    ASSERT_EQ(next.exitStatus(), QProcess::NormalExit);
    ASSERT_EQ(next.exitCode(), 0);
    const Transcript transcript = Read(next.readAllStandardOutput());
    EXPECT_EQ(transcript.committedPasses.size() + transcript.committedCycles.size(), 6u);
    for (const auto& [bin, generation] : transcript.committedPasses) m_generations[bin] = generation;
    CKestrix db(path, fileSystem);
    EXPECT_EQ(Query(db, QStringLiteral("PRAGMA integrity_check")), "ok");
    EXPECT_EQ(Query(db, QStringLiteral("SELECT count(*) FROM pragma_foreign_key_check")), "0");
    for (const auto& entry : m_generations) ExpectBin(db, entry.first);
    for (const Cycle& cycle : m_cycles) ExpectCycle(db, cycle);
    for (const Cycle& cycle : transcript.committedCycles) ExpectCycle(db, cycle);
}

INSTANTIATE_TEST_SUITE_P(FileSystemsAndShards, Crash,
                         ::testing::Values(CrashCase{CKestrix::DefaultFileSystem, 0},
                                           CrashCase{CKestrix::DefaultFileSystem, 1},
                                           CrashCase{CKestrix::DefaultFileSystem, 2},
                                           CrashCase{CKestrix::DotFileSystem, 0}, CrashCase{CKestrix::DotFileSystem, 1},
                                           CrashCase{CKestrix::DotFileSystem, 2}),
                         [](const ::testing::TestParamInfo<CrashCase>& info) {
                             return std::string(info.param.fileSystem == CKestrix::DotFileSystem ? "Dot" : "Default") +
                                    "_" + std::to_string(info.param.shard);
                         });
