/*
 * Works through master clips one at a time until none is left, the limit is reached or a stop is
 * requested. ClaimNext picks a clip and commits its claim in a short transaction; the PAT file is
 * then produced outside it, and EndIndexingMob records the outcome with the file's name.
 * RunWorkLoop keeps the set of clips taken and the counts, which FormatWorkSummary turns into one
 * line.
 */
#include "work_loop.h"

#include "pat_producer.h"
#include "progress_bar.h"
#include "stop_signal.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QSet>

#include <optional>

namespace kestrix_cli {
namespace {

struct Claim {
    PatJob job;
    QString patFile;  // as stored: relative to the phonetic data directory
};

// A new name for every attempt: reopening a completed entry queues its old
// file for deletion, so a new file must never take the old one's name.
QString NewPatFileName(CKestrix::int64 mobId) {
    // Eight hex digits, padded with zeros: clip 42 with the random number 255 gives
    // 42-000000ff.pat.
    return QStringLiteral("%1-%2.pat").arg(mobId).arg(QRandomGenerator::global()->generate(), 8, 16, QLatin1Char('0'));
}

// Finds and claims the next clip in one exclusive transaction, so that two
// services never claim the same clip. Clips this run already took are not
// taken again: with retries or re-indexing they would come round forever.
std::optional<Claim> ClaimNext(Project& project, const WorkOptions& options, QSet<QString>& taken) {
    CKestrix& db = project.Db();
    // Only the wait for the lock may be interrupted; the flag is cleared at once, whatever the
    // result, so that later database calls do not inherit it. A lock missed while a stop is
    // requested is a quiet end, not an error.
    project.BusyWait().SetInterruptible(true);
    const bool locked = db.BeginExclusiveTransaction();
    project.BusyWait().SetInterruptible(false);
    if (!locked) {
        if (StopRequested()) return std::nullopt;
        project.Fail(QStringLiteral("Cannot lock the database to claim a master clip"));
    }
    // The error text is read before the rollback, which could replace it. The closing throw means
    // that no code after a call runs with a failed step behind it.
    auto giveUp = [&](const QString& what) {
        const QString reason = what + QStringLiteral(": ") + project.LastErrorText();
        if (db.InTransaction()) db.Rollback();
        throw CommandError(reason);
    };

    std::string smpteid;
    std::string binName;
    CKestrix::int64 binId = 0;
    CKestrix::IndexerStatus status = CKestrix::NoStatus;
    if (!db.FindNextMobToIndex(nullptr, smpteid, binName, binId, status, options.retryFailed, options.reindex)) {
        // A false result means either that no clip is left or that the search failed; the last
        // error code tells which.
        if (db.GetLastError(nullptr) != 0) giveUp(QStringLiteral("Cannot look for the next master clip"));
        db.Rollback();
        return std::nullopt;
    }
    Claim claim;
    claim.job.smpteid = FromUtf8(smpteid);
    claim.job.binName = FromUtf8(binName);
    // A repeat is not skipped in favour of another clip: the empty result ends the loop in
    // RunWorkLoop.
    if (taken.contains(claim.job.smpteid)) {
        db.Rollback();
        return std::nullopt;
    }
    taken.insert(claim.job.smpteid);

    long type = 0;
    std::string mobName;
    unsigned long modified = 0;
    CKestrix::int64 mobId = 0;
    if (!db.FindMob(smpteid, type, mobName, modified, mobId, nullptr))
        giveUp(QStringLiteral("Cannot look up master clip \"%1\"").arg(claim.job.smpteid));
    claim.job.mobName = FromUtf8(mobName);
    if (!db.BeginIndexingMob(smpteid, status == CKestrix::Completed))
        giveUp(QStringLiteral("Cannot claim master clip \"%1\"").arg(claim.job.smpteid));
    if (!db.Commit()) {
        const QString reason = QStringLiteral("Cannot commit the claim of \"%1\": ").arg(claim.job.smpteid) +
                               project.LastErrorText();
        db.EndIndexingMob(CKestrix::Aborted, std::string());
        db.Rollback();
        throw CommandError(reason);
    }
    // The claim is committed without a file name; the name first reaches the database when the
    // outcome is recorded.
    claim.patFile = NewPatFileName(mobId);
    claim.job.patPath = project.PatFilePath(claim.patFile);
    return claim;
}

// Attempts that were stopped or did not start count as Aborted, which keeps them apart from clips
// that failed. The last line answers for a value outside the enumeration.
CKestrix::IndexerStatus StatusOf(PatResult::Kind kind) {
    switch (kind) {
        case PatResult::Completed: return CKestrix::Completed;
        case PatResult::Failed: return CKestrix::Failed;
        case PatResult::NotStarted:
        case PatResult::Stopped: return CKestrix::Aborted;
    }
    return CKestrix::Failed;
}

QString ReadLanguage(Project& project) {
    std::string language;
    return project.Db().GetIndexingLanguage(language) ? FromUtf8(language) : QStringLiteral("default");
}

}  // namespace

WorkSummary RunWorkLoop(Project& project, const WorkOptions& options) {
    CKestrix& db = project.Db();
    WorkSummary summary;
    const QString language = ReadLanguage(project);
    unsigned long unindexed = 0;
    // Only a plain run asks for its size beforehand; with retries or re-indexing total stays 0
    // unless max is set. With max 5, a total of 0 or 12 becomes 5 and 3 stays 3.
    if (!options.retryFailed && !options.reindex) db.GetNumUnindexedMobs(unindexed);
    qint64 total = static_cast<qint64>(unindexed);
    if (options.max > 0 && (total == 0 || total > options.max)) total = options.max;
    ProgressBar progress(QStringLiteral("master clips"), total, ProgressBar::Wanted(options.quiet));

    QSet<QString> taken;
    long long attempts = 0;
    while (!StopRequested() && (options.max == 0 || attempts < options.max)) {
        const std::optional<Claim> claim = ClaimNext(project, options, taken);
        if (!claim) break;
        ++attempts;

        QDir().mkpath(QFileInfo(claim->job.patPath).absolutePath());
        const PatResult result = options.program.isEmpty() ? WriteStandInPat(claim->job, language)
                                                           : RunPatProgram(options.program, claim->job);
        const CKestrix::IndexerStatus status = StatusOf(result.kind);
        // Only a completed entry owns its file; anything a failed attempt
        // left would never be cleaned up.
        if (status != CKestrix::Completed) QFile::remove(claim->job.patPath);
        if (!db.EndIndexingMob(status, ToUtf8(claim->patFile))) {
            // Without a recorded outcome no entry names the file, so even a completed one is
            // removed.
            QFile::remove(claim->job.patPath);
            project.Fail(QStringLiteral("Cannot record the outcome for master clip \"%1\"").arg(claim->job.smpteid));
        }
        progress.Finish();
        switch (result.kind) {
            case PatResult::Completed:
                ++summary.completed;
                if (!options.quiet)
                    WriteOut(QStringLiteral("completed  %1 (\"%2\") -> %3\n")
                                 .arg(claim->job.smpteid, claim->job.mobName, claim->patFile));
                break;
            case PatResult::Failed:
                ++summary.failed;
                WriteError(QStringLiteral("Master clip \"%1\" failed: %2.").arg(claim->job.smpteid, result.message));
                break;
            case PatResult::NotStarted:
                // The outcome is already recorded at this point, so the throw ends the run without
                // leaving the clip claimed.
                throw CommandError(result.message +
                                   QStringLiteral("; the entry of \"%1\" was recorded as aborted.").arg(claim->job.smpteid));
            case PatResult::Stopped:
                summary.stopped = true;
                summary.abortedSmpteid = claim->job.smpteid;
                break;
        }
        progress.Update(summary.completed + summary.failed);
    }
    progress.Finish();
    // Covers a stop between clips or during the wait for the lock, when no clip was aborted and
    // abortedSmpteid is not set.
    if (StopRequested()) summary.stopped = true;
    return summary;
}

QString FormatWorkSummary(const QString& indexer, const WorkSummary& summary) {
    return QStringLiteral("%1: %2 master clips completed, %3 failed%4.\n")
        .arg(indexer)
        .arg(summary.completed)
        .arg(summary.failed)
        .arg(summary.stopped ? QStringLiteral(", stopped early") : QString());
}

}  // namespace kestrix_cli
