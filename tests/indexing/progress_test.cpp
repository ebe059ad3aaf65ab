/*
 * Checks what an indexer learns about progress: how many master clips a project holds, how many
 * are done or not yet started, which bins still have work, and which index files are recorded. Two
 * indexers on different hosts share one database, and their answers differ because a bin in one
 * host's own folder does not count for the other. Small helpers turn each query into one
 * comparable value and record a failed call on the way. The fixture leaves one clip claimed by
 * host A, and some tests end that claim to watch the numbers move.
 */
#include "indexing/indexing_fixture.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

using kestrix_test::IndexBin;
using kestrix_test::Master;
using kestrix_test::MobId;
using kestrix_test::OpenIndexer;
using kestrix_test::Query;
using kestrix_test::SetMobStatus;
using kestrix_test::TempProject;

namespace {

using CountFunction = bool (CKestrix::*)(unsigned long&);

// The fields start at 99, a number no test expects, so a getter that returns true without writing
// its output shows up as a mismatch.
struct Counts {
    unsigned long master = 99;
    unsigned long completed = 99;
    unsigned long unindexed = 99;
    bool operator==(const Counts& o) const {
        return master == o.master && completed == o.completed && unindexed == o.unindexed;
    }
};

// GoogleTest finds this operator when a comparison fails and prints the three named numbers
// instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const Counts& c) {
    return out << "master " << c.master << ", completed " << c.completed << ", unindexed " << c.unindexed;
}

Counts CountsOf(CKestrix& db) {
    Counts counts;
    EXPECT_TRUE(db.GetNumMasterMobs(counts.master));
    EXPECT_TRUE(db.GetNumIndexCompletedMobs(counts.completed));
    EXPECT_TRUE(db.GetNumUnindexedMobs(counts.unindexed));
    return counts;
}

// Both containers start empty, so the result is what this one call added. The completed ids are
// handed out only when the caller passes a set.
std::vector<std::string> BinsToIndex(CKestrix& db, std::set<std::string>* completed = nullptr) {
    std::vector<std::string> bins;
    std::set<std::string> ids;
    EXPECT_TRUE(db.FindBinsWithMobsToIndex(bins, ids));
    if (completed) *completed = ids;
    return bins;
}

// Joins the pairs as "id:path" with commas, in the order the library returned them, so that one
// string comparison checks content and order. A null list asks for every entry.
std::string Files(CKestrix& db, const std::vector<CKestrix::int64>* mobIds) {
    std::vector<CKestrix::MobIDFilePair> files;
    EXPECT_TRUE(db.FindMobIndexFiles(mobIds, files));
    std::string text;
    for (const auto& file : files) text += (text.empty() ? "" : ",") + std::to_string(file.mobId) + ":" + file.patFile;
    return text;
}

TEST(Progress, DatabaseWithoutMasterClips) {
    TempProject project;
    // The first call creates the schema.
    CKestrix db(project.path(), CKestrix::DefaultFileSystem);
    EXPECT_EQ(CountsOf(db), (Counts{0, 0, 0}));
    std::set<std::string> completed;
    EXPECT_TRUE(BinsToIndex(db, &completed).empty());
    EXPECT_TRUE(completed.empty());
    EXPECT_EQ(Files(db, nullptr), "");
    std::string smpteid, binName;
    CKestrix::int64 binId = 0;
    // Starts at a status the call must overwrite: with nothing to index it returns false, sets
    // NoStatus and records no error, which tells "none left" from a failure.
    CKestrix::IndexerStatus status = CKestrix::Failed;
    EXPECT_FALSE(db.FindNextMobToIndex(nullptr, smpteid, binName, binId, status, true, true));
    EXPECT_EQ(status, CKestrix::NoStatus);
    EXPECT_EQ(db.GetLastError(nullptr), 0);
}

// Host A and host B share bins s1 and s2 and have one bin each:
//   Bins/s1.avb (modified 10): m1, m2 (completed), m6 (completed, no path), a sequence
//   Bins/s2.avb (modified 30): m1, m5 (running)
//   /hostA/own.avb (20): m4           /hostB/theirs.avb (40): m3 (completed)
class ProgressOfTwoHosts : public ::testing::Test {
protected:
    // The claim on m5 is opened last and stays open, so each test starts with one running clip
    // that is neither completed nor unindexed.
    void SetUp() override {
        hostA = OpenIndexer(project, "hostA/phonetic");
        hostB = OpenIndexer(project, "hostB/phonetic");
        ASSERT_TRUE(IndexBin(*hostA, "Bins/s1.avb", 10, {Master("m1"), Master("m2"), Master("m6"), {"seq", 2, "Seq"}}));
        ASSERT_TRUE(IndexBin(*hostA, "Bins/s2.avb", 30, {Master("m1"), Master("m5")}));
        ASSERT_TRUE(IndexBin(*hostA, "/hostA/own.avb", 20, {Master("m4")}));
        ASSERT_TRUE(IndexBin(*hostB, "/hostB/theirs.avb", 40, {Master("m3")}));
        ASSERT_TRUE(SetMobStatus(*hostA, "m2", CKestrix::Completed, "m2.pat"));
        ASSERT_TRUE(SetMobStatus(*hostA, "m6", CKestrix::Completed, ""));
        ASSERT_TRUE(SetMobStatus(*hostB, "m3", CKestrix::Completed, "m3.pat"));
        ASSERT_TRUE(hostA->BeginIndexingMob("m5", false));
    }

    TempProject project;
    std::unique_ptr<CKestrix> hostA;
    std::unique_ptr<CKestrix> hostB;
};

// Host A sees m1, m2 and m6 in s1, m1 and m5 in s2, and m4 in its own bin: 6 memberships. m2 and
// m6 are completed, m1 (twice) and m4 are unindexed, and the running m5 is in neither number. Host
// B sees m3 in place of m4, which moves one from unindexed to completed.
TEST_F(ProgressOfTwoHosts, CountsSeeMembershipsOfVisibleBins) {
    // m1 sits in two shared bins and counts twice where a host filter applies.
    EXPECT_EQ(CountsOf(*hostA), (Counts{6, 2, 3}));
    EXPECT_EQ(CountsOf(*hostB), (Counts{6, 3, 2}));

    ASSERT_TRUE(hostA->EndIndexingMob(CKestrix::Completed, "m5.pat"));
    // Finishing m1 once settles both of its memberships, so with m5 host A goes from 2 completed
    // to 5, and m4 is its one clip left.
    ASSERT_TRUE(SetMobStatus(*hostB, "m1", CKestrix::Completed, "m1.pat"));
    EXPECT_EQ(CountsOf(*hostA), (Counts{6, 5, 1}));
    EXPECT_EQ(CountsOf(*hostB), (Counts{6, 6, 0}));
}

TEST_F(ProgressOfTwoHosts, BinsWithWorkLeftNewestFirst) {
    std::set<std::string> completed;
    // s2 holds a running clip as well as a new one; theirs holds only a
    // completed clip.
    EXPECT_EQ(BinsToIndex(*hostA, &completed),
              (std::vector<std::string>{"Bins/s2.avb", "/hostA/own.avb", "Bins/s1.avb"}));
    // The completed ids are not limited to the asking host's bins: m3 sits in host B's own bin and
    // is still reported to host A.
    EXPECT_EQ(completed, (std::set<std::string>{"m2", "m3", "m6"}));
    EXPECT_EQ(BinsToIndex(*hostB), (std::vector<std::string>{"Bins/s2.avb", "Bins/s1.avb"}));

    ASSERT_TRUE(hostA->EndIndexingMob(CKestrix::Completed, "m5.pat"));
    ASSERT_TRUE(SetMobStatus(*hostA, "m4", CKestrix::Completed, "m4.pat"));
    EXPECT_EQ(BinsToIndex(*hostA), (std::vector<std::string>{"Bins/s2.avb", "Bins/s1.avb"}));
    // A failed clip still counts as work, so the list stays the same until m1 is completed.
    ASSERT_TRUE(SetMobStatus(*hostA, "m1", CKestrix::Failed));
    EXPECT_EQ(BinsToIndex(*hostA), (std::vector<std::string>{"Bins/s2.avb", "Bins/s1.avb"}));
    ASSERT_TRUE(SetMobStatus(*hostA, "m1", CKestrix::Completed, "m1.pat"));
    EXPECT_TRUE(BinsToIndex(*hostA).empty());
}

TEST_F(ProgressOfTwoHosts, OutputsAreAppendedTo) {
    std::vector<std::string> bins{"earlier"};
    std::set<std::string> completed{"earlier"};
    ASSERT_TRUE(hostB->FindBinsWithMobsToIndex(bins, completed));
    // The second call repeats both bins in the vector, while the set absorbs the ids it already
    // holds.
    ASSERT_TRUE(hostB->FindBinsWithMobsToIndex(bins, completed));
    EXPECT_EQ(bins, (std::vector<std::string>{"earlier", "Bins/s2.avb", "Bins/s1.avb", "Bins/s2.avb", "Bins/s1.avb"}));
    EXPECT_EQ(completed, (std::set<std::string>{"earlier", "m2", "m3", "m6"}));

    // The one default element stands for earlier content. It must stay in front, followed by the
    // entries of m2 and m3, which makes 3.
    std::vector<CKestrix::MobIDFilePair> files(1);
    ASSERT_TRUE(hostB->FindMobIndexFiles(nullptr, files));
    EXPECT_EQ(files.size(), 3u);
    EXPECT_EQ(files.front().mobId, 0);
}

// A null list means every entry, while an empty list means none. The result does not follow the
// order of the request: m3, m2, 999 yields m2 and then m3, and the unknown id 999 is passed over
// without an error.
TEST_F(ProgressOfTwoHosts, IndexFilesOfCompletedEntriesWithAPath) {
    const CKestrix::int64 m2 = MobId(*hostA, "m2");
    const CKestrix::int64 m3 = MobId(*hostA, "m3");
    const CKestrix::int64 m5 = MobId(*hostA, "m5");
    const CKestrix::int64 m6 = MobId(*hostA, "m6");
    const std::string m2File = std::to_string(m2) + ":m2.pat";
    const std::string m3File = std::to_string(m3) + ":m3.pat";
    struct Case {
        const char* name;
        std::vector<CKestrix::int64> ids;
        bool all;
        std::string files;
    } cases[] = {
        {"every entry", {}, true, m2File + "," + m3File},     {"empty list", {}, false, ""},
        {"one of another host", {m3}, false, m3File},         {"completed without path, running", {m6, m5}, false, ""},
        {"two", {m3, m2, 999}, false, m2File + "," + m3File},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Files(*hostA, c.all ? nullptr : &c.ids), c.files);
        EXPECT_EQ(hostA->GetLastError(nullptr), 0);
    }
}

// On a closed database each counter must return false and also overwrite its output, here 99, with
// 0, so a caller that ignores the result does not go on with an old number.
TEST(Progress, FailureReportsZero) {
    const struct {
        const char* name;
        CountFunction count;
    } cases[] = {
        {"master", &CKestrix::GetNumMasterMobs},
        {"completed", &CKestrix::GetNumIndexCompletedMobs},
        {"unindexed", &CKestrix::GetNumUnindexedMobs},
    };
    TempProject project;
    auto db = OpenIndexer(project, "hostA/phonetic");
    ASSERT_TRUE(IndexBin(*db, "Bins/a.avb", 1, {Master("m1")}));
    db->CloseDatabase();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        unsigned long count = 99;
        EXPECT_FALSE(((*db).*c.count)(count));
        EXPECT_EQ(count, 0u);
        EXPECT_NE(db->GetLastError(nullptr), 0);
    }
    std::vector<std::string> bins;
    std::set<std::string> completed;
    EXPECT_FALSE(db->FindBinsWithMobsToIndex(bins, completed));
    std::vector<CKestrix::MobIDFilePair> files;
    EXPECT_FALSE(db->FindMobIndexFiles(nullptr, files));
    EXPECT_NE(db->GetLastError(nullptr), 0);
}

}  // namespace
