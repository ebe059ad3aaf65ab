// The change-marker file layer "winDotFile": SQLite's "unix" layer with the
// locking of main-database files carried by an exclusively held marker file
// "<db>.dbsync" instead of byte-range locks on the database itself. Every
// raise of the lock level by a connection that holds the marker stamps its
// last-write time, so other machines can see that the database changed.
#include "connection/internal.h"
#include "sqlite_ext/marker_file.h"

#include <sqlite3.h>

#include <cerrno>
#include <cstddef>
#include <list>
#include <mutex>

namespace kestrix {

const char* const kDotFileVfsName = "winDotFile";

namespace {

// The layer's own state of a main-database file. It lies behind the whole
// base file object, whose layout is the base layer's private matter.
struct DotFileState {
    const sqlite3_io_methods* base;  // the base layer's methods of this file
    char* markerPath;                // from sqlite3_mprintf; null when it could not be built
    int marker;                      // descriptor of the held marker; -1 without lock
    int lockLevel;                   // SQLITE_LOCK_NONE to SQLITE_LOCK_EXCLUSIVE
    int lastErrno;                   // system error of the layer's last failure; 0 before any
};

sqlite3_vfs g_vfs;
sqlite3_vfs* g_baseVfs = nullptr;
std::size_t g_stateOffset = 0;
std::once_flag g_registration;
bool g_registered = false;

DotFileState& StateOf(sqlite3_file* file) {
    return *reinterpret_cast<DotFileState*>(reinterpret_cast<char*>(file) + g_stateOffset);
}

int DotFileUnlock(sqlite3_file* file, int level) {
    DotFileState& state = StateOf(file);
    if (level >= state.lockLevel) return SQLITE_OK;
    if (level == SQLITE_LOCK_SHARED) {
        state.lockLevel = SQLITE_LOCK_SHARED;
        return SQLITE_OK;
    }
    // The descriptor is gone even when close reports an error, so the lock is
    // gone too: keeping either would let a later lock skip the marker.
    const int error = CloseMarker(state.marker);
    state.marker = -1;
    state.lockLevel = SQLITE_LOCK_NONE;
    if (error == 0) return SQLITE_OK;
    state.lastErrno = error;
    return SQLITE_IOERR_UNLOCK;
}

int DotFileClose(sqlite3_file* file) {
    DotFileState& state = StateOf(file);
    const sqlite3_io_methods* base = state.base;
    DotFileUnlock(file, SQLITE_LOCK_NONE);
    sqlite3_free(state.markerPath);
    state.markerPath = nullptr;
    return base->xClose(file);
}

int DotFileLock(sqlite3_file* file, int level) {
    DotFileState& state = StateOf(file);
    if (level <= state.lockLevel) return SQLITE_OK;
    if (state.lockLevel > SQLITE_LOCK_NONE) {
        state.lockLevel = level;
        StampMarker(state.marker);
        return SQLITE_OK;
    }
    if (!state.markerPath) {
        state.lastErrno = ENOMEM;
        return SQLITE_IOERR_LOCK;
    }
    int error = 0;
    switch (OpenMarkerExclusive(state.markerPath, &state.marker, &error)) {
        case MarkerStatus::kOk:
            state.lockLevel = level;
            return SQLITE_OK;
        case MarkerStatus::kBusy:
            return SQLITE_BUSY;
        case MarkerStatus::kError:
            break;
    }
    state.lastErrno = error;
    return SQLITE_IOERR_LOCK;
}

// SQLite asks this while it holds SHARED to learn whether a journal it finds
// belongs to a live writer or was left hot by a crashed one. The marker is
// exclusive, so while this connection holds it no other connection holds
// anything: only this connection's own level can mean RESERVED.
int DotFileCheckReservedLock(sqlite3_file* file, int* reserved) {
    DotFileState& state = StateOf(file);
    if (state.lockLevel > SQLITE_LOCK_NONE) {
        *reserved = state.lockLevel > SQLITE_LOCK_SHARED ? 1 : 0;
        return SQLITE_OK;
    }
    int error = ENOMEM;
    switch (state.markerPath ? ProbeMarker(state.markerPath, &error) : MarkerStatus::kError) {
        case MarkerStatus::kOk:
            *reserved = 0;
            return SQLITE_OK;
        case MarkerStatus::kBusy:
            *reserved = 1;
            return SQLITE_OK;
        case MarkerStatus::kError:
            break;
    }
    state.lastErrno = error;
    return SQLITE_IOERR_CHECKRESERVEDLOCK;
}

// The base file object keeps a system error of its own; the layer's failures
// are reported from its own state.
int DotFileFileControl(sqlite3_file* file, int op, void* argument) {
    DotFileState& state = StateOf(file);
    if (op == SQLITE_FCNTL_LAST_ERRNO && state.lastErrno != 0) {
        *static_cast<int*>(argument) = state.lastErrno;
        return SQLITE_OK;
    }
    return state.base->xFileControl(file, op, argument);
}

// One method table of the layer per method table of the base layer. Entries
// are never removed, so a file's table stays valid for the process's life.
struct MethodTable {
    const sqlite3_io_methods* base;
    sqlite3_io_methods layer;
};

std::mutex g_tablesMutex;
std::list<MethodTable> g_tables;

// May throw std::bad_alloc or std::system_error.
const sqlite3_io_methods* LayerMethodsFor(const sqlite3_io_methods* base) {
    std::lock_guard<std::mutex> guard(g_tablesMutex);
    for (const MethodTable& table : g_tables)
        if (table.base == base) return &table.layer;
    MethodTable table{base, *base};
    table.layer.xClose = DotFileClose;
    table.layer.xLock = DotFileLock;
    table.layer.xUnlock = DotFileUnlock;
    table.layer.xCheckReservedLock = DotFileCheckReservedLock;
    table.layer.xFileControl = DotFileFileControl;
    g_tables.push_back(table);
    return &g_tables.back().layer;
}

int DotFileOpen(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* outFlags) {
    const int rc = g_baseVfs->xOpen(g_baseVfs, name, file, flags, outFlags);
    // Journals, temporary files and nameless databases are never locked
    // through the layer; they keep the base layer's own methods.
    if (rc != SQLITE_OK || !(flags & SQLITE_OPEN_MAIN_DB) || !name) return rc;

    const sqlite3_io_methods* base = file->pMethods;
    const sqlite3_io_methods* layer = nullptr;
    try {
        layer = LayerMethodsFor(base);
    } catch (...) {
        base->xClose(file);
        file->pMethods = nullptr;
        return SQLITE_NOMEM;
    }
    DotFileState& state = StateOf(file);
    state.base = base;
    state.markerPath = sqlite3_mprintf("%s.dbsync", name);
    state.marker = -1;
    state.lockLevel = SQLITE_LOCK_NONE;
    state.lastErrno = 0;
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
        const std::size_t align = alignof(DotFileState);
        g_stateOffset = (static_cast<std::size_t>(base->szOsFile) + align - 1) / align * align;
        g_vfs.szOsFile = static_cast<int>(g_stateOffset + sizeof(DotFileState));
        g_registered = sqlite3_vfs_register(&g_vfs, 0) == SQLITE_OK;
    });
    return g_registered;
}

}  // namespace kestrix
