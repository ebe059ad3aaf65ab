// What a connection of the change-marker layer must do so that, once it holds
// the marker, it reads what the last holder committed, even through a
// network file system's client caches: drop the kernel's cached pages of the
// file, read through to the server and fetch its size afresh.
#ifndef KESTRIX_SQLITE_EXT_DATABASE_VIEW_H
#define KESTRIX_SQLITE_EXT_DATABASE_VIEW_H

#include <sys/types.h>

namespace kestrix {

// A database file as this machine sees it.
struct DatabaseIdentity {
    dev_t device;
    ino_t inode;
};

// False for the local file systems whose one page cache serves every opener
// of a file, so that nothing cached can be stale; true for every other (FUSE
// and network file systems, and any this code does not know). A path not
// there yet is judged by its folder.
bool CachesMayBeStale(const char* path);

// A read-only descriptor of the database, shared by every layer file of that
// database in this process and closed with the last one: closing a
// descriptor of a file drops every byte-range lock this process holds on it,
// also those of the other connections. -1 when it cannot be opened.
int ShareRefreshDescriptor(const char* path, const DatabaseIdentity& identity);
void ReleaseRefreshDescriptor(const DatabaseIdentity& identity);

// What a refresh found: the file's first bytes as the server has them (the
// database header, where SQLite keeps its change counter) and its size.
struct RefreshedView {
    static constexpr int kBytes = 100;
    bool read;  // false when the first bytes could not be read
    unsigned char first[kBytes];
    bool sized;  // false when the size could not be fetched
    long long size;
};

// Drops the cached pages of fd's file, reads its first page through and asks
// the file system for its size and times afresh. Memory-mapped pages would
// survive this, so files that need it are never mapped.
RefreshedView RefreshCachedView(int fd);

// The same for a file that may exist (the rollback journal), by path. False
// when there is no file at path; *size is then 0, and -1 when the file is
// there but could not be sized or is not a regular file.
bool RefreshCachedViewOf(const char* path, long long* size);

}  // namespace kestrix

#endif  // KESTRIX_SQLITE_EXT_DATABASE_VIEW_H
