// Batches of the mob-indexing cycle: an index service claims several master
// clips in one transaction, and records their outcomes together with the
// claim of the next batch in another, so that a clip costs a fraction of a
// commit. Each clip keeps its own entry in the mob-indexer log, in the same
// states as the one-clip cycle; a service that dies loses only the claims it
// held, which the stale-entry rule of the clean-up hands back.
#include "connection/internal.h"

#include <QRandomGenerator>
#include <QSqlQuery>

#include <stdexcept>

namespace {

QString NewPatFileName(CKestrix::int64 mobId) {
    return QStringLiteral("%1-%2.pat").arg(mobId).arg(QRandomGenerator::global()->generate(), 8, 16, QLatin1Char('0'));
}

// The selection queries of the one-clip cycle without their LIMIT, and with
// what a claim needs of the mob and its entry. The columns of all three:
// smpteid, bin name, bin id, status, mob id, mob name, mob modified, entry id.
const char* const kNeverIndexedBatchQuery =
    "SELECT mob.smpteid, bin.name, bin.id, 0, mob.id, mob.name, mob.modified, 0 FROM mob, bin, binmob "
    "WHERE mob.type = 7 AND (mob.mobindexerid IS NULL OR mob.mobindexerid = 0) AND (mob.id = binmob.mobid) AND "
    "(bin.id = binmob.binid) AND (bin.hostid IS NULL OR bin.hostid=?)";
const char* const kReindexBatchQuery =
    "SELECT mob.smpteid, bin.name, bin.id, mobindexer.statusid, mob.id, mob.name, mob.modified, mobindexer.id "
    "FROM mob, bin, binmob, mobindexer WHERE mob.type = 7 AND (mobindexer.id = mob.mobindexerid) AND "
    "(mobindexer.statusid IN (0, 4, 5, 6, 7)) AND (mob.id = binmob.mobid) AND (bin.id = binmob.binid) AND "
    "(bin.hostid IS NULL OR bin.hostid=?) ORDER BY mobindexer.starttime ASC";
const char* const kRetryBatchQuery =
    "SELECT mob.smpteid, bin.name, bin.id, mobindexer.statusid, mob.id, mob.name, mob.modified, mobindexer.id "
    "FROM mob, bin, binmob, mobindexer WHERE mob.type = 7 AND (mobindexer.id = mob.mobindexerid) AND "
    "(mobindexer.statusid IN (0, 5, 6, 7)) AND (mob.id = binmob.mobid) AND (bin.id = binmob.binid) AND "
    "(bin.hostid IS NULL OR bin.hostid=?) ORDER BY mobindexer.starttime ASC";

// Claims belong to an indexer, and each call of a batch is a transaction of
// its own.
void RequireClaimState(CKestrix::int64 indexerId, bool inTransaction, const char* operation) {
    if (indexerId <= 0)
        throw std::logic_error(std::string("CKestrix::") + operation +
                               ": no indexer is set; claims belong to the indexer of SetIndexer()");
    if (inTransaction)
        throw std::logic_error(std::string("CKestrix::") + operation +
                               ": a transaction is open; the claims need a transaction of their own");
}

}  // namespace

bool CKestrix::SelectMobsToClaim(const MobClaimRequest& request, std::vector<MobClaim>& candidates,
                                 std::vector<unsigned long>& modified) {
    candidates.clear();
    modified.clear();
    // Never-indexed clips first, as in FindNextMobToIndex; the retry query
    // finds nothing the re-index query has not offered already.
    const struct {
        const char* sql;
        bool wanted;
    } queries[] = {
        {kNeverIndexedBatchQuery, true},
        {kReindexBatchQuery, request.reindexCompleted},
        {kRetryBatchQuery, request.retryFailed && !request.reindexCompleted},
    };
    std::set<std::string> chosen;
    // Claiming a completed clip again queues its file for removal, and a clip
    // given back unstarted would lose it: such a clip is claimed alone.
    bool full = false;
    for (const auto& candidate : queries) {
        if (!candidate.wanted || full || candidates.size() >= request.count) continue;
        QSqlQuery query(m_database);
        query.setForwardOnly(true);
        if (!RunStatement(query, QLatin1String(candidate.sql), {kestrix::IdValue(m_hostId)})) return false;
        while (!full && candidates.size() < request.count && query.next()) {
            MobClaim claim;
            claim.smpteid = kestrix::ToUtf8(query.value(0).toString());
            const bool completed = query.value(3).toInt() == Completed;
            if (completed && !candidates.empty()) continue;
            // A clip in two bins comes twice; one the caller has had comes no more.
            if (request.skip.count(claim.smpteid) > 0 || !chosen.insert(claim.smpteid).second) continue;
            full = completed;
            claim.binName = kestrix::ToUtf8(query.value(1).toString());
            claim.binId = kestrix::ReadId(query.value(2));
            claim.previous = static_cast<IndexerStatus>(query.value(3).toInt());
            claim.mobId = kestrix::ReadId(query.value(4));
            claim.mobName = kestrix::ToUtf8(query.value(5).toString());
            modified.push_back(kestrix::ReadTime(query.value(6)));
            claim.entryId = kestrix::ReadId(query.value(7));
            candidates.push_back(std::move(claim));
        }
        // Stopped early, the statement is finished here, before the claims
        // write to the tables it reads.
        if (!full && candidates.size() < request.count && !RowsEnded(query)) return false;
    }
    return true;
}

bool CKestrix::ClaimSelectedMobs(const MobClaimRequest& request, std::vector<MobClaim>& claims) {
    std::vector<MobClaim> candidates;
    std::vector<unsigned long> modified;
    if (!SelectMobsToClaim(request, candidates, modified)) return false;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        MobClaim& claim = candidates[i];
        // Inside the exclusive transaction nothing else writes, so that only
        // a statement's failure stops a claim.
        const QString patFile = NewPatFileName(claim.mobId);
        if (!OpenMobEntry(claim.mobId, modified[i], claim.entryId, patFile)) {
            if (GetLastError(nullptr) != 0) return false;
            continue;
        }
        claim.patFile = patFile.toStdString();
        claims.push_back(std::move(claim));
    }
    return true;
}

bool CKestrix::RunClaimTransaction(const std::function<bool()>& work) {
    if (!BeginExclusiveTransaction()) return false;
    bool done = false;
    try {
        done = work() && Commit();
    } catch (...) {
        if (InTransaction()) Rollback();
        throw;
    }
    if (!done && InTransaction()) {
        // The rollback must not take the failure's error with it.
        const QSqlError failure = m_lastError;
        Rollback();
        m_lastError = failure;
    }
    return done;
}

bool CKestrix::ClaimMobsToIndex(const MobClaimRequest& request, std::vector<MobClaim>& claims) {
    RequireClaimState(m_indexerId, InTransaction(), "ClaimMobsToIndex");
    claims.clear();
    if (!EnsureSchema()) return false;
    ClearLastError();
    if (request.count == 0) return false;
    // A look without a lock first: an empty queue then costs no exclusive
    // lock, and on shared storage no stamp on the change marker, which
    // would wake every service that follows it.
    {
        MobClaimRequest look = request;
        look.count = 1;
        std::vector<MobClaim> waiting;
        std::vector<unsigned long> modified;
        if (!SelectMobsToClaim(look, waiting, modified) || waiting.empty()) return false;
    }
    std::vector<MobClaim> claimed;
    if (!RunClaimTransaction([&] { return ClaimSelectedMobs(request, claimed); })) return false;
    claims = std::move(claimed);
    return !claims.empty();
}

bool CKestrix::FinishIndexingMobs(std::vector<MobOutcome>& outcomes, const MobClaimRequest& next,
                                  std::vector<MobClaim>& claims) {
    RequireClaimState(m_indexerId, InTransaction(), "FinishIndexingMobs");
    for (const MobOutcome& outcome : outcomes) {
        if (outcome.entryId <= 0)
            throw std::out_of_range("CKestrix::FinishIndexingMobs: an outcome names no entry (id 0 or less)");
        if (outcome.status == Indexing)
            throw std::invalid_argument("CKestrix::FinishIndexingMobs: Indexing is not an outcome");
        kestrix::FromUtf8(outcome.patFile);  // throws for a path that is no UTF-8 text
    }
    claims.clear();
    if (!EnsureSchema()) return false;
    ClearLastError();
    std::vector<bool> recorded(outcomes.size(), false);
    std::vector<MobClaim> claimed;
    if (outcomes.empty() && next.count == 0) return true;
    const bool done = RunClaimTransaction([&] {
        for (std::size_t i = 0; i < outcomes.size(); ++i) {
            const MobOutcome& outcome = outcomes[i];
            QSqlQuery query(m_database);
            // Only while the entry is still this indexer's running claim: one
            // that a clean-up found stale and another indexer reopened is
            // theirs now, whatever its id.
            const bool written =
                outcome.status == NoStatus
                    ? RunStatement(query,
                                   QStringLiteral("DELETE FROM mobindexer WHERE id = ? AND indexerid = ? AND "
                                                  "statusid = 2"),
                                   {kestrix::IdValue(outcome.entryId), kestrix::IdValue(m_indexerId)})
                    : RunStatement(
                          query,
                          QStringLiteral("UPDATE mobindexer SET statusid = ?, "
                                         "stoptime = strftime('%Y-%m-%d %H:%M:%f', 'now'), patfile = ? "
                                         "WHERE id = ? AND indexerid = ? AND statusid = 2"),
                          {kestrix::IdValue(outcome.status),
                           outcome.status == Aborted || outcome.status == Failed || outcome.status == Offline
                               ? QStringLiteral("")
                               : kestrix::FromUtf8(outcome.patFile),
                           kestrix::IdValue(outcome.entryId), kestrix::IdValue(m_indexerId)});
            if (!written) return false;
            recorded[i] = query.numRowsAffected() > 0;
        }
        return ClaimSelectedMobs(next, claimed);
    });
    if (!done) return false;
    for (std::size_t i = 0; i < outcomes.size(); ++i) outcomes[i].recorded = recorded[i];
    claims = std::move(claimed);
    return true;
}

bool CKestrix::RefreshMobClaims(const std::vector<int64>& entryIds) {
    RequireClaimState(m_indexerId, false, "RefreshMobClaims");
    ClearLastError();
    if (entryIds.empty()) return false;
    QSqlQuery query(m_database);
    return RunStatement(query,
                        QStringLiteral("UPDATE mobindexer SET starttime = strftime('%Y-%m-%d %H:%M:%f', 'now') "
                                       "WHERE indexerid = ? AND statusid = 2 AND id IN (%1)")
                            .arg(kestrix::JoinIds(entryIds)),
                        {kestrix::IdValue(m_indexerId)});
}
