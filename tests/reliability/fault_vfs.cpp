/*
 * Stacks an SQLite VFS on an already registered one and makes chosen file calls fail. SQLite
 * enters through the layer's method tables. Reads, writes, truncates, syncs, locks and opens first
 * pass through Fails, which counts the call and decides its fate; apart from syncs, calls that
 * survive go to the base layer. What to fail is held in process-wide globals, so one armed fault
 * covers all files and all installed layers. Install a layer before opening connections that
 * should use it, then arm, run the work, and read the counts before arming again, since arming
 * resets them.
 */
#include "reliability/fault_vfs.h"

#include <sqlite3.h>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include <unistd.h>

namespace kestrix_test {
namespace {

// The layer's file object; the base layer's object follows it directly.
struct FaultFile {
    // Must stay the first member: SQLite hands over a sqlite3_file pointer that is cast back to
    // FaultFile.
    sqlite3_file file;
    sqlite3_file* real;
};

struct FaultLayer {
    sqlite3_vfs vfs;
    std::string name;
};

std::atomic<long long> g_counts[kFaultKindCount];
// -1 matches no FaultKind, so calls are counted but none fails.
std::atomic<int> g_armedKind{-1};
std::atomic<long long> g_nth{0};
std::atomic<int> g_mode{0};
std::atomic<long long> g_injected{0};

// Set before a kind is armed on it, and not changed while armed.
std::string g_triggerPath;

// Counts the call and says whether it must fail. With nth 3, Once fails call 3 alone, while
// Persistent fails 3, 4, 5 and so on.
bool Fails(FaultKind kind) {
    // Counting comes before the armed check, so kinds that are not armed are counted too. The
    // atomic increment gives concurrent calls distinct numbers, so just one of them can equal nth.
    const long long call = ++g_counts[static_cast<int>(kind)];
    if (g_armedKind.load() != static_cast<int>(kind)) return false;
    if (g_nth.load() <= 0 && !g_triggerPath.empty()) {
        if (::access(g_triggerPath.c_str(), F_OK) != 0) return false;
        // The call that first sees the trigger file becomes the nth. If seven calls went by before
        // the file appeared, call 8 stores 8 and fails, and later ones fail as greater than 8. As
        // g_nth is now positive, the path is not checked again, and deleting the file does not end
        // the fault.
        g_nth = call;
    }
    const long long nth = g_nth.load();
    if (nth <= 0) return false;
    const bool fails = call == nth || (call > nth && g_mode.load() == static_cast<int>(FaultMode::Persistent));
    if (fails) ++g_injected;
    return fails;
}

sqlite3_vfs* Base(sqlite3_vfs* vfs) { return static_cast<sqlite3_vfs*>(vfs->pAppData); }
sqlite3_file* Real(sqlite3_file* file) { return reinterpret_cast<FaultFile*>(file)->real; }

int FaultClose(sqlite3_file* file) {
    sqlite3_file* real = Real(file);
    return real->pMethods ? real->pMethods->xClose(real) : SQLITE_OK;
}

int FaultRead(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
    // The failure comes before the base layer is reached, so the buffer is left untouched.
    if (Fails(FaultKind::Read)) return SQLITE_IOERR_READ;
    return Real(file)->pMethods->xRead(Real(file), buffer, amount, offset);
}

int FaultWrite(sqlite3_file* file, const void* buffer, int amount, sqlite3_int64 offset) {
    // A failed write leaves the file as it was; no part of the data is written.
    if (Fails(FaultKind::Write)) return SQLITE_IOERR_WRITE;
    return Real(file)->pMethods->xWrite(Real(file), buffer, amount, offset);
}

int FaultTruncate(sqlite3_file* file, sqlite3_int64 size) {
    if (Fails(FaultKind::Truncate)) return SQLITE_IOERR_TRUNCATE;
    return Real(file)->pMethods->xTruncate(Real(file), size);
}

// Counted and failed on request, but not passed down: these tests kill
// processes, not the power, and the system keeps what was written. Real
// syncs would make the thousands of runs wait for the disk.
int FaultSync(sqlite3_file*, int) { return Fails(FaultKind::Sync) ? SQLITE_IOERR_FSYNC : SQLITE_OK; }

int FaultFileSize(sqlite3_file* file, sqlite3_int64* size) { return Real(file)->pMethods->xFileSize(Real(file), size); }

int FaultLock(sqlite3_file* file, int level) {
    if (Fails(FaultKind::Lock)) return SQLITE_IOERR_LOCK;
    return Real(file)->pMethods->xLock(Real(file), level);
}

// Unlocking has no fault kind, so a lock can still be released while Lock faults are armed.
int FaultUnlock(sqlite3_file* file, int level) { return Real(file)->pMethods->xUnlock(Real(file), level); }

int FaultCheckReservedLock(sqlite3_file* file, int* result) {
    return Real(file)->pMethods->xCheckReservedLock(Real(file), result);
}

int FaultFileControl(sqlite3_file* file, int op, void* argument) {
    return Real(file)->pMethods->xFileControl(Real(file), op, argument);
}

int FaultSectorSize(sqlite3_file* file) { return Real(file)->pMethods->xSectorSize(Real(file)); }

int FaultDeviceCharacteristics(sqlite3_file* file) { return Real(file)->pMethods->xDeviceCharacteristics(Real(file)); }

// Journal files of "unix" may get an older method table than the database.
int FaultShmMap(sqlite3_file* file, int region, int size, int extend, void volatile** pointer) {
    sqlite3_file* real = Real(file);
    // kFaultMethods announces version 3 for every file, so SQLite may call this on a file whose
    // own table ends before the shared-memory methods. The version check keeps the call from
    // reading past that table.
    if (real->pMethods->iVersion < 2) return SQLITE_IOERR_SHMMAP;
    return real->pMethods->xShmMap(real, region, size, extend, pointer);
}

int FaultShmLock(sqlite3_file* file, int offset, int count, int flags) {
    sqlite3_file* real = Real(file);
    if (real->pMethods->iVersion < 2) return SQLITE_IOERR_SHMLOCK;
    return real->pMethods->xShmLock(real, offset, count, flags);
}

void FaultShmBarrier(sqlite3_file* file) {
    sqlite3_file* real = Real(file);
    if (real->pMethods->iVersion >= 2) real->pMethods->xShmBarrier(real);
}

int FaultShmUnmap(sqlite3_file* file, int deleteFlag) {
    sqlite3_file* real = Real(file);
    if (real->pMethods->iVersion < 2) return SQLITE_OK;
    return real->pMethods->xShmUnmap(real, deleteFlag);
}

int FaultFetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** pointer) {
    sqlite3_file* real = Real(file);
    // OK with a null pointer tells SQLite that no mapping is available, and it falls back to
    // xRead, which lands in FaultRead.
    if (real->pMethods->iVersion < 3) {
        *pointer = nullptr;
        return SQLITE_OK;
    }
    return real->pMethods->xFetch(real, offset, amount, pointer);
}

int FaultUnfetch(sqlite3_file* file, sqlite3_int64 offset, void* pointer) {
    sqlite3_file* real = Real(file);
    if (real->pMethods->iVersion < 3) return SQLITE_OK;
    return real->pMethods->xUnfetch(real, offset, pointer);
}

const sqlite3_io_methods kFaultMethods = {
    3,                           // iVersion
    FaultClose,                  // xClose
    FaultRead,                   // xRead
    FaultWrite,                  // xWrite
    FaultTruncate,               // xTruncate
    FaultSync,                   // xSync
    FaultFileSize,               // xFileSize
    FaultLock,                   // xLock
    FaultUnlock,                 // xUnlock
    FaultCheckReservedLock,      // xCheckReservedLock
    FaultFileControl,            // xFileControl
    FaultSectorSize,             // xSectorSize
    FaultDeviceCharacteristics,  // xDeviceCharacteristics
    FaultShmMap,                 // xShmMap
    FaultShmLock,                // xShmLock
    FaultShmBarrier,             // xShmBarrier
    FaultShmUnmap,               // xShmUnmap
    FaultFetch,                  // xFetch
    FaultUnfetch,                // xUnfetch
};

int FaultOpen(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* outFlags) {
    auto* fault = reinterpret_cast<FaultFile*>(file);
    // The base object lives in the same allocation, just behind FaultFile; szOsFile set in
    // InstallFaultVfs reserves the room.
    fault->real = reinterpret_cast<sqlite3_file*>(fault + 1);
    fault->real->pMethods = nullptr;
    // SQLite calls xClose only when pMethods is set, so an injected open failure leaves nothing to
    // close.
    file->pMethods = nullptr;
    if (Fails(FaultKind::Open)) return SQLITE_CANTOPEN;
    const int rc = Base(vfs)->xOpen(Base(vfs), name, fault->real, flags, outFlags);
    // Follows the base's table, not rc: a base open that fails but sets its methods still needs
    // closing, and this lets SQLite reach it through FaultClose.
    if (fault->real->pMethods) file->pMethods = &kFaultMethods;
    return rc;
}

int FaultDelete(sqlite3_vfs* vfs, const char* name, int syncDir) {
    return Base(vfs)->xDelete(Base(vfs), name, syncDir);
}

int FaultAccess(sqlite3_vfs* vfs, const char* name, int flags, int* result) {
    return Base(vfs)->xAccess(Base(vfs), name, flags, result);
}

int FaultFullPathname(sqlite3_vfs* vfs, const char* name, int size, char* out) {
    return Base(vfs)->xFullPathname(Base(vfs), name, size, out);
}

void* FaultDlOpen(sqlite3_vfs* vfs, const char* name) { return Base(vfs)->xDlOpen(Base(vfs), name); }

void FaultDlError(sqlite3_vfs* vfs, int size, char* out) { Base(vfs)->xDlError(Base(vfs), size, out); }

void (*FaultDlSym(sqlite3_vfs* vfs, void* handle, const char* symbol))(void) {
    return Base(vfs)->xDlSym(Base(vfs), handle, symbol);
}

void FaultDlClose(sqlite3_vfs* vfs, void* handle) { Base(vfs)->xDlClose(Base(vfs), handle); }

int FaultRandomness(sqlite3_vfs* vfs, int size, char* out) { return Base(vfs)->xRandomness(Base(vfs), size, out); }

int FaultSleep(sqlite3_vfs* vfs, int microseconds) { return Base(vfs)->xSleep(Base(vfs), microseconds); }

int FaultCurrentTime(sqlite3_vfs* vfs, double* now) { return Base(vfs)->xCurrentTime(Base(vfs), now); }

int FaultGetLastError(sqlite3_vfs* vfs, int size, char* out) {
    return Base(vfs)->xGetLastError ? Base(vfs)->xGetLastError(Base(vfs), size, out) : 0;
}

int FaultCurrentTimeInt64(sqlite3_vfs* vfs, sqlite3_int64* now) { return Base(vfs)->xCurrentTimeInt64(Base(vfs), now); }

std::mutex g_layersMutex;
// SQLite keeps raw pointers to the registered vfs and its name, so entries are never erased. Each
// layer has its own heap allocation, which keeps both addresses fixed as the map grows.
std::map<std::string, std::unique_ptr<FaultLayer>> g_layers;

}  // namespace

const char* FaultKindName(FaultKind kind) {
    // Indexed by the enum's value, so the order must match FaultKind.
    static const char* const names[kFaultKindCount] = {"read", "write", "sync", "truncate", "lock", "open"};
    return names[static_cast<int>(kind)];
}

// A repeated call for the same base reuses the stored layer and only makes it the default again.
// When the base is refused nothing is stored, so a later call can try afresh.
bool InstallFaultVfs(const std::string& baseLayer) {
    std::lock_guard<std::mutex> lock(g_layersMutex);
    auto found = g_layers.find(baseLayer);
    if (found == g_layers.end()) {
        sqlite3_vfs* base = sqlite3_vfs_find(baseLayer.c_str());
        // Time in 64 bits is all this layer relies on beyond version 1.
        if (!base || base->iVersion < 2) return false;
        auto layer = std::make_unique<FaultLayer>();
        layer->name = "fault-" + baseLayer;
        sqlite3_vfs& vfs = layer->vfs;
        std::memset(&vfs, 0, sizeof vfs);
        vfs.iVersion = 2;
        // Room for both objects: with 8-byte pointers FaultFile takes 16 bytes, so a base size of
        // 120 gives 136.
        vfs.szOsFile = static_cast<int>(sizeof(FaultFile)) + base->szOsFile;
        vfs.mxPathname = base->mxPathname;
        vfs.zName = layer->name.c_str();
        vfs.pAppData = base;
        vfs.xOpen = FaultOpen;
        vfs.xDelete = FaultDelete;
        vfs.xAccess = FaultAccess;
        vfs.xFullPathname = FaultFullPathname;
        vfs.xDlOpen = FaultDlOpen;
        vfs.xDlError = FaultDlError;
        vfs.xDlSym = FaultDlSym;
        vfs.xDlClose = FaultDlClose;
        vfs.xRandomness = FaultRandomness;
        vfs.xSleep = FaultSleep;
        vfs.xCurrentTime = FaultCurrentTime;
        vfs.xGetLastError = FaultGetLastError;
        vfs.xCurrentTimeInt64 = FaultCurrentTimeInt64;
        found = g_layers.emplace(baseLayer, std::move(layer)).first;
    }
    return sqlite3_vfs_register(&found->second->vfs, 1) == SQLITE_OK;
}

void RestoreDefaultVfs() {
    if (sqlite3_vfs* platform = sqlite3_vfs_find("unix")) sqlite3_vfs_register(platform, 1);
}

void ArmFault(FaultKind kind, long long nth, FaultMode mode) {
    // Disarmed first and armed last, so a call starting in between returns from Fails before it
    // looks at a half-changed nth, mode or path.
    g_armedKind = -1;
    for (auto& count : g_counts) count = 0;
    g_injected = 0;
    // A path left from ArmFaultOnceFileExists would turn an nth of 0 from counting only into
    // waiting for that file.
    g_triggerPath.clear();
    g_nth = nth;
    g_mode = static_cast<int>(mode);
    g_armedKind = static_cast<int>(kind);
}

void ArmFaultOnceFileExists(FaultKind kind, const std::string& path) {
    g_armedKind = -1;
    for (auto& count : g_counts) count = 0;
    g_injected = 0;
    // Zero together with a path means waiting for the file; with an empty path this only counts.
    g_nth = 0;
    g_mode = static_cast<int>(FaultMode::Persistent);
    g_triggerPath = path;
    g_armedKind = static_cast<int>(kind);
}

// The injected total also stays readable until the next arming.
void LiftFault() { g_armedKind = -1; }

long long FaultCallCount(FaultKind kind) { return g_counts[static_cast<int>(kind)].load(); }

long long FaultsInjected() { return g_injected.load(); }

}  // namespace kestrix_test
