// The change-marker file layer "winDotFile": SQLite's "unix" layer whose
// main-database files are locked through an exclusively held marker file
// "<db>.dbsync" as well as through the base layer's own byte-range locks on
// the database, always in that order. Every raise of the lock level by a
// connection that holds the marker stamps its last-write time, so other
// machines can see that the database changed.
//
// The byte-range locks keep exclusion when the marker is deleted or replaced
// under a holder, and between connections on this layer and plain ones. Each
// first lock is also the point where the connection's view of the file is
// made current (database_view.h) and checked against the commit the last
// writer recorded on the marker. Fencing makes a holder that lost the marker
// fail instead of writing beside the next one: every sync checks that the
// marker is still at its path, still locked and carries no other
// connection's commit, the first write of a transaction that it is locked
// and carries no other commit, and every other write and lock raise is
// covered by such a confirmation less than kFencingFreshness old.
//
// On network storage every system call is a round trip to the server, so
// the marker stays open between locks (unlocked, not closed), its path is
// looked at when it is locked and before each sync, and the view fetched at
// the first lock answers SQLite's own first look at the header and size.
#include "connection/internal.h"
#include "sqlite_ext/database_view.h"
#include "sqlite_ext/journal_buffer.h"
#include "sqlite_ext/marker_file.h"
#include "sqlite_ext/shared_storage.h"

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <list>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace kestrix {

const char* const kDotFileVfsName = "winDotFile";
const int kDotFileFailureControl = 0x4b580001;

namespace {

// How long a first lock waits for a stale view to catch up (client caches
// of network file systems keep attributes for about a second) before the
// statement fails.
constexpr auto kStaleViewPatience = std::chrono::milliseconds(2500);
constexpr auto kStaleViewPause = std::chrono::milliseconds(20);
// How long a holder that finds a writer died in flight waits, where client
// caches may be stale, before it looks at the journal it must roll back:
// long enough for every one-second cache of the client (attributes, names,
// small files' contents) to have let go of what it held.
constexpr auto kInFlightSettle = std::chrono::milliseconds(1500);

// How long a confirmation that the marker is held (its lock taken, or a
// fencing check) covers the writes and lock raises after it. A network file
// system hands a lock on only after its holder has been silent for far
// longer (GlusterFS: network.ping-timeout, 42 s by default, 10 s in the
// test harness; NFSv4: a lease period, 90 s by default), so a write issued
// within this time was issued while the lock was still this connection's,
// as surely as one issued right after a check; a write already issued can
// stall in the network and land late either way.
constexpr auto kFencingFreshness = std::chrono::milliseconds(500);

// SQLite's database header: the file change counter, big-endian, at byte 24.
constexpr int kHeaderBytes = RefreshedView::kBytes;
constexpr int kChangeCounterOffset = 24;

// The layer's own state of a main-database file. It lies behind the whole
// base file object, whose layout is the base layer's private matter. SQLite
// allocates it raw, so it holds plain fields only.
struct DotFileState {
    const sqlite3_io_methods* base;  // the base layer's methods of this file
    char* markerPath;                // from sqlite3_mprintf; null when it could not be built
    char* journalPath;               // the same
    int marker;                      // descriptor of the marker, kept open between locks; -1 when none is open
    MarkerIdentity markerIdentity;   // the file that descriptor has open
    int lockLevel;                   // SQLITE_LOCK_NONE to SQLITE_LOCK_EXCLUSIVE; above NONE the marker is locked
    std::int64_t confirmedAt;        // steady clock, ns: when the lock was last confirmed (taken or fenced)
    int lastErrno;                   // system error of the layer's last failure; 0 before any
    MarkerOwner markerOwner;         // bits and owner of a new marker: the database's
    DatabaseIdentity identity;       // the database file as opened
    bool cachesMayBeStale;           // false on local storage, whose one page cache serves every opener
    int refreshFd;                   // shared descriptor for the coherence step; -1 when not needed or not opened
    bool recordSeen;                 // whether the marker carried a commit record at the first lock
    CommitRecord record;             // that record, or the one this connection left since
    bool inFlightNoted;              // whether this transaction has noted on the marker that it writes
    bool markerLost;                 // whether fencing found the marker gone since the lock was taken
    bool counterWritten;             // whether this transaction wrote the header, and with it
    std::uint32_t writtenCounter;    // this change counter
    bool viewServes;                 // whether view still answers reads of the header and the size
    sqlite3_file* journal;           // this connection's open rollback journal, whose writes wait; null when none
    RefreshedView view;              // the database as the first lock fetched it (network storage only)
    char failure[1024];              // the layer's last failure in words; empty when none
};

// The layer's state of a rollback journal of a database on this layer, behind
// the journal's base file object as DotFileState is behind the database's.
struct JournalState {
    const sqlite3_io_methods* base;  // the base layer's methods of this file
    DotFileState* owner;             // the database's state, while both are open; null once it is closed
    JournalBuffer buffer;            // the writes not yet handed to the file
};

sqlite3_vfs g_vfs;
sqlite3_vfs* g_baseVfs = nullptr;
std::size_t g_stateOffset = 0;
std::once_flag g_registration;
bool g_registered = false;

DotFileState& StateOf(sqlite3_file* file) {
    return *reinterpret_cast<DotFileState*>(reinterpret_cast<char*>(file) + g_stateOffset);
}

JournalState& JournalOf(sqlite3_file* file) {
    return *reinterpret_cast<JournalState*>(reinterpret_cast<char*>(file) + g_stateOffset);
}

// Hands the journal's waiting writes to the file: before anything of the
// database changes, the journal that protects it must be in the file.
int FlushJournalOf(DotFileState& state) {
    if (!state.journal) return SQLITE_OK;
    JournalState& journal = JournalOf(state.journal);
    return FlushJournalBuffer(journal.buffer, state.journal, journal.base);
}

// Records a failure for SQLITE_FCNTL_LAST_ERRNO and in words, and returns
// code: "<subject> <what>: <system error>".
int Failed(DotFileState& state, int code, const char* subject, const char* what, int error) {
    state.lastErrno = error;
    char text[128];
    char reason[160] = "";
    if (error != 0) std::snprintf(reason, sizeof reason, ": %s", strerror_r(error, text, sizeof text));
    std::snprintf(state.failure, sizeof state.failure, "%s %s%s", subject, what, reason);
    return code;
}

int MarkerFailed(DotFileState& state, int code, const MarkerFailure& failure) {
    char subject[300];
    std::snprintf(subject, sizeof subject, "the change marker \"%s\"", state.markerPath ? state.markerPath : "");
    return Failed(state, code, subject, failure.what, failure.error);
}

int BaseErrno(sqlite3_file* file, const DotFileState& state) {
    int error = 0;
    state.base->xFileControl(file, SQLITE_FCNTL_LAST_ERRNO, &error);
    return error;
}

bool SameRecord(bool seen, const CommitRecord& record, const DotFileState& state) {
    if (seen != state.recordSeen) return false;
    return !seen || (record.changeCounter == state.record.changeCounter && record.size == state.record.size &&
                     record.inode == state.record.inode && record.inFlight == state.record.inFlight);
}

std::int64_t Now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// How a fencing check is paid for: a sync always checks, path included; the
// first write of a transaction always checks the lock and the record; other
// writes and lock raises only when the last confirmation is too old.
enum class Fence { kWhenStale, kLock, kPathAndLock };

// Fencing: a connection that no longer holds the marker at its path, or
// whose lock was lost for a while (a network file system hands it to another
// client when the holder is cut off; once back, its own lock may look
// intact, but another writer's commit record shows), must not change the
// database, because another connection may hold it or have changed it.
int CheckStillHeld(sqlite3_file* file, int code, Fence fence) {
    DotFileState& state = StateOf(file);
    if (state.lockLevel == SQLITE_LOCK_NONE) return SQLITE_OK;
    const std::int64_t asked = Now();
    if (fence == Fence::kWhenStale && !state.markerLost &&
        asked - state.confirmedAt < std::chrono::nanoseconds(kFencingFreshness).count())
        return SQLITE_OK;
    MarkerFailure failure;
    bool held = (fence != Fence::kPathAndLock ||
                 MarkerStillAtPath(state.marker, state.markerIdentity, state.markerPath, &failure)) &&
                MarkerLockHeld(state.marker, &failure);
    // A local file system never takes a lock away from a live holder.
    if (held && state.cachesMayBeStale) {
        CommitRecord record{};
        int error = 0;
        const bool seen = ReadCommitRecord(state.marker, &record, &error);
        held = error == 0 && SameRecord(seen, record, state);
        if (error != 0)
            failure = MarkerFailure{"cannot be read for its commit record", error};
        else if (!held)
            failure = MarkerFailure{"shows a commit of another connection made while this one held it", 0};
    }
    if (held) {
        state.confirmedAt = asked;
        return SQLITE_OK;
    }
    // A marker that left its path (where the record is then gone too) says
    // so rather than what followed from it.
    if (fence != Fence::kPathAndLock) MarkerStillAtPath(state.marker, state.markerIdentity, state.markerPath, &failure);
    // From here on this connection leaves nothing on the marker: another one
    // may hold it.
    state.markerLost = true;
    return MarkerFailed(state, code, failure);
}

std::uint32_t ChangeCounterIn(const unsigned char* header) {
    const unsigned char* counter = header + kChangeCounterOffset;
    return static_cast<std::uint32_t>(counter[0]) << 24 | static_cast<std::uint32_t>(counter[1]) << 16 |
           static_cast<std::uint32_t>(counter[2]) << 8 | counter[3];
}

// The database as this connection sees it now: SQLite's change counter, the
// file's size. False when it cannot be read.
bool ReadView(sqlite3_file* file, const DotFileState& state, CommitRecord* view) {
    if (state.viewServes) {
        view->changeCounter = ChangeCounterIn(state.view.first);
        view->size = state.view.size;
        view->inode = state.identity.inode;
        return true;
    }
    unsigned char header[kHeaderBytes] = {};
    const int read = state.base->xRead(file, header, kHeaderBytes, 0);
    if (read != SQLITE_OK && read != SQLITE_IOERR_SHORT_READ) return false;
    view->changeCounter = ChangeCounterIn(header);
    sqlite3_int64 size = 0;
    if (state.base->xFileSize(file, &size) != SQLITE_OK) return false;
    view->size = size;
    view->inode = state.identity.inode;
    return true;
}

// Whether SQLite will find a journal: like SQLite's own test, an empty file
// counts as none.
bool JournalExists(const DotFileState& state) {
    struct stat info {};
    return stat(state.journalPath, &info) == 0 && (!S_ISREG(info.st_mode) || info.st_size > 0);
}

// Why this connection's view is older than what the marker's record says,
// or null when it is not. Every commit raises the change counter, so a
// counter behind the record, or the recorded counter with another size, is a
// stale view; a counter ahead of it belongs to a writer that recorded nothing
// (a plain connection, or one killed after its commit). A writer that left
// in flight left a hot journal, which may have grown the file and which
// SQLite must find to roll it back: not finding it is a stale view too. The record of another file (the
// database was replaced) counts for nothing.
const char* StaleBecause(const CommitRecord& view, const CommitRecord& record, bool journal) {
    if (record.inode != view.inode) return nullptr;
    const auto ahead = static_cast<std::int32_t>(view.changeCounter - record.changeCounter);
    if (ahead < 0 || (ahead == 0 && !journal && !record.inFlight && view.size != record.size))
        return "is seen here older than its last commit";
    if (ahead == 0 && record.inFlight && !journal)
        return "is seen here without the journal that its last writer left behind";
    return nullptr;
}

// Makes this connection's view current and checks it against the record,
// giving a lagging client cache some time to catch up. On local storage the
// view is always current: a file older than its record there was copied back
// over itself, and is what it is.
int BringViewUpToDate(sqlite3_file* file) {
    DotFileState& state = StateOf(file);
    if (!state.cachesMayBeStale) return SQLITE_OK;
    const auto deadline = std::chrono::steady_clock::now() + kStaleViewPatience;
    bool settled = false;
    for (;;) {
        bool journal = false;
        if (state.refreshFd >= 0) {
            state.view = RefreshCachedView(state.refreshFd);
            // The header and the size as the server has them now answer
            // SQLite's own first look at them, until this connection writes.
            state.viewServes = state.view.read && state.view.sized && state.view.size >= kHeaderBytes;
            long long journalSize = 0;
            journal = RefreshCachedViewOf(state.journalPath, &journalSize) && journalSize != 0;
        } else {
            journal = JournalExists(state);
        }
        CommitRecord record{};
        int error = 0;
        state.recordSeen = ReadCommitRecord(state.marker, &record, &error);
        state.record = record;
        // Without the record there is nothing to check the view against: no
        // connection may go on as if the view were current.
        if (error != 0) {
            state.viewServes = false;
            return MarkerFailed(state, SQLITE_IOERR_LOCK,
                                MarkerFailure{"cannot carry the record of the last commit that every view of the "
                                              "database is checked against on this storage",
                                              error});
        }
        if (!state.recordSeen) return SQLITE_OK;
        if (record.inFlight && !settled) {
            settled = true;
            std::this_thread::sleep_for(kInFlightSettle);
            continue;
        }
        CommitRecord view{};
        if (!ReadView(file, state, &view))
            return Failed(state, SQLITE_IOERR_LOCK, "the database file", "cannot be read", BaseErrno(file, state));
        const char* stale = StaleBecause(view, record, journal);
        if (!stale) return SQLITE_OK;
        if (std::chrono::steady_clock::now() >= deadline) {
            state.viewServes = false;
            char what[700];
            std::snprintf(what, sizeof what,
                          "%s (change counter %u and %lld bytes, where the last writer left %u and %lld bytes%s on "
                          "the change marker): this mount serves a stale view of it or of the marker's record, or "
                          "the file was copied back over itself; %s",
                          stale, view.changeCounter, static_cast<long long>(view.size), record.changeCounter,
                          static_cast<long long>(record.size), record.inFlight ? " in mid-transaction" : "",
                          StaleViewRemedy(state.markerPath).c_str());
            return Failed(state, SQLITE_IOERR_LOCK, "the database file", what, 0);
        }
        std::this_thread::sleep_for(kStaleViewPause);
    }
}

// Notes on the marker, before this connection's first change of the file in
// a transaction, that a writer is in flight: should it die, the next holder
// knows that a hot journal must be there. Where views are checked against
// the record, a note that cannot be left fails the write before anything of
// the file changes.
int RecordInFlight(sqlite3_file* file) {
    DotFileState& state = StateOf(file);
    if (state.markerLost) return SQLITE_OK;
    CommitRecord view{};
    if (!ReadView(file, state, &view)) {
        if (!state.cachesMayBeStale) return SQLITE_OK;
        return Failed(state, SQLITE_IOERR_WRITE, "the database file", "cannot be read", BaseErrno(file, state));
    }
    view.inFlight = true;
    const int error = WriteCommitRecord(state.marker, view);
    if (error != 0) {
        if (!state.cachesMayBeStale) return SQLITE_OK;
        return MarkerFailed(state, SQLITE_IOERR_WRITE,
                            MarkerFailure{"cannot carry the note that a writer is in flight", error});
    }
    state.recordSeen = true;
    state.record = view;
    return SQLITE_OK;
}

// Leaves on the marker what this connection committed, for the next holder's
// check. A journal still there means the change is not committed (or not
// rolled back yet): the record stays as it was. A transaction that wrote
// nothing, or whose connection lost the marker, leaves it as it is too. Every
// commit writes the header, whose change counter the write showed; the size
// is asked for, since a chunk size can make the file larger than its pages.
void RecordCommit(sqlite3_file* file) {
    DotFileState& state = StateOf(file);
    if (!state.inFlightNoted || state.markerLost || JournalExists(state)) return;
    CommitRecord view{};
    if (state.counterWritten) {
        sqlite3_int64 size = 0;
        if (state.base->xFileSize(file, &size) != SQLITE_OK) return;
        view = CommitRecord{state.writtenCounter, size, static_cast<std::uint64_t>(state.identity.inode), false};
    } else if (!ReadView(file, state, &view)) {
        return;
    }
    if (WriteCommitRecord(state.marker, view) != 0) return;
    state.recordSeen = true;
    state.record = view;
}

// Closes the marker's descriptor. It is gone even when close reports an
// error, and its lock with it.
int CloseMarkerOf(DotFileState& state) {
    const int error = CloseMarker(state.marker);
    state.marker = -1;
    state.lockLevel = SQLITE_LOCK_NONE;
    if (error == 0) return SQLITE_OK;
    return MarkerFailed(state, SQLITE_IOERR_UNLOCK, MarkerFailure{"cannot be closed", error});
}

// Lets go of the marker's lock and keeps its descriptor for the next lock.
// Should the unlock fail, closing the descriptor ends the lock: keeping it
// would keep other machines out.
int ReleaseMarker(DotFileState& state) {
    state.lockLevel = SQLITE_LOCK_NONE;
    state.viewServes = false;
    if (UnlockMarker(state.marker) == 0) return SQLITE_OK;
    return CloseMarkerOf(state);
}

int DotFileUnlock(sqlite3_file* file, int level) {
    DotFileState& state = StateOf(file);
    if (level >= state.lockLevel) return SQLITE_OK;
    FlushJournalOf(state);
    if (state.lockLevel == SQLITE_LOCK_EXCLUSIVE) {
        RecordCommit(file);
        state.inFlightNoted = false;
        state.counterWritten = false;
    }
    const int unlocked = state.base->xUnlock(file, level);
    if (level == SQLITE_LOCK_SHARED) {
        state.lockLevel = SQLITE_LOCK_SHARED;
        return unlocked;
    }
    const int released = ReleaseMarker(state);
    return unlocked != SQLITE_OK ? unlocked : released;
}

int DotFileClose(sqlite3_file* file) {
    DotFileState& state = StateOf(file);
    const sqlite3_io_methods* base = state.base;
    DotFileUnlock(file, SQLITE_LOCK_NONE);
    if (state.marker >= 0) CloseMarkerOf(state);
    if (state.journal) JournalOf(state.journal).owner = nullptr;
    if (state.refreshFd >= 0) ReleaseRefreshDescriptor(state.identity);
    sqlite3_free(state.markerPath);
    sqlite3_free(state.journalPath);
    state.markerPath = nullptr;
    state.journalPath = nullptr;
    return base->xClose(file);
}

// Locks the marker: the descriptor kept from the last lock while it is still
// the file at the marker's path, else the file the path names now.
MarkerStatus TakeMarker(DotFileState& state, MarkerFailure* failure) {
    if (state.marker >= 0) {
        MarkerFailure moved;
        if (MarkerStillAtPath(state.marker, state.markerIdentity, state.markerPath, &moved)) {
            const MarkerStatus locked = LockMarker(state.marker, failure);
            if (locked != MarkerStatus::kError) return locked;
        }
        CloseMarkerOf(state);
    }
    return OpenMarkerExclusive(state.markerPath, state.markerOwner, &state.marker, &state.markerIdentity, failure);
}

// The first lock: the marker, then the base layer's lock on the database (on
// NFS taking it also revalidates the client's cache), then the view.
int LockFirst(sqlite3_file* file, int level) {
    DotFileState& state = StateOf(file);
    MarkerFailure failure;
    const std::int64_t asked = Now();
    switch (TakeMarker(state, &failure)) {
        case MarkerStatus::kOk:
            break;
        case MarkerStatus::kBusy:
            return SQLITE_BUSY;
        case MarkerStatus::kError:
            return MarkerFailed(state, SQLITE_IOERR_LOCK, failure);
    }
    state.confirmedAt = asked;
    state.markerLost = false;
    state.lockLevel = level;
    int rc = state.base->xLock(file, level);
    if (rc == SQLITE_OK) {
        rc = BringViewUpToDate(file);
        if (rc != SQLITE_OK) state.base->xUnlock(file, SQLITE_LOCK_NONE);
    } else if (rc != SQLITE_BUSY) {
        rc = Failed(state, SQLITE_IOERR_LOCK, "the database file", "refuses byte-range locks", BaseErrno(file, state));
    }
    if (rc != SQLITE_OK) {
        ReleaseMarker(state);
        return rc;
    }
    return SQLITE_OK;
}

int DotFileLock(sqlite3_file* file, int level) {
    DotFileState& state = StateOf(file);
    if (level <= state.lockLevel) return SQLITE_OK;
    if (!state.markerPath || !state.journalPath)
        return Failed(state, SQLITE_IOERR_LOCK, "the change marker", "has no path", ENOMEM);
    if (state.lockLevel == SQLITE_LOCK_NONE) {
        state.failure[0] = '\0';
        return LockFirst(file, level);
    }
    const int held = CheckStillHeld(file, SQLITE_IOERR_LOCK, Fence::kWhenStale);
    if (held != SQLITE_OK) return held;
    const int rc = state.base->xLock(file, level);
    if (rc != SQLITE_OK) return rc;
    state.lockLevel = level;
    StampMarker(state.marker);
    return SQLITE_OK;
}

int DotFileWrite(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
    DotFileState& state = StateOf(file);
    const int held = CheckStillHeld(file, SQLITE_IOERR_WRITE, state.inFlightNoted ? Fence::kWhenStale : Fence::kLock);
    if (held != SQLITE_OK) return held;
    if (!state.inFlightNoted) {
        const int noted = RecordInFlight(file);
        if (noted != SQLITE_OK) return noted;
        state.inFlightNoted = true;
    }
    state.viewServes = false;
    const int journaled = FlushJournalOf(state);
    if (journaled != SQLITE_OK) return journaled;
    if (offset == 0 && amount >= kChangeCounterOffset + 4) {
        state.counterWritten = true;
        state.writtenCounter = ChangeCounterIn(static_cast<const unsigned char*>(data));
    }
    return state.base->xWrite(file, data, amount, offset);
}

int DotFileTruncate(sqlite3_file* file, sqlite3_int64 size) {
    const int held = CheckStillHeld(file, SQLITE_IOERR_TRUNCATE, Fence::kPathAndLock);
    if (held != SQLITE_OK) return held;
    DotFileState& state = StateOf(file);
    state.viewServes = false;
    const int journaled = FlushJournalOf(state);
    if (journaled != SQLITE_OK) return journaled;
    if (size < kChangeCounterOffset + 4) state.counterWritten = false;
    return state.base->xTruncate(file, size);
}

int DotFileSync(sqlite3_file* file, int flags) {
    const int held = CheckStillHeld(file, SQLITE_IOERR_FSYNC, Fence::kPathAndLock);
    if (held != SQLITE_OK) return held;
    DotFileState& state = StateOf(file);
    const int journaled = FlushJournalOf(state);
    return journaled != SQLITE_OK ? journaled : state.base->xSync(file, flags);
}

// ---- The rollback journal ----------------------------------------------------

int JournalWrite(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
    JournalState& journal = JournalOf(file);
    return BufferedJournalWrite(journal.buffer, file, journal.base, data, amount, offset);
}

// Anything else asked of the journal first hands it the waiting writes.
int FlushJournal(sqlite3_file* file) {
    JournalState& journal = JournalOf(file);
    return FlushJournalBuffer(journal.buffer, file, journal.base);
}

int JournalRead(sqlite3_file* file, void* data, int amount, sqlite3_int64 offset) {
    const int flushed = FlushJournal(file);
    return flushed != SQLITE_OK ? flushed : JournalOf(file).base->xRead(file, data, amount, offset);
}

int JournalTruncate(sqlite3_file* file, sqlite3_int64 size) {
    const int flushed = FlushJournal(file);
    return flushed != SQLITE_OK ? flushed : JournalOf(file).base->xTruncate(file, size);
}

int JournalSync(sqlite3_file* file, int flags) {
    const int flushed = FlushJournal(file);
    return flushed != SQLITE_OK ? flushed : JournalOf(file).base->xSync(file, flags);
}

int JournalFileSize(sqlite3_file* file, sqlite3_int64* size) {
    const int flushed = FlushJournal(file);
    return flushed != SQLITE_OK ? flushed : JournalOf(file).base->xFileSize(file, size);
}

int JournalFileControl(sqlite3_file* file, int op, void* argument) {
    FlushJournal(file);
    return JournalOf(file).base->xFileControl(file, op, argument);
}

int JournalClose(sqlite3_file* file) {
    JournalState& journal = JournalOf(file);
    const sqlite3_io_methods* base = journal.base;
    const int flushed = FlushJournal(file);
    FreeJournalBuffer(journal.buffer);
    if (journal.owner && journal.owner->journal == file) journal.owner->journal = nullptr;
    journal.owner = nullptr;
    const int closed = base->xClose(file);
    return flushed != SQLITE_OK ? flushed : closed;
}

// SQLite's first look after the lock, at the header and the size, is
// answered from the view that the lock fetched from the server.
int DotFileRead(sqlite3_file* file, void* data, int amount, sqlite3_int64 offset) {
    DotFileState& state = StateOf(file);
    if (state.viewServes && offset >= 0 && amount >= 0 && offset + amount <= kHeaderBytes) {
        std::memcpy(data, state.view.first + offset, static_cast<std::size_t>(amount));
        return SQLITE_OK;
    }
    return state.base->xRead(file, data, amount, offset);
}

int DotFileFileSize(sqlite3_file* file, sqlite3_int64* size) {
    DotFileState& state = StateOf(file);
    if (state.viewServes) {
        *size = state.view.size;
        return SQLITE_OK;
    }
    return state.base->xFileSize(file, size);
}

// SQLite asks this while it holds SHARED to learn whether a journal it finds
// belongs to a live writer or was left hot by a crashed one. Among
// connections of this layer the marker answers; a plain connection's
// RESERVED shows in the base layer's locks.
int DotFileCheckReservedLock(sqlite3_file* file, int* reserved) {
    DotFileState& state = StateOf(file);
    if (state.lockLevel > SQLITE_LOCK_SHARED) {
        *reserved = 1;
        return SQLITE_OK;
    }
    if (state.lockLevel == SQLITE_LOCK_NONE) {
        MarkerFailure failure{"has no path", ENOMEM};
        switch (state.markerPath ? ProbeMarker(state.markerPath, &failure) : MarkerStatus::kError) {
            case MarkerStatus::kOk:
                break;
            case MarkerStatus::kBusy:
                *reserved = 1;
                return SQLITE_OK;
            case MarkerStatus::kError:
                return MarkerFailed(state, SQLITE_IOERR_CHECKRESERVEDLOCK, failure);
        }
    }
    return state.base->xCheckReservedLock(file, reserved);
}

// The base file object keeps a system error of its own; the layer's failures
// are reported from its own state. Memory mapping stays off: mapped pages
// would outlive the coherence step. A size hint may grow the file.
int DotFileFileControl(sqlite3_file* file, int op, void* argument) {
    DotFileState& state = StateOf(file);
    switch (op) {
        case SQLITE_FCNTL_LAST_ERRNO:
            if (state.lastErrno == 0) break;
            *static_cast<int*>(argument) = state.lastErrno;
            return SQLITE_OK;
        case kDotFileFailureControl:
            *static_cast<const char**>(argument) = state.failure[0] ? state.failure : nullptr;
            return SQLITE_OK;
        case SQLITE_FCNTL_MMAP_SIZE: {
            sqlite3_int64 none = 0;
            const int rc = state.base->xFileControl(file, op, &none);
            *static_cast<sqlite3_int64*>(argument) = 0;
            return rc;
        }
        case SQLITE_FCNTL_SIZE_HINT:
        case SQLITE_FCNTL_CHUNK_SIZE:
            // These may grow the file: the fetched size no longer holds.
            state.viewServes = false;
            break;
        default:
            break;
    }
    return state.base->xFileControl(file, op, argument);
}

// One method table of the layer per method table of the base layer. Entries
// are never removed, so a file's table stays valid for the process's life.
struct MethodTable {
    const sqlite3_io_methods* base;
    bool journal;  // the table of a rollback journal, else of a database
    sqlite3_io_methods layer;
};

std::mutex g_tablesMutex;
std::list<MethodTable> g_tables;

// May throw std::bad_alloc or std::system_error.
const sqlite3_io_methods* LayerMethodsFor(const sqlite3_io_methods* base, bool journal) {
    std::lock_guard<std::mutex> guard(g_tablesMutex);
    for (const MethodTable& table : g_tables)
        if (table.base == base && table.journal == journal) return &table.layer;
    MethodTable table{base, journal, *base};
    sqlite3_io_methods& layer = table.layer;
    if (journal) {
        layer.xClose = JournalClose;
        layer.xWrite = JournalWrite;
        layer.xRead = JournalRead;
        layer.xTruncate = JournalTruncate;
        layer.xSync = JournalSync;
        layer.xFileSize = JournalFileSize;
        layer.xFileControl = JournalFileControl;
    } else {
        layer.xClose = DotFileClose;
        layer.xWrite = DotFileWrite;
        layer.xRead = DotFileRead;
        layer.xFileSize = DotFileFileSize;
        layer.xTruncate = DotFileTruncate;
        layer.xSync = DotFileSync;
        layer.xLock = DotFileLock;
        layer.xUnlock = DotFileUnlock;
        layer.xCheckReservedLock = DotFileCheckReservedLock;
        layer.xFileControl = DotFileFileControl;
    }
    g_tables.push_back(table);
    return &g_tables.back().layer;
}

// The database's bits and owner for a new marker, its identity, and whether
// its storage needs the coherence step.
void DescribeDatabase(const char* name, DotFileState& state) {
    struct stat info {};
    if (stat(name, &info) != 0) {
        info.st_mode = 0644;
        info.st_uid = geteuid();
        info.st_gid = getegid();
    }
    // The owner must always be able to take the marker again, also of a
    // database it keeps read-only.
    state.markerOwner =
        MarkerOwner{static_cast<mode_t>((info.st_mode & 0666) | S_IRUSR | S_IWUSR), info.st_uid, info.st_gid};
    state.identity = DatabaseIdentity{info.st_dev, info.st_ino};
    state.cachesMayBeStale = CachesMayBeStale(name);
    state.refreshFd = state.cachesMayBeStale ? ShareRefreshDescriptor(name, state.identity) : -1;
}

// A rollback journal of a database on this layer gets its writes gathered
// (journal_buffer.h); the database flushes them before it changes. Without
// its database's state the journal keeps the base layer's own methods.
int OpenJournal(const char* name, sqlite3_file* file) {
    sqlite3_file* database = sqlite3_database_file_object(name);
    if (!database || !database->pMethods || database->pMethods->xLock != DotFileLock) return SQLITE_OK;
    const sqlite3_io_methods* base = file->pMethods;
    const sqlite3_io_methods* layer = nullptr;
    try {
        layer = LayerMethodsFor(base, true);
    } catch (...) {
        return SQLITE_OK;
    }
    DotFileState& owner = StateOf(database);
    JournalState& journal = JournalOf(file);
    journal.base = base;
    journal.owner = &owner;
    journal.buffer = JournalBuffer{};
    owner.journal = file;
    file->pMethods = layer;
    return SQLITE_OK;
}

int DotFileOpen(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* outFlags) {
    const int rc = g_baseVfs->xOpen(g_baseVfs, name, file, flags, outFlags);
    if (rc != SQLITE_OK || !name) return rc;
    if (flags & SQLITE_OPEN_MAIN_JOURNAL) return OpenJournal(name, file);
    // Temporary files and nameless databases are never locked through the
    // layer; they keep the base layer's own methods.
    if (!(flags & SQLITE_OPEN_MAIN_DB)) return rc;

    const sqlite3_io_methods* base = file->pMethods;
    const sqlite3_io_methods* layer = nullptr;
    try {
        layer = LayerMethodsFor(base, false);
    } catch (...) {
        base->xClose(file);
        file->pMethods = nullptr;
        return SQLITE_NOMEM;
    }
    DotFileState& state = StateOf(file);
    state.base = base;
    state.markerPath = sqlite3_mprintf("%s.dbsync", name);
    state.journalPath = sqlite3_mprintf("%s-journal", name);
    state.marker = -1;
    state.markerIdentity = MarkerIdentity{};
    state.lockLevel = SQLITE_LOCK_NONE;
    state.confirmedAt = 0;
    state.lastErrno = 0;
    state.failure[0] = '\0';
    state.recordSeen = false;
    state.inFlightNoted = false;
    state.markerLost = false;
    state.counterWritten = false;
    state.writtenCounter = 0;
    state.viewServes = false;
    state.journal = nullptr;
    DescribeDatabase(name, state);
    file->pMethods = layer;
    return SQLITE_OK;
}

}  // namespace

bool RegisterDotFileVfs() {
    std::call_once(g_registration, [] {
        sqlite3_vfs* base = sqlite3_vfs_find("unix");
        if (!base) return;
        g_baseVfs = base;
        g_vfs = *base;
        g_vfs.pNext = nullptr;
        g_vfs.zName = kDotFileVfsName;
        g_vfs.xOpen = DotFileOpen;
        const std::size_t align = std::max(alignof(DotFileState), alignof(JournalState));
        g_stateOffset = (static_cast<std::size_t>(base->szOsFile) + align - 1) / align * align;
        g_vfs.szOsFile = static_cast<int>(g_stateOffset + std::max(sizeof(DotFileState), sizeof(JournalState)));
        g_registered = sqlite3_vfs_register(&g_vfs, 0) == SQLITE_OK;
    });
    return g_registered;
}

}  // namespace kestrix
