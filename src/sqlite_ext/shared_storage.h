// Which storage can hold a database that several machines share, as far as
// this machine can tell from the kernel's mount table and the file system
// itself: a mount whose locks stay on this machine, or one with no place for
// the commit record that the change-marker layer checks every view against,
// would let two machines write at once or refuse sound files, so a shared
// open there fails at once, naming the mount and the reason.
//
// This file is built into the library, the tool (which names the same mount
// in its storage check) and the tests (which try the decision on table
// lines); it depends on nothing but the C++ library and the system.
#ifndef KESTRIX_SQLITE_EXT_SHARED_STORAGE_H
#define KESTRIX_SQLITE_EXT_SHARED_STORAGE_H

#include <string>

namespace kestrix {

// One line of /proc/self/mountinfo, its escapes (\040 for a space, ...)
// undone.
struct MountEntry {
    std::string point;         // where it is mounted
    std::string options;       // the mount's own options (rw, noatime, ...)
    std::string type;          // "ext4", "nfs4", "fuse.sshfs", ...
    std::string source;        // "server:/export", "//server/share", ...
    std::string superOptions;  // the file system's options (nolock, nobrl, ...)
};

// False for a line that is not a mount table line.
bool ParseMountInfoLine(const std::string& line, MountEntry* entry);

// The mount that holds realPath (absolute, without links): the one with the
// longest mount point that is realPath or one of its folders. False when
// none does (no such table).
bool MountHolding(const std::string& mountInfo, const std::string& realPath, MountEntry* mount);

// Why this mount's locks do not reach the other machines that mount the same
// share, or empty when nothing in its entry says so.
std::string LocksStayLocal(const MountEntry& mount);

// Why a MooseFS client with these settings (the text of the ".params" file
// at its mount's root, "name: value" a line) cannot hold a shared database,
// or empty: locks that stay on this machine, no extended attributes, or
// extended attributes cached for a while, which keeps another machine's
// commit record from this one.
std::string MooseFsSettingsRefusal(const std::string& params);

// Whether the mount is a MooseFS client's.
bool IsMooseFs(const MountEntry& mount);

// Whether value is one of the comma-separated options, or (for "name=")
// the value of the first option with that prefix; "" when it is not there.
std::string OptionValue(const std::string& options, const std::string& name);

// The real path of a database that may not exist yet: its folder's real
// path and its name. Empty when the folder cannot be resolved.
std::string RealDatabasePath(const char* path);

// The mount that holds the database at path (which may not exist yet), from
// the kernel's table; false when no mount is found.
bool MountOfPath(const char* path, MountEntry* mount);

// Why the mount's own settings keep it from holding a shared database: its
// entry in the table, or a MooseFS client's settings (its ".params" file at
// the mount's root); empty when neither says so.
std::string MountSettingsRefusal(const MountEntry& mount);

// Why the storage of the database at path cannot hold a shared database, in
// words that name the mount point and its type; empty when nothing this
// machine can see rules it out. needsCommitRecord: whether the layer checks
// views against a commit record there (storage whose caches may be stale),
// which then needs extended attributes.
std::string SharedStorageRefusal(const char* path, bool needsCommitRecord);

// What to change where a connection found its view older than the last
// writer's record on the mount of path (the marker's): the client setting
// that keeps that record stale, for the file systems that have one, else a
// pointer to the storage check. Never empty.
std::string StaleViewRemedy(const char* path);

}  // namespace kestrix

#endif  // KESTRIX_SQLITE_EXT_SHARED_STORAGE_H
