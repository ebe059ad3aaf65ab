// The work the reliability tests put through the library: bin passes whose
// content follows from the bin's name and a generation number (so a checker
// can rebuild what a logged commit must have left), mob-indexing cycles that
// write real ".pat" files, the clean-ups, and readers of the same rows.
#pragma once

#include <kestrix/kestrix.h>

#include <QString>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kestrix_test {

// Waits out other connections' locks with the library's back-off schedule,
// for at most limitMs in one wait.
class PacedBusyHandler : public CKestrix::BusyHandler {
public:
    explicit PacedBusyHandler(long limitMs = 30000) : m_limitMs(limitMs) {}
    bool OnBusy(int count) override;

private:
    long m_limitMs;
    long m_waitedMs = 0;
};

struct ColumnValue {
    bool custom;
    std::string name;
    std::string value;
};

struct MobContent {
    std::string smpteid;
    long type;
    std::string name;
    unsigned long modified;
    std::vector<ColumnValue> columns;
};

struct Reference {
    std::string from;
    std::string to;
    double offsetInSecs;
    double durationInSecs;
};

struct PassContent {
    std::string bin;
    CKestrix::BinType type = CKestrix::Bin;
    unsigned long modified = 0;  // the generation
    std::vector<MobContent> mobs;
    std::vector<Reference> refs;
    std::string scriptText;  // script bins only
};

// Generation `generation` of `bin`: `ownMobs` mobs of the bin's own (every
// other one a master clip, each referring to the next), then the mobs named
// in `shared`, which other bins hold too. Same arguments, same pass.
PassContent MakePass(const std::string& bin, CKestrix::BinType type, unsigned long generation, int ownMobs,
                     const std::vector<std::string>& shared = {});

// A pass as text: the bin, one line per mob in SMPTE order with its columns,
// its own references and the script text. Rebuilt from the database by
// ReadPass ("" when the bin is not there), so the two compare directly.
std::string Render(const PassContent& pass);
std::string ReadPass(CKestrix& db, const std::string& bin);

// The call that stopped a piece of work, with the error it left (0: it
// returned false without an error, which means "nothing found").
struct CallFailure {
    std::string call;
    long error = 0;
    std::string text;
};
std::string Describe(const CallFailure& failure);

// Runs pass on db inside whatever transaction the caller holds. After a
// failing call the pass is closed (ended as Failed) before returning.
std::optional<CallFailure> RunPass(CKestrix& db, const PassContent& pass, bool force = false);

// One mob-indexing cycle: FindNextMobToIndex, BeginIndexingMob, the ".pat"
// file written at patFile (relative to the phonetic data directory) unless
// the cycle ends otherwise than Completed, EndIndexingMob. *indexed gets the
// mob's SMPTE id, empty when there was nothing to take or the entry went before
// the end was recorded. After a failure, or such an end, the
// file is removed again.
std::optional<CallFailure> RunCycle(CKestrix& db, const std::string& patFile, CKestrix::IndexerStatus end,
                                    std::string* indexed);

// The clean-ups of the indexing logs and of ".pat" files, in turn.
std::optional<CallFailure> RunCleanups(CKestrix& db);

// The id of the bin of that name, 0 when there is none (or FindBin failed).
CKestrix::int64 FindBinId(CKestrix& db, const std::string& name);

// Native path of a ".pat" file named as the database names it.
QString PatFilePath(CKestrix& db, const std::string& patFile);

// Every ".pat" file under the phonetic data directory, and every file that
// the completed mob-indexer entries name (native paths, sorted).
QStringList PatFilesOnDisk(CKestrix& db);
QStringList PatFilesOwned(CKestrix& db);

// Seconds or counts for the long runs, from the environment.
int EnvironmentNumber(const char* name, int fallback);

// "Default" or "Dot": the name of a test case on that file system.
std::string FileSystemName(const ::testing::TestParamInfo<CKestrix::FileSystem>& info);

}  // namespace kestrix_test
