// Batches of the mob-indexing cycle: several clips claimed in one
// transaction, their outcomes recorded with the next claims in another.
#include "indexing/indexing_fixture.h"
#include "support/lock_holder.h"

#include <QProcess>
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <stdexcept>

using kestrix_test::EntryOf;
using kestrix_test::IndexBin;
using kestrix_test::Master;
using kestrix_test::OpenIndexer;
using kestrix_test::Query;
using kestrix_test::SetMobStatus;
using kestrix_test::TempProject;
using kestrix_test::ThrownText;

namespace {

// A bare Request(n) asks for up to n never-indexed clips. Failed, aborted and completed clips come
// into play through the two flags, and skip names SMPTE ids that must not be claimed whatever
// their status.
CKestrix::MobClaimRequest Request(std::size_t count, bool retryFailed = false, bool reindexCompleted = false,
                                  std::set<std::string> skip = {}) {
    CKestrix::MobClaimRequest request;
    request.count = count;
    request.retryFailed = retryFailed;
    request.reindexCompleted = reindexCompleted;
    request.skip = std::move(skip);
    return request;
}

// Ties the outcome to its claim by entryId alone, not by clip. The recorded flag is not set here:
// FinishIndexingMobs writes it, and the tests read it back from the same vector afterwards.
CKestrix::MobOutcome OutcomeOf(const CKestrix::MobClaim& claim, CKestrix::IndexerStatus status,
                               const std::string& patFile = std::string()) {
    CKestrix::MobOutcome outcome;
    outcome.entryId = claim.entryId;
    outcome.status = status;
    outcome.patFile = patFile;
    return outcome;
}

// "m1,m2": the SMPTE ids of the claims, in their order.
std::string Ids(const std::vector<CKestrix::MobClaim>& claims) {
    std::string ids;
    for (const CKestrix::MobClaim& claim : claims) ids += (ids.empty() ? "" : ",") + claim.smpteid;
    return ids;
}

// Two indexers on different hosts share one project, so a test can let one claim, clean up or take
// over while the other still believes it holds a clip.
class MobBatch : public ::testing::Test {
protected:
    void SetUp() override {
        db = OpenIndexer(project, "hostA/phonetic");
        other = OpenIndexer(project, "hostB/phonetic");
    }
    // Reads and patches go through db, even where the row belongs to the other indexer. Columns
    // come back joined by "|" and rows by ",".
    std::string Rows(const QString& sql) { return Query(*db, sql); }
    // "smpteid:status:indexer" of every entry, by SMPTE id.
    std::string Entries() {
        // The file name follows as a fourth field, as in "m1:2:phonetic:" plus the file. The join
        // runs through mob.mobindexerid, so a clip without an entry, or an entry no clip points
        // to, does not show up.
        return Rows(QStringLiteral("SELECT smpteid || ':' || statusid || ':' || indexer.name || ':' || patfile FROM "
                                   "mob, mobindexer, indexer WHERE mobindexer.id = mob.mobindexerid AND "
                                   "indexer.id = mobindexer.indexerid ORDER BY smpteid"));
    }

    // Declared before the two indexers because members are destroyed in reverse order: both
    // objects are gone before the project they were opened on.
    TempProject project;
    std::unique_ptr<CKestrix> db;
    std::unique_ptr<CKestrix> other;
};

TEST_F(MobBatch, AClaimTakesUpToItsCountEachClipWithItsOwnEntry) {
    // m3 sits in two bins: claimed once.
    ASSERT_TRUE(IndexBin(*db, "Bins/a.avb", 1, {Master("m1"), Master("m2"), Master("m3")}));
    ASSERT_TRUE(IndexBin(*db, "Bins/b.avb", 2, {Master("m3"), Master("m4"), Master("m5")}));
    std::vector<CKestrix::MobClaim> first;
    ASSERT_TRUE(db->ClaimMobsToIndex(Request(3), first));
    ASSERT_EQ(first.size(), 3u);
    std::vector<CKestrix::MobClaim> second = first;  // replaced, not appended to
    // The count is an upper limit: with three of the five clips taken, asking for 10 yields the
    // remaining two and still returns true.
    ASSERT_TRUE(db->ClaimMobsToIndex(Request(10), second));
    ASSERT_EQ(second.size(), 2u);
    // Sets drop duplicates, so five ids and five entries out of 3 + 2 claims show that no clip and
    // no entry was handed out twice.
    std::set<std::string> ids;
    std::set<CKestrix::int64> entries;
    for (const auto* claims : {&first, &second}) {
        for (const CKestrix::MobClaim& claim : *claims) {
            ids.insert(claim.smpteid);
            entries.insert(claim.entryId);
            EXPECT_EQ(claim.previous, CKestrix::NoStatus);
            EXPECT_EQ(claim.mobName, "Clip " + claim.smpteid);
            EXPECT_EQ(claim.mobId, kestrix_test::MobId(*db, claim.smpteid));
            // A claim is visible in the database at once: status 2, no stop time, and the file
            // name already stored before any result exists.
            EXPECT_EQ(EntryOf(*db, claim.smpteid, "mobindexer.id, statusid, stoptime, patfile"),
                      std::to_string(claim.entryId) + "|2|NULL|" + claim.patFile);
            // rfind with start position 0 is a prefix test: the file name begins with the clip's
            // mob id and a dash.
            EXPECT_EQ(claim.patFile.rfind(std::to_string(claim.mobId) + "-", 0), 0u) << claim.patFile;
            // Either bin will do, since m3 belongs to both and the test does not fix which one its
            // claim names.
            EXPECT_TRUE(claim.binName == "Bins/a.avb" || claim.binName == "Bins/b.avb") << claim.binName;
        }
    }
    EXPECT_EQ(ids, (std::set<std::string>{"m1", "m2", "m3", "m4", "m5"}));
    EXPECT_EQ(entries.size(), 5u);
    EXPECT_EQ(Rows(QStringLiteral("SELECT count(*) FROM mobindexer")), "5");

    // Nothing left: false, no error, and no lock taken for it.
    const std::string versionBefore = Rows(QStringLiteral("PRAGMA data_version"));
    // Filled on purpose, to show that a claim that finds nothing also empties the caller's vector.
    std::vector<CKestrix::MobClaim> none = first;
    EXPECT_FALSE(other->ClaimMobsToIndex(Request(4), none));
    EXPECT_EQ(other->GetLastError(nullptr), 0);
    EXPECT_TRUE(none.empty());
    // SQLite changes data_version on a connection when another connection commits a change, so an
    // equal value means the empty claim by the other indexer wrote nothing.
    EXPECT_EQ(Rows(QStringLiteral("PRAGMA data_version")), versionBefore);
    // A count of zero is a valid request, answered like an empty queue: false with error 0.
    EXPECT_FALSE(db->ClaimMobsToIndex(Request(0), none));
    EXPECT_EQ(db->GetLastError(nullptr), 0);
}

TEST_F(MobBatch, FinishRecordsEachOutcomeGivesBackTheUnstartedAndClaimsTheNext) {
    ASSERT_TRUE(IndexBin(*db, "Bins/a.avb", 1, {Master("m1"), Master("m2"), Master("m3"), Master("m4")}));
    std::vector<CKestrix::MobClaim> claims;
    ASSERT_TRUE(db->ClaimMobsToIndex(Request(3), claims));
    ASSERT_EQ(claims.size(), 3u);
    std::set<std::string> had;
    for (const CKestrix::MobClaim& claim : claims) had.insert(claim.smpteid);
    // One outcome of each kind: Completed keeps its file, Failed is given a file name that must
    // not be stored, and NoStatus hands the clip back unstarted.
    std::vector<CKestrix::MobOutcome> outcomes{OutcomeOf(claims[0], CKestrix::Completed, claims[0].smpteid + ".pat"),
                                               OutcomeOf(claims[1], CKestrix::Failed, "ignored.pat"),
                                               OutcomeOf(claims[2], CKestrix::NoStatus)};
    std::vector<CKestrix::MobClaim> next;
    // The skip set matters here: the clip given back loses its entry in this same call, so without
    // it the clip would be claimable again at once. Of four clips three are skipped, which leaves
    // one although five were asked for.
    ASSERT_TRUE(db->FinishIndexingMobs(outcomes, Request(5, false, false, had), next));
    for (const CKestrix::MobOutcome& outcome : outcomes) EXPECT_TRUE(outcome.recorded);
    // The one given back is never-indexed again but was had: only the fourth comes.
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(had.count(next[0].smpteid), 0u);
    EXPECT_EQ(EntryOf(*db, claims[0].smpteid, "statusid, patfile"), "4|" + claims[0].smpteid + ".pat");
    // "6||1" reads as status Failed, an empty file name despite the "ignored.pat" passed in, and a
    // stop time that is set.
    EXPECT_EQ(EntryOf(*db, claims[1].smpteid, "statusid, patfile, stoptime != ''"), "6||1");
    EXPECT_EQ(EntryOf(*db, claims[2].smpteid, "count(*)"), "0");
    // The row itself must be gone, not just unlinked from its clip, so this looks it up by the
    // entry id of the claim.
    EXPECT_EQ(Rows(QStringLiteral("SELECT count(*) FROM mobindexer WHERE id = %1").arg(claims[2].entryId)), "0");
    EXPECT_EQ(EntryOf(*db, next[0].smpteid, "statusid"), "2");

    // Another service takes the clip given back, as a never-indexed one.
    std::vector<CKestrix::MobClaim> taken;
    // This request carries no skip set, so the returned clip is open to it. The fourth clip is
    // still running for db and stays out.
    ASSERT_TRUE(other->ClaimMobsToIndex(Request(5), taken));
    EXPECT_EQ(Ids(taken), claims[2].smpteid);
    // Finishing with no next claims records and claims nothing more.
    std::vector<CKestrix::MobOutcome> last{OutcomeOf(next[0], CKestrix::Completed, "last.pat")};
    // With outcomes to record, a count of zero still returns true; ClaimMobsToIndex with zero
    // returns false. The next vector, still holding the fourth clip, is emptied.
    ASSERT_TRUE(db->FinishIndexingMobs(last, Request(0), next));
    EXPECT_TRUE(last[0].recorded);
    EXPECT_TRUE(next.empty());
    // The one entry still running is the clip the other indexer took above.
    EXPECT_EQ(Rows(QStringLiteral("SELECT count(*) FROM mobindexer WHERE statusid = 2")), "1");
}

TEST_F(MobBatch, NeverIndexedComeFirstThenRetriesOrReindexOldestFirstCompletedAloneAndSkippedNever) {
    ASSERT_TRUE(IndexBin(*db, "Bins/a.avb", 1,
                         {Master("done"), Master("failed"), Master("aborted"), Master("new1"), Master("new2")}));
    ASSERT_TRUE(SetMobStatus(*db, "done", CKestrix::Completed, "done.pat"));
    ASSERT_TRUE(SetMobStatus(*db, "failed", CKestrix::Failed));
    ASSERT_TRUE(SetMobStatus(*db, "aborted", CKestrix::Aborted));
    // The claimed string lists the expected ids in claim order. For example, both flags with new2
    // and failed skipped gives "new1,aborted": done is held back as long as another clip can be
    // claimed. Re-indexing also brings in the failed and aborted clips, even with retryFailed off.
    struct Case {
        bool retryFailed;
        bool reindexCompleted;
        std::set<std::string> skip;
        std::string claimed;
    } cases[] = {
        {false, false, {}, "new1,new2"},
        {true, false, {}, "new1,new2,aborted,failed"},
        // A completed clip is claimed alone: given back unstarted, it would
        // lose its file, which its claim queued for removal.
        {false, true, {}, "new1,new2,aborted,failed"},
        {true, true, {"new2", "failed"}, "new1,aborted"},
        {false, true, {"new1", "new2", "aborted", "failed"}, "done"},
        {true, false, {"new1", "new2", "aborted", "failed"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.claimed);
        // Set again for each case, so the order does not depend on times left by earlier claims.
        // Aborted is the oldest and failed comes next, hence "aborted,failed"; done is the newest.
        Rows(QStringLiteral("UPDATE mobindexer SET starttime = CASE (SELECT smpteid FROM mob WHERE id = mobid) "
                            "WHEN 'done' THEN '2020-01-03' WHEN 'failed' THEN '2020-01-02' ELSE '2020-01-01' END"));
        std::vector<CKestrix::MobClaim> claims;
        // Nine is more than the five clips, so the count never cuts a list short and a clip that
        // is absent was left out by the rules.
        const bool claimed = db->ClaimMobsToIndex(Request(9, c.retryFailed, c.reindexCompleted, c.skip), claims);
        EXPECT_EQ(claimed, !c.claimed.empty());
        EXPECT_EQ(db->GetLastError(nullptr), 0);
        std::string ids;
        for (const CKestrix::MobClaim& claim : claims) {
            // Folds new1 and new2 into one key, as both must report NoStatus as their previous
            // status.
            const std::string id = claim.smpteid.rfind("new", 0) == 0 ? "new" : claim.smpteid;
            ids += (ids.empty() ? "" : ",") + claim.smpteid;
            const CKestrix::IndexerStatus expected = id == "new"       ? CKestrix::NoStatus
                                                     : id == "done"    ? CKestrix::Completed
                                                     : id == "failed"  ? CKestrix::Failed
                                                                       : CKestrix::Aborted;
            EXPECT_EQ(claim.previous, expected) << claim.smpteid;
        }
        // The two never-indexed ones come in SQLite's order.
        std::string sorted = ids;
        const std::string swapped = "new2,new1";
        // Only the leading pair is put in order. The rest of the list is compared as it came,
        // since the order of the retries is part of what is tested.
        if (sorted.rfind(swapped, 0) == 0) sorted.replace(0, swapped.size(), "new1,new2");
        EXPECT_EQ(sorted, c.claimed);
        // Every case on the same clips: the claimed ones go back to their old status.
        for (const CKestrix::MobClaim& claim : claims) {
            // A never-indexed clip had no entry before its claim, so going back means deleting the
            // row, while the others get their previous status written back.
            if (claim.previous == CKestrix::NoStatus) {
                Rows(QStringLiteral("DELETE FROM mobindexer WHERE id = %1").arg(claim.entryId));
            } else {
                // The file must come back together with the status: done returns to Completed with
                // done.pat, failed and aborted to an empty name.
                Rows(QStringLiteral("UPDATE mobindexer SET statusid = %1, patfile = '%2' WHERE id = %3")
                         .arg(claim.previous)
                         .arg(claim.previous == CKestrix::Completed ? "done.pat" : "")
                         .arg(claim.entryId));
            }
        }
        // Clears the links left dangling by the deletes above, so that new1 and new2 again have no
        // entry when the next case starts.
        Rows(QStringLiteral("UPDATE mob SET mobindexerid = NULL WHERE mobindexerid NOT IN (SELECT id FROM mobindexer)"));
    }
    // Re-indexing a completed clip queued its old file, as BeginIndexingMob does.
    EXPECT_NE(Rows(QStringLiteral("SELECT count(*) FROM patcleanup WHERE pat = 'done.pat'")), "0");
}

// An entry that a clean-up found stale and another indexer took since is
// theirs: the late outcome records nothing and says so.
TEST_F(MobBatch, AnOutcomeOfAClaimTakenOverRecordsNothing) {
    // Two clips for two ways of losing a claim: one entry is dropped and the clip claimed afresh,
    // the other keeps its id but changes owner.
    ASSERT_TRUE(IndexBin(*db, "Bins/a.avb", 1, {Master("m1"), Master("m2")}));
    std::vector<CKestrix::MobClaim> claims;
    ASSERT_TRUE(db->ClaimMobsToIndex(Request(2), claims));
    ASSERT_EQ(claims.size(), 2u);
    // Still fresh: another indexer's clean-up leaves both.
    ASSERT_TRUE(other->CleanupMobIndexerEntries());
    EXPECT_EQ(Rows(QStringLiteral("SELECT count(*) FROM mobindexer WHERE statusid = 2")), "2");
    // The first goes stale and is taken over by hostB through a new entry;
    // the second's entry is reopened in place by hostB.
    Rows(QStringLiteral("UPDATE mobindexer SET starttime = '2000-01-01 00:00:00.000' WHERE id = %1")
             .arg(claims[0].entryId));
    // The clean-up has to come before the claim: it drops the stale entry and so frees the clip.
    // The second entry is still fresh, so its clip is not offered and the claim below returns just
    // one.
    ASSERT_TRUE(other->CleanupMobIndexerEntries());
    std::vector<CKestrix::MobClaim> theirs;
    ASSERT_TRUE(other->ClaimMobsToIndex(Request(5), theirs));
    ASSERT_EQ(Ids(theirs), claims[0].smpteid);
    // Changes the owner and leaves the entry id as it was. An outcome matched by id alone would
    // therefore hit an entry that now belongs to hostB.
    Rows(QStringLiteral("UPDATE mobindexer SET indexerid = (SELECT indexerid FROM mobindexer WHERE id = %1) "
                        "WHERE id = %2")
             .arg(theirs[0].entryId)
             .arg(claims[1].entryId));
    // The second outcome is a give-back, which normally deletes the entry; here that would destroy
    // the running claim of hostB.
    std::vector<CKestrix::MobOutcome> outcomes{OutcomeOf(claims[0], CKestrix::Completed, "late.pat"),
                                               OutcomeOf(claims[1], CKestrix::NoStatus)};
    std::vector<CKestrix::MobClaim> next;
    // A lost claim is not an error: the call returns true, and only the recorded flag of each
    // outcome tells the caller that its result was not stored. No next claim comes because hostB
    // is running both clips.
    ASSERT_TRUE(db->FinishIndexingMobs(outcomes, Request(5), next));
    EXPECT_FALSE(outcomes[0].recorded);
    EXPECT_FALSE(outcomes[1].recorded);
    EXPECT_TRUE(next.empty());
    // Each entry still names the file of the claim that holds it now.
    EXPECT_EQ(Entries(), claims[0].smpteid + ":2:phonetic:" + theirs[0].patFile + "," + claims[1].smpteid +
                             ":2:phonetic:" + claims[1].patFile);
    // Both hosts call their indexer "phonetic", so Entries cannot tell them apart; the join to
    // host shows that the two running entries are with hostB.
    EXPECT_EQ(Rows(QStringLiteral("SELECT count(*) FROM mobindexer, indexer, host WHERE indexer.id = indexerid AND "
                                  "host.id = indexer.hostid AND host.name = 'hostB' AND statusid = 2")),
              "2");
}

// Refreshing moves starttime forward, the same column that decides whether a clean-up regards a
// running entry as stale.
TEST_F(MobBatch, TheHeartbeatRefreshesEveryOwnClaimInOneStatement) {
    ASSERT_TRUE(IndexBin(*db, "Bins/a.avb", 1, {Master("m1"), Master("m2"), Master("m3")}));
    std::vector<CKestrix::MobClaim> mine;
    ASSERT_TRUE(db->ClaimMobsToIndex(Request(2), mine));
    std::vector<CKestrix::MobClaim> theirs;
    ASSERT_TRUE(other->ClaimMobsToIndex(Request(2), theirs));
    ASSERT_EQ(theirs.size(), 1u);
    // Ages all three entries, so a start time after 2001 can only come from the refresh.
    Rows(QStringLiteral("UPDATE mobindexer SET starttime = '2000-01-01 00:00:00.000'"));
    // Their entry, named by mistake, is left alone.
    ASSERT_TRUE(db->RefreshMobClaims({mine[0].entryId, mine[1].entryId, theirs[0].entryId}));
    // The times are text in year-first form, so string order is date order: "2000-01-01..." sorts
    // below "2001" and a fresh time above it.
    EXPECT_EQ(Rows(QStringLiteral("SELECT count(*) FROM mobindexer WHERE starttime > '2001'")), "2");
    EXPECT_EQ(Rows(QStringLiteral("SELECT starttime FROM mobindexer WHERE id = %1").arg(theirs[0].entryId)),
              "2000-01-01 00:00:00.000");
    // So another indexer's clean-up keeps them (its own running one it drops).
    ASSERT_TRUE(other->CleanupMobIndexerEntries());
    EXPECT_EQ(Rows(QStringLiteral("SELECT group_concat(id) FROM mobindexer ORDER BY id")),
              std::to_string(mine[0].entryId) + "," + std::to_string(mine[1].entryId));
    // An empty list gives false with error 0, so false alone does not mean that the database
    // failed.
    EXPECT_FALSE(db->RefreshMobClaims({}));
    EXPECT_EQ(db->GetLastError(nullptr), 0);
}

// The batch and the one-clip cycle live side by side on one object.
TEST_F(MobBatch, ClaimsLeaveTheObjectsOpenMobAlone) {
    ASSERT_TRUE(IndexBin(*db, "Bins/a.avb", 1, {Master("m1"), Master("m2"), Master("m3")}));
    // Opens m1 through the one-clip cycle. It is then running like a batch claim, which is why the
    // request for five below gets only m2 and m3.
    ASSERT_TRUE(db->BeginIndexingMob("m1", false));
    std::vector<CKestrix::MobClaim> claims;
    ASSERT_TRUE(db->ClaimMobsToIndex(Request(5), claims));
    EXPECT_EQ(claims.size(), 2u);
    EXPECT_THROW(db->BeginIndexingMob("m2", false), std::runtime_error);
    // EndIndexingMob names no clip and must still close m1, not one of the two claimed in between.
    ASSERT_TRUE(db->EndIndexingMob(CKestrix::Completed, "m1.pat"));
    EXPECT_EQ(EntryOf(*db, "m1", "statusid, patfile"), "4|m1.pat");
    // The batch claims stay running after the one-clip cycle has ended; they need outcomes of
    // their own.
    EXPECT_EQ(Rows(QStringLiteral("SELECT count(*) FROM mobindexer WHERE statusid = 2")), "2");
}

TEST_F(MobBatch, MisuseThrowsBeforeAnyWork) {
    ASSERT_TRUE(IndexBin(*db, "Bins/a.avb", 1, {Master("m1")}));
    // Opened on the same project but without an indexer, which all three batch calls require.
    CKestrix plain(project.path(), CKestrix::DefaultFileSystem);
    std::vector<CKestrix::MobClaim> claims;
    std::vector<CKestrix::MobOutcome> outcomes;
    CKestrix::MobOutcome noEntry;
    noEntry.status = CKestrix::Completed;
    // Has a valid-looking entry id, so that the status is the only thing wrong with it.
    CKestrix::MobOutcome running;
    running.entryId = 1;
    running.status = CKestrix::Indexing;
    struct Case {
        // Names the case in the failure trace; message is a fragment that the exception text must
        // contain, not the whole text.
        const char* what;
        std::function<void()> call;
        const char* message;
    } cases[] = {
        {"claim without indexer", [&] { plain.ClaimMobsToIndex(Request(1), claims); }, "no indexer is set"},
        {"finish without indexer", [&] { plain.FinishIndexingMobs(outcomes, Request(1), claims); }, "no indexer"},
        {"refresh without indexer", [&] { plain.RefreshMobClaims({1}); }, "no indexer is set"},
        {"outcome without entry",
         [&] {
             // FinishIndexingMobs writes to the outcomes it is given, so each case passes a vector
             // of its own.
             std::vector<CKestrix::MobOutcome> bad{noEntry};
             db->FinishIndexingMobs(bad, Request(1), claims);
         },
         "names no entry"},
        {"outcome still indexing",
         [&] {
             std::vector<CKestrix::MobOutcome> bad{running};
             db->FinishIndexingMobs(bad, Request(1), claims);
         },
         "Indexing is not an outcome"},
        {"path that is no UTF-8",
         [&] {
             std::vector<CKestrix::MobOutcome> bad{noEntry};
             // Replaces the missing id, as otherwise the outcome would already be refused for
             // naming no entry. The byte 0xFF cannot occur in UTF-8, which makes the path invalid.
             bad[0].entryId = 1;
             bad[0].patFile = "bad\xff.pat";
             db->FinishIndexingMobs(bad, Request(1), claims);
         },
         "UTF-8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Stays empty if the call does not throw, so the search below fails and a missing
        // exception is reported too.
        std::string message;
        try {
            c.call();
        } catch (const std::exception& e) {
            message = e.what();
        }
        EXPECT_NE(message.find(c.message), std::string::npos) << message;
    }
    // Claiming and finishing each run in a transaction of their own, so they refuse to start
    // inside one the caller has opened.
    ASSERT_TRUE(db->BeginTransaction());
    EXPECT_NE(ThrownText<std::logic_error>([&] { db->ClaimMobsToIndex(Request(1), claims); })
                  .find("a transaction is open"),
              std::string::npos);
    EXPECT_NE(ThrownText<std::logic_error>([&] { db->FinishIndexingMobs(outcomes, Request(1), claims); })
                  .find("a transaction is open"),
              std::string::npos);
    ASSERT_TRUE(db->Rollback());
    // Counts entries after all the refused calls: m1 must still be unclaimed.
    EXPECT_EQ(Rows(QStringLiteral("SELECT count(*) FROM mobindexer")), "0");
}

// A lock held elsewhere: false with the busy error, nothing recorded or
// claimed, the claims of the outcomes still running.
TEST_F(MobBatch, AFailureRecordsAndClaimsNothing) {
    ASSERT_TRUE(IndexBin(*db, "Bins/a.avb", 1, {Master("m1"), Master("m2"), Master("m3")}));
    std::vector<CKestrix::MobClaim> claims;
    ASSERT_TRUE(db->ClaimMobsToIndex(Request(1), claims));
    ASSERT_EQ(claims.size(), 1u);
    // The lock is held by a separate process, so it conflicts with db as another program's would.
    QProcess holder;
    ASSERT_TRUE(kestrix_test::StartLockHolder(holder, project.path(), CKestrix::DefaultFileSystem,
                                              QStringLiteral("exclusive")));
    // With no waiting time the calls below report the lock at once instead of retrying until it is
    // freed.
    db->SetLockWaitTimeout(0);
    // Starts out filled: a failed claim must empty the vector, so that old claims are not mistaken
    // for new ones.
    std::vector<CKestrix::MobClaim> more = claims;
    EXPECT_FALSE(db->ClaimMobsToIndex(Request(2), more));
    EXPECT_TRUE(db->HadDatabaseLockedError());
    EXPECT_TRUE(more.empty());
    std::vector<CKestrix::MobOutcome> outcomes{OutcomeOf(claims[0], CKestrix::Completed, "m.pat")};
    std::vector<CKestrix::MobClaim> next;
    EXPECT_FALSE(db->FinishIndexingMobs(outcomes, Request(2), next));
    EXPECT_TRUE(db->HadDatabaseLockedError());
    EXPECT_FALSE(outcomes[0].recorded);
    EXPECT_TRUE(next.empty());
    // The failed calls must not leave a transaction open, as the next batch call would then throw.
    EXPECT_FALSE(db->InTransaction());
    kestrix_test::StopLockHolder(holder);
    // A single "2": the first claim is still running, its outcome was not stored and no second
    // entry was added.
    EXPECT_EQ(Rows(QStringLiteral("SELECT group_concat(statusid) FROM mobindexer")), "2");
    // Once the lock is free the same call goes through.
    ASSERT_TRUE(db->FinishIndexingMobs(outcomes, Request(2), next));
    EXPECT_TRUE(outcomes[0].recorded);
    // The retry uses the same outcomes vector, whose recorded flag now turns true, and claims the
    // two clips left; the completed one is not eligible without reindexCompleted.
    EXPECT_EQ(next.size(), 2u);
}

}  // namespace
