/*
 * Turns command arguments into a list of bin description files, stores each described bin in the
 * database, and sums up the results as text or JSON. IndexBinFiles reads the descriptions one by
 * one and hands them to IndexBin, which takes the lock, starts the pass, lets RunPass store the
 * mobs and then their references, and commits. Trouble inside a pass travels as a thrown
 * PassFailure; IndexBin catches it, has AbandonPass undo the work and returns a BinOutcome. A bin
 * with a reference that cannot be resolved yet stays in memory for a second round.
 */
#include "bins/bin_indexing.h"

#include "cli/printable.h"
#include "cli/progress_bar.h"
#include "cli/stop_signal.h"

#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>

#include <cstdio>
#include <map>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>

namespace kestrix_cli {
namespace {

// Thrown by Check and MobId to leave a pass from any depth; IndexBin copies both fields into its
// BinOutcome. Only MobId sets unresolvedReference, so a database error never sends a bin into the
// second round.
struct PassFailure {
    QString reason;
    bool unresolvedReference = false;
};

// Closes whatever a failed pass left open, then undoes the transaction.
void AbandonPass(Project& project) {
    CKestrix& db = project.Db();
    // The order runs from the inside out: the open mob, then the pass, then the transaction around
    // both. Each step asks for the state first, because a pass can fail before a mob, or even the
    // pass itself, was opened.
    if (db.IsAddingMob()) db.EndAddMob();
    if (db.IsIndexingBin()) db.EndIndexingBin(CKestrix::Failed);
    if (db.InTransaction()) db.Rollback();
    // The state is asked again because the calls above may themselves have failed. Reopening the
    // project is the last resort, so that the next bin does not start inside a leftover pass or
    // transaction.
    if (db.IsIndexingBin() || db.InTransaction()) project.Reopen();
}

// The database call is made while the arguments are evaluated, so LastErrorText is read after it
// and before any other call can replace the error. Callers therefore put the call itself into the
// ok argument.
void Check(Project& project, bool ok, const QString& what) {
    if (!ok) throw PassFailure{what + QStringLiteral(": ") + project.LastErrorText()};
}

// Looks an id up in the database once per pass and answers repeats from ids. A failed lookup is
// not remembered, since it ends the pass by throwing. referringMob serves only the message.
CKestrix::int64 MobId(Project& project, std::map<QString, CKestrix::int64>& ids, const QString& smpteid,
                      const QString& referringMob) {
    const auto known = ids.find(smpteid);
    if (known != ids.end()) return known->second;
    const std::optional<Project::Mob> mob = project.FindMob(smpteid);
    if (!mob)
        throw PassFailure{
            QStringLiteral("mob \"%1\" refers to \"%2\", which is neither in this bin nor in the database")
                .arg(referringMob, smpteid),
            true};
    ids.emplace(smpteid, mob->id);
    return mob->id;
}

// Expects an open transaction and a pass that BeginIndexingBin has started. It either closes the
// pass as Completed or throws and leaves the closing to AbandonPass; committing is left to
// IndexBin in both cases.
void RunPass(Project& project, const BinDescription& bin) {
    CKestrix& db = project.Db();
    if (bin.type == CKestrix::Script)
        Check(project, db.SetScriptText(ToUtf8(bin.script)), QStringLiteral("cannot store the script text"));
    for (const MobDescription& mob : bin.mobs) {
        // Columns carry no mob id, so they belong to the mob opened here and must be added before
        // EndAddMob. If a Check throws in between, the mob stays open, which is the case
        // AbandonPass handles first.
        Check(project, db.BeginAddMob(ToUtf8(mob.smpteid), mob.type, ToUtf8(mob.name), mob.modified),
              QStringLiteral("cannot add mob \"%1\"").arg(mob.smpteid));
        for (const auto& column : mob.systemColumns)
            Check(project, db.AddMobSystemColumn(ToUtf8(column.first), ToUtf8(column.second)),
                  QStringLiteral("cannot store column \"%1\" of mob \"%2\"").arg(column.first, mob.smpteid));
        for (const auto& column : mob.customColumns)
            Check(project, db.AddMobCustomColumn(ToUtf8(column.first), ToUtf8(column.second)),
                  QStringLiteral("cannot store custom column \"%1\" of mob \"%2\"").arg(column.first, mob.smpteid));
        db.EndAddMob();
    }
    // References go last: a mob may refer to one that comes later in the bin.
    std::map<QString, CKestrix::int64> ids;
    for (const MobDescription& mob : bin.mobs) {
        for (const MobReference& ref : mob.refs) {
            // The referring mob was stored by the loop above, so this lookup finds it within the
            // same transaction. The target may also come from a bin indexed earlier; if it is in
            // neither place, MobId throws and the whole bin is undone.
            const CKestrix::int64 from = MobId(project, ids, mob.smpteid, mob.smpteid);
            const CKestrix::int64 to = MobId(project, ids, ref.smpteid, mob.smpteid);
            Check(project, db.AddMobRef(from, to, ref.offset, ref.duration),
                  QStringLiteral("cannot store the reference from \"%1\" to \"%2\"").arg(mob.smpteid, ref.smpteid));
        }
    }
    // Closing the pass succeeds or fails as a whole here, while an error from the pruning shows
    // only in GetLastError afterwards. That is why success is checked first and the last error is
    // looked at separately.
    Check(project, db.EndIndexingBin(CKestrix::Completed), QStringLiteral("cannot close the pass"));
    // Pruning the mobs that no bin holds any more does not decide the pass;
    // the next pass prunes them again.
    if (db.GetLastError(nullptr) != 0)
        WriteWarning(QStringLiteral("bin \"%1\" is indexed, but removing what it no longer holds failed: %2")
                       .arg(bin.name, project.LastErrorText()));
}

}  // namespace

// Returns a failure as an outcome for the errors caught here, so that the caller can go on with
// the next bin. outcome.kind starts as Failed, which is why the failing paths set nothing but the
// reason.
BinOutcome IndexBin(Project& project, const BinDescription& bin, bool force) {
    CKestrix& db = project.Db();
    BinOutcome outcome;
    const bool locked = db.BeginExclusiveTransaction();
    // Called whether or not the lock was obtained, so it has to stay ahead of the early return.
    project.BusyWait().LockSettled();
    if (!locked) {
        outcome.reason = QStringLiteral("cannot lock the database: ") + project.LastErrorText();
        return outcome;
    }
    try {
        // A false result has two meanings: the bin needs no new pass, or the pass could not start.
        // Only the last error tells them apart, so it is checked before the bin is called up to
        // date.
        if (!db.BeginIndexingBin(ToUtf8(bin.name), bin.type, bin.modified, force)) {
            Check(project, db.GetLastError(nullptr) == 0, QStringLiteral("cannot start the pass"));
            // Nothing was stored, but the exclusive transaction is still open and would keep the
            // database locked.
            db.Rollback();
            outcome.kind = BinOutcome::UpToDate;
            return outcome;
        }
        RunPass(project, bin);
        Check(project, db.Commit(), QStringLiteral("cannot commit the bin"));
        outcome.kind = BinOutcome::Indexed;
        return outcome;
    } catch (const PassFailure& failure) {
        outcome.reason = failure.reason;
        outcome.unresolvedReference = failure.unresolvedReference;
    } catch (const std::exception& error) {
        // Misuse the library refuses, such as an absolute bin name without a host.
        outcome.reason = FromUtf8(error.what());
    }
    // Reached only from the two handlers, which have already copied the message. Cleaning up
    // earlier could replace the error text that the reason was built from.
    AbandonPass(project);
    return outcome;
}

namespace {

// The names below directory (as the system spells it) that are not UTF-8:
// *.json files, and directories, whose contents stay out of reach. Links to
// directories are not followed, as QDirIterator does not.
void FindUndecodableNames(const QByteArray& directory, QStringList& found) {
    // Works on raw bytes throughout, because turning such a name into a QString would lose the
    // very bytes that have to be shown. A directory that cannot be opened adds nothing to the
    // list.
    DIR* stream = ::opendir(directory.constData());
    if (!stream) return;
    while (const dirent* entry = ::readdir(stream)) {
        const QByteArray name(entry->d_name);
        if (name == "." || name == "..") continue;
        const QByteArray path = directory + '/' + name;
        struct stat info {};
        // lstat describes a link itself and not its target, so a link to a directory does not
        // count as one and cannot lead the recursion into a loop. An entry that can't be examined,
        // for instance because it has just vanished, is passed over.
        if (::lstat(path.constData(), &info) != 0) continue;
        const bool isDirectory = S_ISDIR(info.st_mode);
        if (!IsUtf8(name)) {
            // A directory is reported once by its own name and not entered, so the files below it
            // are not listed one by one. Other files with such names don't matter, as only *.json
            // is looked for.
            if (isDirectory || name.endsWith(".json")) found << PrintableFileName(path);
            continue;
        }
        if (isDirectory) FindUndecodableNames(path, found);
    }
    ::closedir(stream);
}

}  // namespace

// Keeps the order of the arguments; sorting happens only within one directory. The same file named
// twice is listed twice.
BinFileList ListBinFiles(const QStringList& arguments) {
    BinFileList list;
    QStringList& files = list.files;
    for (const QString& argument : arguments) {
        if (argument == QLatin1String("-")) {
            QFile input;
            if (!input.open(stdin, QIODevice::ReadOnly))
                throw CommandError(QStringLiteral("Cannot read the list of files on stdin: ") + input.errorString());
            for (const QByteArray& line : input.readAll().split('\n')) {
                // Accepts CRLF lists: "a.json\r" becomes "a.json". The empty piece after the final
                // newline is dropped, as are blank lines.
                const QString path = QString::fromUtf8(line.endsWith('\r') ? line.chopped(1) : line);
                if (!path.isEmpty()) files << path;
            }
            Trace(QStringLiteral("read the list of files on stdin"));
            continue;
        }
        // A path that does not exist is no directory either, so it goes into the list unchecked
        // and its problem shows when the file is read.
        if (!QFileInfo(argument).isDir()) {
            files << argument;
            continue;
        }
        QStringList found;
        QDirIterator it(argument, {QStringLiteral("*.json")}, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) found << it.next();
        // QDirIterator promises no order; sorting makes runs over the same directory take the bins
        // in the same sequence.
        found.sort();
        QStringList undecodable;
        FindUndecodableNames(QFile::encodeName(argument), undecodable);
        undecodable.sort();
        for (const QString& name : undecodable)
            WriteError(QStringLiteral("%1: not indexed: its name is not UTF-8 (shown with \\x escapes), so the tool "
                                      "cannot open it; rename it.")
                           .arg(name));
        list.undecodable << undecodable;
        // With undecodable names present the errors above have already explained the empty result,
        // so the warning is for directories where nothing at all was found.
        if (found.isEmpty() && undecodable.isEmpty())
            WriteWarning(QStringLiteral("\"%1\" holds no *.json bin descriptions.").arg(argument));
        Trace(QStringLiteral("found %1 in \"%2\"")
                  .arg(Count(found.size(), QStringLiteral("bin description"), QStringLiteral("bin descriptions")),
                       argument));
        files << found;
    }
    return list;
}

// Works in two rounds: each file is read and tried once, then the bins held in waiting are tried
// again. The bar advances once for a finished file, so a waiting bin counts only when its second
// try is over.
IndexSummary IndexBinFiles(Project& project, const QStringList& files, bool force, const IndexOutput& output) {
    IndexSummary summary;
    ProgressBar progress(QStringLiteral("bins"), files.size(), output.progressBar);
    auto report = [&](const QString& file, const BinDescription* bin, const BinOutcome& outcome) {
        // The bar is finished before any line is written; the callers update it again after the
        // report.
        progress.Finish();
        // bin is null only for a file that could not be read, and that outcome is Failed. The
        // Indexed and UpToDate cases below may therefore use bin without a test.
        summary.files.push_back(FileOutcome{file, bin ? bin->name : QString(),
                                            bin ? static_cast<long long>(bin->mobs.size()) : 0, outcome});
        switch (outcome.kind) {
            case BinOutcome::Indexed:
                ++summary.indexed;
                Trace(QStringLiteral("indexed bin \"%1\" from %2").arg(bin->name, file));
                if (output.fileLines)
                    WriteOut(QStringLiteral("indexed     %1 (\"%2\", %3)\n")
                                 .arg(Printable(file), Printable(bin->name),
                                      Count(static_cast<long long>(bin->mobs.size()), QStringLiteral("mob"),
                                            QStringLiteral("mobs"))));
                break;
            case BinOutcome::UpToDate:
                ++summary.upToDate;
                Trace(QStringLiteral("bin \"%1\" from %2 is up to date").arg(bin->name, file));
                if (output.fileLines) 
                    WriteOut(QStringLiteral("up to date  %1 (\"%2\")\n").arg(Printable(file), Printable(bin->name)));
                break;
            case BinOutcome::Failed:
                ++summary.failed;
                WriteError(QStringLiteral("%1: not indexed, nothing of it was written: %2.").arg(file, outcome.reason));
                break;
        }
    };

    // Holds the parsed descriptions, so the second round does not read the files again.
    std::vector<std::pair<QString, BinDescription>> waiting;
    qint64 done = 0;
    for (const QString& file : files) {
        if (StopRequested()) {
            summary.stopped = true;
            break;
        }
        BinDescription bin;
        Trace(QStringLiteral("reading %1").arg(file));
        try {
            bin = ReadBinDescription(file);
        } catch (const BinDescriptionError& error) {
            BinOutcome bad;
            bad.reason = FromUtf8(error.what());
            report(file, nullptr, bad);
            progress.Update(++done);
            continue;
        }
        const BinOutcome outcome = IndexBin(project, bin, force);
        if (outcome.unresolvedReference) {
            Trace(QStringLiteral("bin \"%1\" waits for the other bins: %2").arg(bin.name, outcome.reason));
            // The move comes after the trace line, which still needs bin.name. IndexBin has rolled
            // back its attempt, so the second try starts from nothing.
            waiting.emplace_back(file, std::move(bin));
            continue;
        }
        report(file, &bin, outcome);
        progress.Update(++done);
    }
    for (const auto& [file, bin] : waiting) {
        // Bins still waiting when a stop comes are never reported: they appear neither in the
        // counts nor in summary.files, and only the stopped flag tells of them.
        if (StopRequested()) {
            summary.stopped = true;
            break;
        }
        // There is no third round, so a reference that is still unresolved is now reported as an
        // ordinary failure.
        report(file, &bin, IndexBin(project, bin, force));
        progress.Update(++done);
    }
    progress.Finish();
    return summary;
}

QString FormatIndexSummary(const IndexSummary& summary) {
    // Adds up finished files only. If 10 files were given and a stop came after 4, the line speaks
    // of 4 bin files.
    const int total = summary.indexed + summary.upToDate + summary.failed;
    return QStringLiteral("%1: %2 indexed, %3 up to date, %4 failed.\n")
        .arg(Count(total, QStringLiteral("bin file"), QStringLiteral("bin files")))
        .arg(summary.indexed)
        .arg(summary.upToDate)
        .arg(summary.failed);
}

// The keys depend on the outcome: "mobs" is present only for an indexed bin and "reason" only for
// a failed one, while "bin" is always there and is null when no name is known. Readers of the JSON
// should test "outcome" first.
QJsonObject IndexJson(const IndexSummary& summary) {
    QJsonArray files;
    for (const FileOutcome& file : summary.files) {
        const char* kind = file.outcome.kind == BinOutcome::Indexed    ? "indexed"
                           : file.outcome.kind == BinOutcome::UpToDate ? "upToDate"
                                                                       : "failed";
        QJsonObject object{{QStringLiteral("file"), file.file},
                           {QStringLiteral("bin"), file.bin.isEmpty() ? QJsonValue(QJsonValue::Null)
                                                                      : QJsonValue(file.bin)},
                           {QStringLiteral("outcome"), QLatin1String(kind)}};
        if (file.outcome.kind == BinOutcome::Indexed) object.insert(QStringLiteral("mobs"), file.mobs);
        if (file.outcome.kind == BinOutcome::Failed) object.insert(QStringLiteral("reason"), file.outcome.reason);
        files.append(object);
    }
    return QJsonObject{{QStringLiteral("indexed"), summary.indexed},
                       {QStringLiteral("upToDate"), summary.upToDate},
                       {QStringLiteral("failed"), summary.failed},
                       {QStringLiteral("stopped"), summary.stopped},
                       {QStringLiteral("files"), files}};
}

}  // namespace kestrix_cli
