#include "service/work_loop.h"

#include "cli/printable.h"
#include "cli/progress_bar.h"
#include "cli/stop_signal.h"
#include "project/attempt_notes.h"
#include "service/pat_producer.h"

#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QSqlQuery>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace kestrix_cli {
namespace {

constexpr std::size_t kListedFailures = 20;

// A whole line on stdout or stderr.
void WriteLine(const QString& line, bool toStderr) {
    const QByteArray bytes = PrintableLines(line).toUtf8();
    std::FILE* stream = toStderr ? stderr : stdout;
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stream);
    std::fflush(stream);
}

struct Claim {
    PatJob job;
    QString patFile;              // as stored: relative to the phonetic data directory
    CKestrix::int64 entryId = 0;  // the running entry in mobindexer
    // The entry held an outcome before this claim, and with it perhaps a
    // note of an earlier attempt.
    bool reopened = false;
};

// A running entry of another indexer is deleted by anyone's clean-up once
// its start time is older than this (the library's rule for mob entries);
// KESTRIX_STALE_CLAIM_SECONDS shortens it for tests of the refresh below.
qint64 StaleClaimSeconds() {
    bool ok = false;
    const qint64 seconds = qEnvironmentVariableIntValue("KESTRIX_STALE_CLAIM_SECONDS", &ok);
    return ok && seconds > 0 ? seconds : 900;
}

// The outcome of a claim, not yet written.
struct Outcome {
    Claim claim;
    CKestrix::IndexerStatus status = CKestrix::Failed;
    QString line;  // for stdout once the outcome is committed; empty: none
    AttemptFailure failure;  // noted with an outcome that is not a completion
};

// What the service holds between two commits: the outcomes of the batch's
// clips done so far, and the clips claimed but not yet started.
struct Batch {
    std::vector<Outcome> done;
    std::deque<Claim> waiting;
    // Entries whose claim a heartbeat noted (the tool's attempt notes).
    std::set<CKestrix::int64> noted;
    // Every entry still running in the database on this service's behalf.
    std::vector<CKestrix::int64> EntryIds(const Claim* running) const {
        std::vector<CKestrix::int64> ids;
        for (const Outcome& outcome : done) ids.push_back(outcome.claim.entryId);
        for (const Claim& claim : waiting) ids.push_back(claim.entryId);
        if (running) ids.push_back(running->entryId);
        return ids;
    }
};

// Keeps the batch's claims alive while a program runs: a long engine job
// would otherwise be reaped as stale, its clip claimed again and its result
// lost, and so would the clips of the batch that wait their turn or wait to
// be recorded. The start times are moved on at a quarter of the stale age,
// all in one statement; a refresh that fails (a lock held too long) is tried
// again at the next turn.
class ClaimKeeper {
public:
    ClaimKeeper(Project& project, std::vector<CKestrix::int64> entryIds, std::set<CKestrix::int64>& noted)
        : m_project(project),
          m_entryIds(std::move(entryIds)),
          m_noted(noted),
          m_intervalMs(StaleClaimSeconds() * 1000 / 4) {
        m_sinceRefresh.start();
    }
    void operator()() {
        if (m_sinceRefresh.elapsed() < m_intervalMs) return;
        m_sinceRefresh.restart();
        // Until the first heartbeat the entry's start time is when the claim
        // began; the note keeps it from then on. A note that fails is tried
        // again at the next turn, and the page shows the entry's time.
        try {
            for (const CKestrix::int64 id : m_entryIds) {
                NoteClaim(m_project, id);
                m_noted.insert(id);
            }
        } catch (const DatabaseError&) {
        }
        const bool refreshed = m_project.Db().RefreshMobClaims(m_entryIds);
        m_project.BusyWait().LockSettled();
        if (!refreshed) return;
        try {
            for (const CKestrix::int64 id : m_entryIds) NoteHeartbeat(m_project, id);
        } catch (const DatabaseError&) {
        }
    }

private:
    Project& m_project;
    std::vector<CKestrix::int64> m_entryIds;
    std::set<CKestrix::int64>& m_noted;
    qint64 m_intervalMs;
    QElapsedTimer m_sinceRefresh;
};

// The outcomes' lines, once the database holds them, for the caller to
// print with the progress bar out of the way.
void Announce(const std::vector<Outcome>& committed, QString& lines) {
    for (const Outcome& outcome : committed) lines += outcome.line;
}

// Whatever a failed attempt put at its own, unique path: a file, a link
// (never what it points to) or a directory.
void RemoveLeftovers(const QString& path) {
    const QFileInfo left(path);
    if (left.isDir() && !left.isSymLink())
        QDir(path).removeRecursively();
    else
        QFile::remove(path);
}

// The files of outcomes that the database does not hold belong to no one.
void RemoveFiles(const std::vector<Outcome>& outcomes) {
    for (const Outcome& outcome : outcomes) QFile::remove(outcome.claim.job.patPath);
}

// An outcome whose entry went while the program ran (someone's clean-up
// found it stale, or its mob left the project): the clip is free for
// another attempt, and the file belongs to no one.
void ReportUnrecorded(Outcome& outcome, WorkSummary& summary) {
    QFile::remove(outcome.claim.job.patPath);
    outcome.line.clear();
    const QString reason =
        QStringLiteral("its entry was deleted while the program ran, so nothing was recorded and its file was removed");
    WriteError(QStringLiteral("Master clip \"%1\": %2.").arg(outcome.claim.job.smpteid, reason));
    if (outcome.status == CKestrix::Aborted) return;  // a stop: the summary says so already
    if (outcome.status == CKestrix::Completed) {
        --summary.completed;
        ++summary.failed;
    } else {
        // This clip's failure: the reason is another now.
        const auto own = std::find_if(summary.failures.rbegin(), summary.failures.rend(),
                                      [&](const auto& failure) { return failure.first == outcome.claim.job.smpteid; });
        if (own != summary.failures.rend()) summary.failures.erase(std::next(own).base());
    }
    summary.failures.emplace_back(outcome.claim.job.smpteid, reason);
}

// The attempt notes of a batch's recorded outcomes: why each failed one
// failed, and for a completion nothing (its earlier note goes). They follow
// the outcomes' own commit, in one transaction of their own and only when
// there is something to write, so that a batch without failures or
// heartbeats costs no more commits; a note that cannot be written is a
// warning, the outcome stands.
void NoteOutcomes(Project& project, const std::vector<Outcome>& done,
                  const std::vector<CKestrix::MobOutcome>& outcomes, std::set<CKestrix::int64>& noted) {
    std::vector<const Outcome*> failed;
    std::vector<CKestrix::int64> forgotten;
    for (std::size_t i = 0; i < done.size(); ++i) {
        if (!outcomes[i].recorded) continue;
        const Outcome& outcome = done[i];
        if (outcome.status != CKestrix::Completed)
            failed.push_back(&outcome);
        else if (outcome.claim.reopened || noted.count(outcome.claim.entryId))
            forgotten.push_back(outcome.claim.entryId);
    }
    for (const Outcome& outcome : done) noted.erase(outcome.claim.entryId);
    if (failed.empty() && forgotten.empty()) return;
    CKestrix& db = project.Db();
    try {
        if (!db.BeginTransaction()) project.Fail(QStringLiteral("Cannot note the attempts"));
        for (const Outcome* outcome : failed) NoteFailure(project, outcome->claim.entryId, outcome->failure);
        for (const CKestrix::int64 id : forgotten) ForgetAttempt(project, id);
        if (!db.Commit()) project.Fail(QStringLiteral("Cannot note the attempts"));
    } catch (const DatabaseError& error) {
        if (db.InTransaction()) db.Rollback();
        WriteWarning(FromUtf8(error.what()));
    }
}

// Once the batch's outcomes are committed: those whose entries had gone are
// reported, the rest noted and their lines queued for printing; the batch
// then holds nothing.
void SettleCommitted(Project& project, Batch& batch, const std::vector<CKestrix::MobOutcome>& outcomes,
                     WorkSummary& summary, QString& lines) {
    for (std::size_t i = 0; i < batch.done.size(); ++i)
        if (!outcomes[i].recorded) ReportUnrecorded(batch.done[i], summary);
    NoteOutcomes(project, batch.done, outcomes, batch.noted);
    Announce(batch.done, lines);
    batch.done.clear();
    batch.waiting.clear();
}

// In one exclusive transaction: records the outcomes of the batch's clips,
// gives back the clips claimed but not started (a stop, a program that could
// not start), then claims up to `claim` clips of the next batch, so that two
// services never claim the same clip and a batch costs one commit. Clips
// this run already took are not taken again: with retries or re-indexing
// they would come round forever. Throws DatabaseError when the database
// fails; the outcomes are then not recorded and their files are removed.
void FinishBatch(Project& project, const WorkOptions& options, WorkRun& run, Batch& batch, std::size_t claim,
                 QString& lines) {
    WorkSummary& summary = run.summary;
    CKestrix& db = project.Db();
    std::vector<CKestrix::MobOutcome> outcomes;
    for (const Outcome& outcome : batch.done) {
        CKestrix::MobOutcome written;
        written.entryId = outcome.claim.entryId;
        written.status = outcome.status;
        written.patFile = ToUtf8(outcome.claim.patFile);
        outcomes.push_back(written);
    }
    for (const Claim& unstarted : batch.waiting) {
        CKestrix::MobOutcome released;
        released.entryId = unstarted.entryId;
        released.status = CKestrix::NoStatus;
        outcomes.push_back(released);
    }
    CKestrix::MobClaimRequest& request = run.claims;
    request.count = StopRequested() ? 0 : claim;
    request.retryFailed = options.retryFailed;
    request.reindexCompleted = options.reindex;
    std::vector<CKestrix::MobClaim> claims;
    bool finished = false;
    // A process that has waited long for the lock goes first (an editor
    // saving a bin among many services); this one's turn comes after.
    project.BusyWait().LetLongWaiterFirst();
    const struct Settle {
        PacedBusyHandler& wait;
        ~Settle() { wait.LockSettled(); }
    } settle{project.BusyWait()};
    if (outcomes.empty()) {
        // With nothing to record, a look without a lock comes first (the
        // library's): an empty queue then costs no exclusive lock.
        finished = db.ClaimMobsToIndex(request, claims) || db.GetLastError(nullptr) == 0;
    } else {
        finished = db.FinishIndexingMobs(outcomes, request, claims);
        if (!finished && db.HadDatabaseLockedError() && !batch.done.empty()) {
            // No lock for the next claims: what was done is still recorded,
            // waiting through a stop as long as the lock takes.
            const WaitThroughStop finishing(project.BusyWait());
            request.count = 0;
            const QString reason = project.LastErrorText();
            const long code = db.GetLastError(nullptr);
            if (db.FinishIndexingMobs(outcomes, request, claims)) {
                SettleCommitted(project, batch, outcomes, summary, lines);
                if (StopRequested()) return;
                throw DatabaseError(QStringLiteral("Cannot lock the database to claim a master clip: ") + reason,
                                    code);
            }
        }
    }
    if (!finished) {
        const long code = db.GetLastError(nullptr);
        QString reason = project.LastErrorText();
        if (batch.done.empty() && db.HadDatabaseLockedError()) {
            if (StopRequested()) return;
            throw DatabaseError(QStringLiteral("Cannot lock the database to claim a master clip: ") + reason, code);
        }
        RemoveFiles(batch.done);
        if (!batch.done.empty()) {
            reason += QStringLiteral("; the outcome of %1 was not recorded either.")
                          .arg(batch.done.size() == 1
                                   ? QStringLiteral("\"%1\"").arg(batch.done.front().claim.job.smpteid)
                                   : QStringLiteral("%1 master clips").arg(batch.done.size()));
        }
        throw DatabaseError((batch.done.empty() ? QStringLiteral("Cannot claim master clips: ")
                                                : QStringLiteral("Cannot record the outcomes and claim master clips: ")) +
                                reason,
                            code);
    }
    SettleCommitted(project, batch, outcomes, summary, lines);
    for (const CKestrix::MobClaim& claimed : claims) {
        Claim next;
        next.job.smpteid = FromUtf8(claimed.smpteid);
        next.job.binName = FromUtf8(claimed.binName);
        next.job.mobName = FromUtf8(claimed.mobName);
        next.entryId = claimed.entryId;
        next.reopened = claimed.previous != CKestrix::NoStatus;
        next.patFile = FromUtf8(claimed.patFile);
        next.job.patPath = project.PatFilePath(next.patFile);
        request.skip.insert(claimed.smpteid);
        batch.waiting.push_back(next);
    }
}

// Whether FindNextMobToIndex offers a clip this run has not taken yet.
bool HasClipToClaim(Project& project, const WorkOptions& options, const std::set<std::string>& taken) {
    std::string smpteid;
    std::string binName;
    CKestrix::int64 binId = 0;
    CKestrix::IndexerStatus status = CKestrix::NoStatus;
    CKestrix& db = project.Db();
    const bool found =
        db.FindNextMobToIndex(nullptr, smpteid, binName, binId, status, options.retryFailed, options.reindex);
    project.BusyWait().LockSettled();
    if (found) return taken.count(smpteid) == 0;
    if (db.GetLastError(nullptr) != 0) project.Fail(QStringLiteral("Cannot look for the next master clip"));
    return false;
}

CKestrix::IndexerStatus StatusOf(PatResult::Kind kind) {
    switch (kind) {
        case PatResult::Completed:
            return CKestrix::Completed;
        case PatResult::Failed:
            return CKestrix::Failed;
        case PatResult::NotStarted:
        case PatResult::Stopped:
            return CKestrix::Aborted;
    }
    return CKestrix::Failed;
}

QString ReadLanguage(Project& project) {
    std::string language;
    return project.Db().GetIndexingLanguage(language) ? FromUtf8(language) : QStringLiteral("default");
}

}  // namespace

bool ClipWaiting(Project& project, const WorkOptions& options, const WorkRun& run) {
    return !MaxReached(options, run) && HasClipToClaim(project, options, run.claims.skip);
}

bool MaxReached(const WorkOptions& options, const WorkRun& run) {
    return options.max > 0 && run.attempts >= options.max;
}

WorkSummary RunWorkLoop(Project& project, const WorkOptions& options) {
    WorkRun run;
    RunWorkRound(project, options, run);
    return run.summary;
}

void RunWorkRound(Project& project, const WorkOptions& options, WorkRun& run) {
    CKestrix& db = project.Db();
    WorkSummary& summary = run.summary;
    long long& attempts = run.attempts;
    const QString language = ReadLanguage(project);
    // The queue is counted only for the bar that shows it: with --quiet, or
    // without a terminal, a service starts without reading it.
    const bool drawn = ProgressBar::Wanted(options.quiet);
    unsigned long unindexed = 0;
    if (drawn && !options.retryFailed && !options.reindex) db.GetNumUnindexedMobs(unindexed);
    qint64 total = static_cast<qint64>(unindexed);
    const qint64 left = options.max - attempts;
    if (options.max > 0 && (total == 0 || total > left)) total = left;
    const int doneBefore = summary.completed + summary.failed;
    ProgressBar progress(QStringLiteral("master clips"), total, drawn);

    Batch batch;
    for (;;) {
        if (batch.waiting.empty()) {
            // The batch is done: its outcomes go with the claim of the next.
            const long long left = options.max > 0 ? options.max - attempts : 0;
            std::size_t claim = std::max<std::size_t>(options.batch, 1);
            if (options.max > 0) claim = static_cast<std::size_t>(std::min<long long>(claim, std::max(left, 0LL)));
            if (claim == 0 && batch.done.empty()) break;
            QString committedLines;
            FinishBatch(project, options, run, batch, claim, committedLines);
            if (!committedLines.isEmpty()) {
                progress.Finish();
                WriteOut(committedLines);
            }
            if (batch.waiting.empty()) break;
        }
        const Claim claim = batch.waiting.front();
        batch.waiting.pop_front();
        ++attempts;
        Trace(QStringLiteral("claimed master clip \"%1\" (\"%2\") of bin \"%3\"")
                  .arg(claim.job.smpteid, claim.job.mobName, claim.job.binName));

        Trace(options.program.isEmpty()
                  ? QStringLiteral("writing %1 with the built-in stand-in engine").arg(claim.job.patPath)
                  : QStringLiteral("running \"%1\" to write %2").arg(options.program.first(), claim.job.patPath));
        // The program's lines go out whole and marked with their clip, with
        // the progress bar cleared first, so that neither garbles the other.
        const ProgramOutput programOutput = [&](const QString& line, bool toStderr) {
            if (!toStderr && options.quiet) return;
            progress.Finish();
            // With --json, stdout carries the one document alone.
            WriteLine(QStringLiteral("[%1] %2\n").arg(claim.job.smpteid, line), toStderr || !options.clipLines);
        };
        // The program finds its folder there; the stand-in makes it only
        // when it is missing, and checks its own writes.
        if (!options.program.isEmpty()) PatFolderReady(claim.job.patPath);
        const PatResult result =
            options.program.isEmpty()
                ? WriteStandInPat(claim.job, language)
                : CheckPatFile(RunPatProgram(options.program, claim.job, programOutput,
                                             ClaimKeeper(project, batch.EntryIds(&claim), batch.noted),
                                             options.engineTimeoutMilliseconds),
                               claim.job, QStringLiteral("\"%1\"").arg(options.program.first()));
        Outcome outcome{claim, StatusOf(result.kind), QString(),
                        AttemptFailure{result.exitStatus, result.message, result.stderrTail}};
        // Only a completed entry owns its file; anything a failed attempt
        // left would never be cleaned up.
        if (outcome.status != CKestrix::Completed) RemoveLeftovers(claim.job.patPath);
        progress.Finish();
        switch (result.kind) {
            case PatResult::Completed:
                ++summary.completed;
                // Said once the outcome is committed, with the next claim.
                if (!options.quiet && options.clipLines)
                    outcome.line = QStringLiteral("completed  %1 (\"%2\") -> %3\n")
                                       .arg(claim.job.smpteid, claim.job.mobName, claim.patFile);
                break;
            case PatResult::Failed:
                ++summary.failed;
                summary.failures.emplace_back(claim.job.smpteid, result.message);
                WriteError(QStringLiteral("Master clip \"%1\" failed: %2.").arg(claim.job.smpteid, result.message));
                break;
            case PatResult::NotStarted: {
                batch.done.push_back(outcome);
                const WaitThroughStop finishing(project.BusyWait());
                QString committedLines;
                FinishBatch(project, options, run, batch, 0, committedLines);
                progress.Finish();
                if (!committedLines.isEmpty()) WriteOut(committedLines);
                throw CommandError(
                    result.message +
                    QStringLiteral("; the entry of \"%1\" was recorded as aborted.").arg(claim.job.smpteid));
            }
            case PatResult::Stopped:
                summary.abortedSmpteid = claim.job.smpteid;
                break;
        }
        batch.done.push_back(outcome);
        progress.Update(summary.completed + summary.failed - doneBefore);
        if (StopRequested()) break;
    }
    if (!batch.done.empty() || !batch.waiting.empty()) {
        // A stop: what was done is recorded and the clips not started go
        // back, waiting through the stop for the lock.
        const WaitThroughStop finishing(project.BusyWait());
        QString committedLines;
        FinishBatch(project, options, run, batch, 0, committedLines);
        progress.Finish();
        if (!committedLines.isEmpty()) WriteOut(committedLines);
    }
    progress.Finish();
    Trace(QStringLiteral("no master clip left to take"));
    summary.stopped = StopRequested();
}

QString FormatWorkSummary(const QString& indexer, const WorkSummary& summary) {
    QString text =
        QStringLiteral("%1: %2 completed, %3 failed%4.\n")
            .arg(indexer, Count(summary.completed, QStringLiteral("master clip"), QStringLiteral("master clips")))
            .arg(summary.failed)
            .arg(summary.stopped ? QStringLiteral(", stopped early") : QString());
    const std::size_t listed = std::min(summary.failures.size(), kListedFailures);
    for (std::size_t i = 0; i < listed; ++i)
        text += QStringLiteral("  failed  %1: %2\n").arg(summary.failures[i].first, summary.failures[i].second);
    if (summary.failures.size() > listed)
        text += QStringLiteral("  and %1 more failed\n").arg(summary.failures.size() - listed);
    return text;
}

QJsonObject WorkJson(const QString& indexer, const WorkSummary& summary) {
    QJsonArray failures;
    for (const auto& [smpteid, reason] : summary.failures)
        failures.append(QJsonObject{{QStringLiteral("smpteid"), smpteid}, {QStringLiteral("reason"), reason}});
    return QJsonObject{
        {QStringLiteral("indexer"), indexer},
        {QStringLiteral("completed"), summary.completed},
        {QStringLiteral("failed"), summary.failed},
        {QStringLiteral("stopped"), summary.stopped},
        {QStringLiteral("failures"), failures},
        {QStringLiteral("abortedSmpteid"),
         summary.abortedSmpteid.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(summary.abortedSmpteid)}};
}

}  // namespace kestrix_cli
