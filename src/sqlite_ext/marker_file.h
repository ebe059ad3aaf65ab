// The platform services under the change-marker layer: an exclusive open of
// the marker file, its lock taken and released on a descriptor kept open, the
// stamp of its last-write time, the checks that the held marker is still the
// one at its path and still locked, the commit record it carries for peers,
// and a look at whether some other open holds it.
#ifndef KESTRIX_SQLITE_EXT_MARKER_FILE_H
#define KESTRIX_SQLITE_EXT_MARKER_FILE_H

#include <sys/types.h>

#include <cstdint>

namespace kestrix {

enum class MarkerStatus {
    kOk,    // done; for a probe: nobody holds the marker
    kBusy,  // another open holds the marker
    kError  // any other failure, described in the MarkerFailure
};

// Why a marker operation failed: what went wrong ("cannot be opened for
// writing", "was deleted", ...) and the system error behind it (0 when there
// is none, e.g. for "is not a regular file").
struct MarkerFailure {
    const char* what = nullptr;
    int error = 0;
};

// Who a new marker belongs to: the database file's permission bits and owner,
// so that everyone who may write the database may also take its marker.
struct MarkerOwner {
    mode_t mode;
    uid_t uid;
    gid_t gid;
};

// The marker file a descriptor has open, as the file system names it.
struct MarkerIdentity {
    dev_t device;
    ino_t inode;
};

// Opens path (created empty when missing, with owner's bits and, for root,
// owner's ids) and takes a write lock on the whole file. A symbolic link is
// not followed and a FIFO does not block: the marker must be a regular file
// with one name (a hard link is refused, untouched).
// The lock belongs to this one open, not to the process, so it keeps out
// every other open, also of this process; it ends when the descriptor is
// unlocked or closed or the process dies. kOk stores the descriptor in *fd
// and the file's identity in *identity; kBusy closes it.
MarkerStatus OpenMarkerExclusive(const char* path, const MarkerOwner& owner, int* fd, MarkerIdentity* identity,
                                 MarkerFailure* failure);

// Takes the lock again on a descriptor that OpenMarkerExclusive opened and
// UnlockMarker released, so that a connection keeps its marker open between
// its locks. The caller first makes sure that the file is still the one at
// the marker's path (MarkerStillAtPath).
MarkerStatus LockMarker(int fd, MarkerFailure* failure);

// Releases the lock and keeps the descriptor: 0, or errno.
int UnlockMarker(int fd);

// Sets the marker's last-write time to now; the access time is left as it
// is. A failure is not reported: the stamp is only a hint to other machines.
void StampMarker(int fd);

// Tells whether the file at path is still the marker of identity (not
// deleted, renamed or replaced): one look at the path. fd, the descriptor
// of that marker, only tells a deleted marker from a renamed one.
bool MarkerStillAtPath(int fd, const MarkerIdentity& identity, const char* path, MarkerFailure* failure);

// Tells whether fd, locked by OpenMarkerExclusive or LockMarker, still
// holds its lock: taking it again changes nothing, but a lock that a network
// file system handed to another client answers busy.
bool MarkerLockHeld(int fd, MarkerFailure* failure);

// What the last writer left on the marker for the next holder: SQLite's file
// change counter after its commit, the database file's size and inode, and
// whether it had begun to change the file when it left (it then died, or
// failed, with its journal hot).
struct CommitRecord {
    std::uint32_t changeCounter;
    std::int64_t size;
    std::uint64_t inode;
    bool inFlight;
};

// The extended attribute of the marker that holds the record, so that the
// marker stays an empty file.
inline constexpr char kCommitRecordAttribute[] = "user.kestrix.commit";

// Stores the record on the held marker: 0, or the system error where the
// file system keeps no extended attributes or refused this one.
int WriteCommitRecord(int fd, const CommitRecord& record);

// Reads the record from the held marker: true when there is one. Else
// *error is 0 when there is none (or only something that is not a record),
// or the system error that kept the file system from answering.
bool ReadCommitRecord(int fd, CommitRecord* record, int* error);

// Closes a descriptor of OpenMarkerExclusive: 0, or errno when closing
// reported an error. The descriptor is released either way.
int CloseMarker(int fd);

// Tells whether another open holds the marker at path, without creating it or
// keeping it: kOk (free, or no marker yet), kBusy (held), kError.
MarkerStatus ProbeMarker(const char* path, MarkerFailure* failure);

}  // namespace kestrix

#endif  // KESTRIX_SQLITE_EXT_MARKER_FILE_H
