// I/O that fails: a test-only file layer makes the Nth read, write, sync,
// truncate, lock or open fail, once or from then on, for N from 1 through
// the whole of a bin pass, a mob cycle, the progress queries and the
// clean-ups. The operation that meets the fault must report it (false with
// an error; the constructor throws), every earlier one must behave as
// without the fault, and once the fault is lifted the file must be sound and
// the same object and a new one must index again.
#include "reliability/fault_vfs.h"
#include "reliability/workload.h"
#include "support/fixtures.h"
#include "support/progress.h"

#include <kestrix/kestrix.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

using kestrix_test::FaultKind;
using kestrix_test::FaultMode;
using kestrix_test::Query;
using kestrix_test::RawQuery;

namespace {

struct Scenario {
    std::string path;
    std::unique_ptr<CKestrix> db;
    CKestrix::int64 newBin = 0;
    CKestrix::int64 n1 = 0;
    CKestrix::int64 n2 = 0;
    std::string indexed;
    std::size_t bigValue = 0;
};

struct Step {
    const char* name;
    std::function<bool(Scenario&)> run;
    // For the calls documented to return true with an error (their own work
    // done, a clean-up after it failed): what that work leaves, to compare
    // with a run without the fault. Null for every other call.
    std::function<std::string(Scenario&)> done = nullptr;
};

bool WritePatFile(Scenario& s, const char* patFile) {
    const QString path = kestrix_test::PatFilePath(*s.db, patFile);
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write("phonetic data") > 0;
}

bool KeyByName(CKestrix::BinData& bin, std::string& key, void*) {
    key = bin.name;
    return true;
}

// A Commit that returns true has ended the transaction and kept its work:
// another connection reads it.
std::string Committed(Scenario& s) {
    if (s.db->InTransaction()) return "the transaction is still open";
    CKestrix reader(s.path, CKestrix::DefaultFileSystem);
    return kestrix_test::ReadPass(reader, "bins/new");
}

// The pass over bin is closed with its outcome and its content.
std::function<std::string(Scenario&)> PassEnded(const char* bin) {
    return [bin](Scenario& s) {
        return std::to_string(s.db->IsIndexingBin()) + "\n" +
               Query(*s.db, QStringLiteral("SELECT statusid FROM binindexer WHERE id = "
                                           "(SELECT binindexerid FROM bin WHERE name = '%1')")
                                .arg(QLatin1String(bin))) +
               "\n" + kestrix_test::ReadPass(*s.db, bin);
    };
}

// Every public operation of a pass (in a transaction and without), a mob
// cycle, the progress queries and the clean-ups, one step each.
std::vector<Step> Steps() {
    return {
        {"open",
         [](Scenario& s) {
             s.db = std::make_unique<CKestrix>(s.path, CKestrix::DefaultFileSystem);
             return true;
         }},
        {"SetIndexer", [](Scenario& s) { return s.db->SetIndexer("faulthost/svc"); }},
        {"BeginTransaction", [](Scenario& s) { return s.db->BeginTransaction(); }},
        {"BeginIndexingBin new",
         [](Scenario& s) { return s.db->BeginIndexingBin("bins/new", CKestrix::Bin, 10, false); }},
        {"BeginAddMob n1", [](Scenario& s) { return s.db->BeginAddMob("n1", 7, "N1", 10); }},
        {"AddMobSystemColumn", [](Scenario& s) { return s.db->AddMobSystemColumn("Name", "N1"); }},
        {"AddMobCustomColumn", [](Scenario& s) { return s.db->AddMobCustomColumn("Comment", "first take"); }},
        {"EndAddMob n1", [](Scenario& s) { return s.db->EndAddMob(); }},
        {"BeginAddMob n2", [](Scenario& s) { return s.db->BeginAddMob("n2", 2, "N2", 10); }},
        {"EndAddMob n2", [](Scenario& s) { return s.db->EndAddMob(); }},
        {"FindMob n1",
         [](Scenario& s) {
             long type = 0;
             std::string name;
             unsigned long modified = 0;
             return s.db->FindMob("n1", type, name, modified, s.n1, nullptr);
         }},
        {"FindMob n2",
         [](Scenario& s) {
             long type = 0;
             std::string name;
             unsigned long modified = 0;
             return s.db->FindMob("n2", type, name, modified, s.n2, nullptr);
         }},
        {"AddMobRef", [](Scenario& s) { return s.db->AddMobRef(s.n2, s.n1, 1.5, 4.0); }},
        {"EndIndexingBin new", [](Scenario& s) { return s.db->EndIndexingBin(CKestrix::Completed); },
         PassEnded("bins/new")},
        {"Commit", [](Scenario& s) { return s.db->Commit(); }, Committed},
        // Re-indexing drops o2, whose completed entry's file goes with it.
        {"BeginIndexingBin old",
         [](Scenario& s) { return s.db->BeginIndexingBin("bins/old", CKestrix::Bin, 20, false); }},
        {"BeginAddMob o1", [](Scenario& s) { return s.db->BeginAddMob("o1", 7, "O1", 20); }},
        {"EndAddMob o1", [](Scenario& s) { return s.db->EndAddMob(); }},
        {"EndIndexingBin old", [](Scenario& s) { return s.db->EndIndexingBin(CKestrix::Completed); },
         PassEnded("bins/old")},
        // A pass that outgrows the page cache and is rolled back: the pages
        // written to the file are cut off again.
        {"SetCacheSize", [](Scenario& s) { return s.db->SetCacheSize(1); }},
        {"BeginExclusiveTransaction", [](Scenario& s) { return s.db->BeginExclusiveTransaction(); }},
        {"BeginIndexingBin big",
         [](Scenario& s) { return s.db->BeginIndexingBin("bins/big", CKestrix::Bin, 3, false); }},
        {"BeginAddMob big", [](Scenario& s) { return s.db->BeginAddMob("big1", 7, "Big", 3); }},
        {"AddMobSystemColumn big",
         [](Scenario& s) { return s.db->AddMobSystemColumn("Notes", std::string(s.bigValue, 'n')); }},
        {"EndAddMob big", [](Scenario& s) { return s.db->EndAddMob(); }},
        {"EndIndexingBin big", [](Scenario& s) { return s.db->EndIndexingBin(CKestrix::Completed); },
         PassEnded("bins/big")},
        {"Rollback", [](Scenario& s) { return s.db->Rollback(); }},
        {"BeginIndexingBin script",
         [](Scenario& s) { return s.db->BeginIndexingBin("scripts/s", CKestrix::Script, 5, false); }},
        {"SetScriptText", [](Scenario& s) { return s.db->SetScriptText("INT. EDIT SUITE - NIGHT"); }},
        {"EndIndexingBin script", [](Scenario& s) { return s.db->EndIndexingBin(CKestrix::Completed); },
         PassEnded("scripts/s")},
        {"FindNextMobToIndex",
         [](Scenario& s) {
             std::string bin;
             CKestrix::int64 binId = 0;
             CKestrix::IndexerStatus status = CKestrix::NoStatus;
             return s.db->FindNextMobToIndex(nullptr, s.indexed, bin, binId, status, true, false);
         }},
        {"BeginIndexingMob", [](Scenario& s) { return s.db->BeginIndexingMob(s.indexed, false); }},
        {"EndIndexingMob",
         [](Scenario& s) {
             return WritePatFile(s, "first.pat") && s.db->EndIndexingMob(CKestrix::Completed, "first.pat");
         }},
        {"BeginIndexingMob again", [](Scenario& s) { return s.db->BeginIndexingMob(s.indexed, true); }},
        {"EndIndexingMob again",
         [](Scenario& s) {
             return WritePatFile(s, "second.pat") && s.db->EndIndexingMob(CKestrix::Completed, "second.pat");
         }},
        {"GetNumMasterMobs",
         [](Scenario& s) {
             unsigned long count = 0;
             return s.db->GetNumMasterMobs(count);
         }},
        {"GetNumIndexCompletedMobs",
         [](Scenario& s) {
             unsigned long count = 0;
             return s.db->GetNumIndexCompletedMobs(count);
         }},
        {"GetNumUnindexedMobs",
         [](Scenario& s) {
             unsigned long count = 0;
             return s.db->GetNumUnindexedMobs(count);
         }},
        {"FindBinsWithMobsToIndex",
         [](Scenario& s) {
             std::vector<std::string> bins;
             std::set<std::string> completed;
             return s.db->FindBinsWithMobsToIndex(bins, completed);
         }},
        {"FindMobIndexFiles",
         [](Scenario& s) {
             std::vector<CKestrix::MobIDFilePair> files;
             return s.db->FindMobIndexFiles(nullptr, files);
         }},
        {"GetAllBins",
         [](Scenario& s) {
             std::map<std::string, unsigned long> bins;
             return s.db->GetAllBins(bins);
         }},
        {"LoadBinDataMap",
         [](Scenario& s) {
             std::map<std::string, CKestrix::BinData> bins;
             return s.db->LoadBinDataMap(KeyByName, nullptr, bins);
         }},
        {"FindMobRefsTo",
         [](Scenario& s) {
             std::vector<CKestrix::MobIDOffsetSecsPair> refs;
             return s.db->FindMobRefsTo(s.n1, refs);
         }},
        {"GetReadLock",
         [](Scenario& s) {
             CKestrix::ReadLock lock;
             return s.db->GetReadLock(lock);
         }},
        {"CleanupBinIndexerEntries", [](Scenario& s) { return s.db->CleanupBinIndexerEntries(); }},
        {"CleanupMobIndexerEntries", [](Scenario& s) { return s.db->CleanupMobIndexerEntries(); }},
        {"DeleteMobIndexerEntries",
         [](Scenario& s) {
             return s.db->DeleteMobIndexerEntries({1, 2, 3});
         }},
        {"RemoveStalePatFiles", [](Scenario& s) { return s.db->RemoveStalePatFiles(); }},
        {"FindBin new",
         [](Scenario& s) {
             CKestrix::BinType type = CKestrix::Bin;
             unsigned long modified = 0;
             CKestrix::int64 entry = 0;
             CKestrix::IndexerStatus status = CKestrix::NoStatus;
             return s.db->FindBin("bins/new", s.newBin, type, modified, entry, status);
         }},
        {"DeleteBins", [](Scenario& s) { return s.db->DeleteBins({s.newBin}); },
         [](Scenario& s) { return Query(*s.db, QStringLiteral("SELECT count(*) FROM bin WHERE name = 'bins/new'")); }},
        {"ClearMobIndexerData", [](Scenario& s) { return s.db->ClearMobIndexerData(); },
         [](Scenario& s) {
             return Query(*s.db, QStringLiteral("SELECT (SELECT count(*) FROM mobindexer) + "
                                                "(SELECT count(*) FROM mob WHERE mobindexerid IS NOT NULL)"));
         }},
        {"DeleteUnreferencedMobs", [](Scenario& s) { return s.db->DeleteUnreferencedMobs(); },
         [](Scenario& s) {
             return Query(*s.db, QStringLiteral("SELECT count(*) FROM mob WHERE id NOT IN (SELECT mobid FROM binmob)"));
         }},
    };
}

struct Outcome {
    bool result = false;
    long error = 0;
    std::string text;
    std::string exception;
};

Outcome RunStep(const Step& step, Scenario& s) {
    Outcome outcome;
    try {
        outcome.result = step.run(s);
    } catch (const std::exception& error) {
        outcome.exception = error.what();
        return outcome;
    }
    if (s.db) outcome.error = s.db->GetLastError(&outcome.text);
    return outcome;
}

// What the scenario leaves, in the words of the tests' readers.
std::string Snapshot(CKestrix& db) {
    std::string text;
    for (const char* bin : {"bins/new", "bins/old", "scripts/s"}) text += kestrix_test::ReadPass(db, bin) + "\n";
    text += Query(db, QStringLiteral("SELECT mob.smpteid, statusid, patfile FROM mobindexer JOIN mob ON "
                                     "mob.id = mobindexer.mobid ORDER BY mob.smpteid")) +
            "\n";
    text += Query(db, QStringLiteral("SELECT pat FROM patcleanup ORDER BY pat")) + "\n";
    text +=
        kestrix_test::PatFilesOnDisk(db).join(QLatin1Char(',')).replace(db.GetDatabaseRoot(), QString()).toStdString();
    return text;
}

struct FaultCase {
    const char* layer;
    FaultKind kind;
    FaultMode mode;
};

const char* ModeName(FaultMode mode) { return mode == FaultMode::Once ? "once" : "persistent"; }

void PrintTo(const FaultCase& c, std::ostream* out) {
    *out << c.layer << " " << kestrix_test::FaultKindName(c.kind) << " " << ModeName(c.mode);
}

std::vector<FaultCase> AllCases() {
    std::vector<FaultCase> cases;
    for (const char* layer : {"unix", "winDotFile"})
        for (int kind = 0; kind < kestrix_test::kFaultKindCount; ++kind)
            for (FaultMode mode : {FaultMode::Once, FaultMode::Persistent})
                cases.push_back({layer, static_cast<FaultKind>(kind), mode});
    return cases;
}

class Faults : public ::testing::TestWithParam<FaultCase> {
protected:
    void SetUp() override {
        // The change-marker layer exists once the library has opened a file.
        CKestrix registration(":memory:", CKestrix::DefaultFileSystem);
        ASSERT_TRUE(kestrix_test::InstallFaultVfs(GetParam().layer));
        kestrix_test::ArmFault(GetParam().kind, 0, FaultMode::Once);
        MakeTemplate();
    }
    void TearDown() override {
        kestrix_test::LiftFault();
        kestrix_test::RestoreDefaultVfs();
    }

    // A project with an indexed bin of two master clips, one completed with
    // its ".pat" file, the other aborted.
    void MakeTemplate() {
        CKestrix db(m_template.path(), CKestrix::DefaultFileSystem);
        ASSERT_TRUE(db.SetIndexer("faulthost/template"));
        ASSERT_FALSE(kestrix_test::RunPass(
            db, {"bins/old", CKestrix::Bin, 1, {{"o1", 7, "O1", 1, {}}, {"o2", 7, "O2", 1, {}}}, {}, {}}));
        for (const char* smpteid : {"o2", "o1"}) {
            ASSERT_TRUE(db.BeginIndexingMob(smpteid, false));
            const bool completed = std::string(smpteid) == "o2";
            if (completed) m_template.writeFile(QStringLiteral("PhoneticData/o2.pat"));
            ASSERT_TRUE(db.EndIndexingMob(completed ? CKestrix::Completed : CKestrix::Aborted, "o2.pat"));
        }
    }

    // A fresh copy of the template project.
    Scenario Fresh(const kestrix_test::TempProject& project) {
        Scenario s;
        // Only a file that outgrows the page cache is ever cut back.
        s.bigValue = GetParam().kind == FaultKind::Truncate ? 1500000 : 20000;
        s.path = project.path();
        QFile::copy(QString::fromStdString(m_template.path()), QString::fromStdString(s.path));
        project.writeFile(QStringLiteral("PhoneticData/o2.pat"));
        return s;
    }

    // After the fault: the object leaves its pass, cycle and transaction and
    // indexes again; the file is sound; a new object indexes too.
    void ExpectRecovery(Scenario& s, const std::string& failedStep) {
        SCOPED_TRACE("after the fault in " + failedStep);
        if (s.db) {
            if (s.db->IsAddingMob()) s.db->EndAddMob();
            if (s.db->IsIndexingBin()) s.db->EndIndexingBin(CKestrix::Failed);
            s.db->EndIndexingMob(CKestrix::Failed, "");
            if (s.db->InTransaction()) s.db->Rollback();
            EXPECT_FALSE(s.db->InTransaction()) << "the object cannot leave the failed transaction";
            if (failedStep == "SetIndexer") {
                try {
                    EXPECT_TRUE(s.db->SetIndexer("faulthost/svc"));
                } catch (const std::runtime_error&) {
                    // It had stored the indexer before the fault.
                }
            }
            if (!s.db->InTransaction()) {
                ASSERT_TRUE(s.db->BeginTransaction());
                const auto failure =
                    kestrix_test::RunPass(*s.db, kestrix_test::MakePass("bins/after", CKestrix::Bin, 1, 2));
                EXPECT_FALSE(failure) << kestrix_test::Describe(*failure);
                EXPECT_TRUE(s.db->Commit());
            }
            s.db.reset();
        }
        EXPECT_EQ(RawQuery(s.path, "PRAGMA integrity_check"), "ok");
        CKestrix next(s.path, CKestrix::DefaultFileSystem);
        ASSERT_TRUE(next.SetIndexer("faulthost/next"));
        const auto failure = kestrix_test::RunPass(next, kestrix_test::MakePass("bins/next", CKestrix::Bin, 1, 2));
        EXPECT_FALSE(failure) << kestrix_test::Describe(*failure);
        std::string indexed;
        const auto cycle = kestrix_test::RunCycle(next, "next.pat", CKestrix::Completed, &indexed);
        EXPECT_FALSE(cycle) << kestrix_test::Describe(*cycle);
        EXPECT_FALSE(indexed.empty());
    }

    kestrix_test::TempProject m_template;
    // The warnings of failed removals would fill the output.
    kestrix_test::LogCapture m_log;
};

}  // namespace

TEST_P(Faults, EveryOperationReportsTheFaultAndTheFileStaysSound) {
    const std::vector<Step> steps = Steps();

    // Without a fault: what each step gives, and how many calls of the
    // faulted kind the scenario makes.
    std::vector<Outcome> expected;
    std::string expectedSnapshot;
    long long calls = 0;
    {
        kestrix_test::TempProject project;
        Scenario s = Fresh(project);
        kestrix_test::ArmFault(GetParam().kind, 0, FaultMode::Once);
        for (const Step& step : steps) {
            expected.push_back(RunStep(step, s));
            ASSERT_TRUE(expected.back().exception.empty()) << step.name << ": " << expected.back().exception;
            ASSERT_EQ(expected.back().error, 0) << step.name << ": " << expected.back().text;
        }
        calls = kestrix_test::FaultCallCount(GetParam().kind);
        expectedSnapshot = Snapshot(*s.db);
    }
    ASSERT_GT(calls, 0);
    // What the calls that may return true with an error leave without one (in
    // a run of its own: the readers' I/O would shift the count above).
    std::vector<std::string> expectedDone(steps.size());
    {
        kestrix_test::TempProject project;
        Scenario s = Fresh(project);
        for (std::size_t i = 0; i < steps.size(); ++i) {
            RunStep(steps[i], s);
            if (steps[i].done) expectedDone[i] = steps[i].done(s);
        }
    }

    int reported = 0;
    {
        for (long long nth = 1; nth <= calls && !HasFailure(); ++nth) {
            SCOPED_TRACE("at call " + std::to_string(nth) + " of " + std::to_string(calls));
            kestrix_test::ReportProgress("the fault at call " + std::to_string(nth) + " of " + std::to_string(calls));
            kestrix_test::TempProject project;
            Scenario s = Fresh(project);
            kestrix_test::ArmFault(GetParam().kind, nth, GetParam().mode);
            std::string failedStep;
            const Step* trueWithError = nullptr;
            std::size_t failedIndex = 0;
            for (std::size_t i = 0; i < steps.size() && failedStep.empty(); ++i) {
                const Outcome outcome = RunStep(steps[i], s);
                const Outcome& want = expected[i];
                if (outcome.exception.empty() && outcome.result == want.result && outcome.error == 0) continue;
                failedStep = steps[i].name;
                failedIndex = i;
                if (!outcome.exception.empty()) {
                    // Only a failed opening is reported by throwing.
                    EXPECT_EQ(failedStep, "open") << "threw: " << outcome.exception;
                    continue;
                }
                EXPECT_NE(outcome.error, 0) << failedStep << " returned " << outcome.result << " without an error";
                if (outcome.result) {
                    EXPECT_TRUE(steps[i].done) << failedStep << " returned true with the error " << outcome.text;
                    if (steps[i].done) trueWithError = &steps[i];
                }
            }
            kestrix_test::LiftFault();
            if (trueWithError) {
                EXPECT_EQ(trueWithError->done(s), expectedDone[failedIndex])
                    << failedStep << " returned true with an error, its own work undone";
            }
            if (failedStep.empty()) {
                // SQLite got over the fault by itself: nothing may differ.
                EXPECT_EQ(Snapshot(*s.db), expectedSnapshot) << "no operation reported the fault";
                continue;
            }
            ++reported;
            ExpectRecovery(s, failedStep);
        }
    }
    std::printf("%s %s %s: %lld calls in the scenario, %d faults reported\n", GetParam().layer,
                kestrix_test::FaultKindName(GetParam().kind), ModeName(GetParam().mode), calls, reported);
    // SQLite may get over a single failed call, not over every later one
    // failing too: most faults that stay must surface, or none reached the
    // library's operations.
    if (GetParam().mode == FaultMode::Persistent && !HasFailure()) {
        EXPECT_GT(2 * reported, calls) << "most persistent faults went unreported";
    }
}

INSTANTIATE_TEST_SUITE_P(LayersKindsAndModes, Faults, ::testing::ValuesIn(AllCases()),
                         [](const ::testing::TestParamInfo<FaultCase>& info) {
                             return std::string(info.param.layer) + "_" + kestrix_test::FaultKindName(info.param.kind) +
                                    "_" + ModeName(info.param.mode);
                         });
