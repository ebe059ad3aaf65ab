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
#include <QRandomGenerator>
#include <QSet>
#include <QSqlQuery>

#include <algorithm>
#include <cstdio>
#include <optional>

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
};

// A running entry of another indexer is deleted by anyone's clean-up once
// its start time is older than this (the library's rule for mob entries);
// KESTRIX_STALE_CLAIM_SECONDS shortens it for tests of the refresh below.
qint64 StaleClaimSeconds() {
    bool ok = false;
    const qint64 seconds = qEnvironmentVariableIntValue("KESTRIX_STALE_CLAIM_SECONDS", &ok);
    return ok && seconds > 0 ? seconds : 900;
}

// Keeps a claim alive while its program runs: a long engine job would
// otherwise be reaped as stale, its clip claimed again and its result lost.
// The start time is moved on at a quarter of the stale age; a refresh that
// fails (a lock held too long) is tried again at the next turn.
class ClaimKeeper {
public:
    ClaimKeeper(Project& project, CKestrix::int64 entryId)
        : m_project(project), m_entryId(entryId), m_intervalMs(StaleClaimSeconds() * 1000 / 4) {
        m_sinceRefresh.start();
    }
    void operator()() {
        if (m_sinceRefresh.elapsed() < m_intervalMs) return;
        m_sinceRefresh.restart();
        QSqlQuery refresh(m_project.Db().GetDatabase());
        if (refresh.prepare(QStringLiteral("UPDATE mobindexer SET starttime = strftime('%Y-%m-%d %H:%M:%f', 'now') "
                                           "WHERE id = ? AND statusid = 2"))) {
            refresh.addBindValue(qlonglong(m_entryId));
            // A heartbeat whose note fails is tried again at the next turn.
            if (refresh.exec()) {
                try {
                    NoteHeartbeat(m_project, m_entryId);
                } catch (const DatabaseError&) {
                }
            }
        }
    }

private:
    Project& m_project;
    CKestrix::int64 m_entryId;
    qint64 m_intervalMs;
    QElapsedTimer m_sinceRefresh;
};

// The outcome of the open entry, not yet written.
struct Outcome {
    Claim claim;
    CKestrix::IndexerStatus status = CKestrix::Failed;
    QString line;  // for stdout once the outcome is committed; empty: none
    AttemptFailure failure;  // noted with an outcome that is not a completion
};

// The outcome's line, once the database holds the outcome, for the caller
// to print with the progress bar out of the way.
void Announce(const std::optional<Outcome>& committed, QString& lines) {
    if (committed) lines += committed->line;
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

// A new name for every attempt: reopening a completed entry queues its old
// file for deletion, so a new file must never take the old one's name.
QString NewPatFileName(CKestrix::int64 mobId) {
    return QStringLiteral("%1-%2.pat").arg(mobId).arg(QRandomGenerator::global()->generate(), 8, 16, QLatin1Char('0'));
}

[[noreturn]] void GiveUp(Project& project, const QString& reason, long code, const std::optional<Outcome>& recorded) {
    CKestrix& db = project.Db();
    // A failed commit may have ended the transaction already (a full disk,
    // an I/O error): SQLite rolled it back itself.
    if (db.InTransaction()) db.Rollback();
    if (!recorded) throw DatabaseError(reason, code);
    // The rollback took the outcome recorded in the same transaction with it;
    // the entry stays running until a clean-up, and its file belongs to no one.
    QFile::remove(recorded->claim.job.patPath);
    throw DatabaseError(
        reason + QStringLiteral("; the outcome of \"%1\" was not recorded either.").arg(recorded->claim.job.smpteid),
        code);
}

[[noreturn]] void GiveUp(Project& project, const QString& what, const std::optional<Outcome>& recorded) {
    // Read before the rollback: SQLite's code decides the exit code.
    GiveUp(project, what + QStringLiteral(": ") + project.LastErrorText(), project.Db().GetLastError(nullptr),
           recorded);
}

// The attempt's note, beside the outcome just recorded. Inside the
// transaction its failure is the transaction's (SQLite may have ended it);
// after an outcome committed on its own, the note is merely missing.
void NoteOutcome(Project& project, const Outcome& outcome) {
    try {
        if (outcome.status == CKestrix::Completed)
            ForgetAttempt(project, outcome.claim.entryId);
        else
            NoteFailure(project, outcome.claim.entryId, outcome.failure);
    } catch (const DatabaseError& error) {
        if (!project.Db().InTransaction()) {
            WriteWarning(FromUtf8(error.what()));
            return;
        }
        QFile::remove(outcome.claim.job.patPath);
        GiveUp(project, FromUtf8(error.what()), error.Code(), std::nullopt);
    }
}

// Writes the outcome of the open entry, inside the transaction when one is open.
void Record(Project& project, Outcome& outcome, WorkSummary& summary) {
    if (project.Db().EndIndexingMob(outcome.status, ToUtf8(outcome.claim.patFile))) {
        NoteOutcome(project, outcome);
        return;
    }
    QFile::remove(outcome.claim.job.patPath);
    if (project.Db().GetLastError(nullptr) != 0)
        GiveUp(project,
               QStringLiteral("Cannot record the outcome for master clip \"%1\"").arg(outcome.claim.job.smpteid),
               std::nullopt);
    // The entry went while the program ran (someone's clean-up found it
    // stale, or its mob left the project): the clip is free for another
    // attempt, and the file belongs to no one.
    outcome.line.clear();
    const QString reason =
        QStringLiteral("its entry was deleted while the program ran, so nothing was recorded and its file was removed");
    WriteError(QStringLiteral("Master clip \"%1\": %2.").arg(outcome.claim.job.smpteid, reason));
    if (outcome.status == CKestrix::Aborted) return;  // a stop: the summary says so already
    if (outcome.status == CKestrix::Completed) {
        --summary.completed;
        ++summary.failed;
    } else {
        summary.failures.pop_back();  // this clip's: the reason is another now
    }
    summary.failures.emplace_back(outcome.claim.job.smpteid, reason);
}

void Commit(Project& project, const std::optional<Outcome>& recorded) {
    if (!project.Db().Commit()) GiveUp(project, QStringLiteral("Cannot commit to the database"), recorded);
}

// Whether FindNextMobToIndex offers a clip this run has not taken yet.
bool HasClipToClaim(Project& project, const WorkOptions& options, const QSet<QString>& taken) {
    std::string smpteid;
    std::string binName;
    CKestrix::int64 binId = 0;
    CKestrix::IndexerStatus status = CKestrix::NoStatus;
    CKestrix& db = project.Db();
    if (db.FindNextMobToIndex(nullptr, smpteid, binName, binId, status, options.retryFailed, options.reindex))
        return !taken.contains(FromUtf8(smpteid));
    if (db.GetLastError(nullptr) != 0) project.Fail(QStringLiteral("Cannot look for the next master clip"));
    return false;
}

// In one exclusive transaction: records the outcome of the previous clip,
// then finds and claims the next one, so that two services never claim the
// same clip and every clip costs one commit. Clips this run already took are
// not taken again: with retries or re-indexing they would come round forever.
std::optional<Claim> RecordAndClaimNext(Project& project, const WorkOptions& options, QSet<QString>& taken,
                                        std::optional<Outcome>& pending, WorkSummary& summary, QString& lines) {
    CKestrix& db = project.Db();
    // With nothing to record, a look without a lock comes first: an empty
    // queue then costs no exclusive lock, and on shared storage no stamp on
    // the change marker, which would wake every service that follows it.
    if (!pending && !HasClipToClaim(project, options, taken)) return std::nullopt;
    const bool locked = db.BeginExclusiveTransaction();
    std::optional<Outcome> recorded;
    recorded.swap(pending);
    if (!locked) {
        const QString reason = project.LastErrorText();
        const long code = db.GetLastError(nullptr);
        if (recorded) {
            const WaitThroughStop finishing(project.BusyWait());
            Record(project, *recorded, summary);
            Announce(recorded, lines);
        }
        if (StopRequested()) return std::nullopt;
        throw DatabaseError(QStringLiteral("Cannot lock the database to claim a master clip: ") + reason, code);
    }
    if (recorded) Record(project, *recorded, summary);

    std::string smpteid;
    std::string binName;
    CKestrix::int64 binId = 0;
    CKestrix::IndexerStatus status = CKestrix::NoStatus;
    if (StopRequested() ||
        !db.FindNextMobToIndex(nullptr, smpteid, binName, binId, status, options.retryFailed, options.reindex)) {
        if (db.GetLastError(nullptr) != 0)
            GiveUp(project, QStringLiteral("Cannot look for the next master clip"), recorded);
        Commit(project, recorded);
        Announce(recorded, lines);
        return std::nullopt;
    }
    Claim claim;
    claim.job.smpteid = FromUtf8(smpteid);
    claim.job.binName = FromUtf8(binName);
    if (taken.contains(claim.job.smpteid)) {
        Commit(project, recorded);
        Announce(recorded, lines);
        return std::nullopt;
    }
    taken.insert(claim.job.smpteid);

    const std::optional<Project::Mob> mob = project.FindMob(claim.job.smpteid);
    if (!mob) GiveUp(project, QStringLiteral("Master clip \"%1\" vanished").arg(claim.job.smpteid), recorded);
    claim.job.mobName = mob->name;
    if (!db.BeginIndexingMob(smpteid, status == CKestrix::Completed))
        GiveUp(project, QStringLiteral("Cannot claim master clip \"%1\"").arg(claim.job.smpteid), recorded);
    // Read inside the transaction: the entry this claim opened, and no other.
    claim.entryId = project.Number(QStringLiteral("SELECT mobindexerid FROM mob WHERE id = ?"), {qlonglong(mob->id)});
    try {
        NoteClaim(project, claim.entryId);
    } catch (const DatabaseError& error) {
        GiveUp(project, FromUtf8(error.what()), error.Code(), recorded);
    }
    if (!db.Commit()) {
        const QString what = QStringLiteral("Cannot commit the claim of \"%1\"").arg(claim.job.smpteid);
        const QString reason = project.LastErrorText();
        const long code = db.GetLastError(nullptr);
        // The claim goes with the transaction. When SQLite has ended it
        // already, nothing is written: the entry's id may be another's now.
        if (db.InTransaction()) {
            db.EndIndexingMob(CKestrix::Aborted, std::string());
            db.Rollback();
        }
        if (recorded) QFile::remove(recorded->claim.job.patPath);
        throw DatabaseError(what + QStringLiteral(": ") + reason, code);
    }
    Announce(recorded, lines);
    claim.patFile = NewPatFileName(mob->id);
    claim.job.patPath = project.PatFilePath(claim.patFile);
    return claim;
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
    return !MaxReached(options, run) && HasClipToClaim(project, options, run.taken);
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
    QSet<QString>& taken = run.taken;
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

    std::optional<Outcome> pending;
    while (!MaxReached(options, run)) {
        QString committedLines;
        const std::optional<Claim> claim = RecordAndClaimNext(project, options, taken, pending, summary, committedLines);
        if (!committedLines.isEmpty()) {
            progress.Finish();
            WriteOut(committedLines);
        }
        if (!claim) break;
        ++attempts;
        Trace(QStringLiteral("claimed master clip \"%1\" (\"%2\") of bin \"%3\"")
                  .arg(claim->job.smpteid, claim->job.mobName, claim->job.binName));

        QDir().mkpath(QFileInfo(claim->job.patPath).absolutePath());
        Trace(options.program.isEmpty()
                  ? QStringLiteral("writing %1 with the built-in stand-in engine").arg(claim->job.patPath)
                  : QStringLiteral("running \"%1\" to write %2").arg(options.program.first(), claim->job.patPath));
        // The program's lines go out whole and marked with their clip, with
        // the progress bar cleared first, so that neither garbles the other.
        const ProgramOutput programOutput = [&](const QString& line, bool toStderr) {
            if (!toStderr && options.quiet) return;
            progress.Finish();
            // With --json, stdout carries the one document alone.
            WriteLine(QStringLiteral("[%1] %2\n").arg(claim->job.smpteid, line), toStderr || !options.clipLines);
        };
        const PatResult result =
            options.program.isEmpty()
                ? CheckPatFile(WriteStandInPat(claim->job, language), claim->job, QStringLiteral("the stand-in engine"))
                : CheckPatFile(
                      RunPatProgram(options.program, claim->job, programOutput, ClaimKeeper(project, claim->entryId),
                                    options.engineTimeoutMilliseconds),
                      claim->job, QStringLiteral("\"%1\"").arg(options.program.first()));
        pending = Outcome{*claim, StatusOf(result.kind), QString(),
                          AttemptFailure{result.exitStatus, result.message, result.stderrTail}};
        // Only a completed entry owns its file; anything a failed attempt
        // left would never be cleaned up.
        if (pending->status != CKestrix::Completed) RemoveLeftovers(claim->job.patPath);
        progress.Finish();
        switch (result.kind) {
            case PatResult::Completed:
                ++summary.completed;
                // Said once the outcome is committed, with the next claim.
                if (!options.quiet && options.clipLines)
                    pending->line = QStringLiteral("completed  %1 (\"%2\") -> %3\n")
                                        .arg(claim->job.smpteid, claim->job.mobName, claim->patFile);
                break;
            case PatResult::Failed:
                ++summary.failed;
                summary.failures.emplace_back(claim->job.smpteid, result.message);
                WriteError(QStringLiteral("Master clip \"%1\" failed: %2.").arg(claim->job.smpteid, result.message));
                break;
            case PatResult::NotStarted:
                Record(project, *pending, summary);
                throw CommandError(
                    result.message +
                    QStringLiteral("; the entry of \"%1\" was recorded as aborted.").arg(claim->job.smpteid));
            case PatResult::Stopped:
                summary.abortedSmpteid = claim->job.smpteid;
                break;
        }
        progress.Update(summary.completed + summary.failed - doneBefore);
        if (StopRequested()) break;
    }
    if (pending) {
        const WaitThroughStop finishing(project.BusyWait());
        Record(project, *pending, summary);
        progress.Finish();
        if (!pending->line.isEmpty()) WriteOut(pending->line);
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
