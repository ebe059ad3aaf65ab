// What the tool keeps of each attempt at a master clip beside the mob log,
// in a table of its own ("mobattempt"): when the claim began (the heartbeat
// moves the entry's start time on, so the entry no longer says), and for an
// attempt that failed, the engine's exit status and the last lines of its
// stderr. The log's columns stay as every peer writes and reads them; a
// peer that knows nothing of the table works on unchanged, and a note is
// believed only while the entry still holds the time it was written with.
#pragma once

#include "project/project.h"

#include <QString>

#include <optional>

namespace kestrix_cli {

extern const char* const kAttemptTable;

// At most this much of an engine's stderr is kept: its last lines, the
// newest whole.
constexpr int kKeptStderrLines = 20;
constexpr qsizetype kKeptStderrBytes = 4096;

bool HasAttemptTable(Project& project);
// Creates the table in a file of the current schema version when it lacks
// it (it lies outside the schema, as the tool's indexes do; user_version
// stays); true when it created it.
bool EnsureAttemptTable(Project& project);

// The notes of the writer. Each throws DatabaseError when its statement
// fails: inside the transaction of a claim or an outcome that is the
// transaction's failure (a full disk ends it), outside one the caller may
// go on, and the attempt is shown from its log entry alone.
// A claim of entryId without a note that its entry's start time still
// matches (a new claim, before its first heartbeat): the claim began at the
// entry's start time. With such a note, nothing changes.
void NoteClaim(Project& project, CKestrix::int64 entryId);
// The heartbeat moved the entry's start time on: the note follows it.
void NoteHeartbeat(Project& project, CKestrix::int64 entryId);
struct AttemptFailure {
    std::optional<int> exitStatus;  // none: the engine did not exit by itself (or never ran)
    QString reason;                 // the service's sentence
    QString stderrTail;             // the last lines of its stderr, each made printable, "\n" between
};
// The outcome just recorded for entryId was not a completion.
void NoteFailure(Project& project, CKestrix::int64 entryId, const AttemptFailure& failure);
// It was a completion: nothing of the attempt is worth keeping, and the
// table holds no more rows than there are running and failed attempts.
void ForgetAttempt(Project& project, CKestrix::int64 entryId);

// SQL for the readers, on the mob log entry under alias: when its claim
// began (its start time when no note holds), and the note of its failure
// (NULL columns when none holds). Without the table, the entry alone.
QString ClaimedSql(bool hasTable, const QString& alias);
QString FailureColumnsSql(bool hasTable, const QString& alias);  // exitstatus, reason, stderr

// The last kKeptStderrLines of lines, at most kKeptStderrBytes of UTF-8,
// with the newest kept whole as far as it fits.
QString StderrTail(const QStringList& lines);

}  // namespace kestrix_cli
