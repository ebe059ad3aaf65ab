// The coherence step of the change-marker layer. Measured on a FUSE client:
// dropping the cached pages alone leaves a stale size, a fresh stat alone
// leaves stale pages; an uncached read after the drop refreshes the client's
// own attribute cache, and a forced stat then brings the kernel's size up to
// date.
#include "sqlite_ext/database_view.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/magic.h>
#include <map>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <utility>

namespace kestrix {
namespace {

struct SharedDescriptor {
    int fd;
    int users;
};

std::mutex g_descriptorsMutex;
std::map<std::pair<dev_t, ino_t>, SharedDescriptor> g_descriptors;

int OpenForRefresh(const char* path) {
    int fd;
    do {
        fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

}  // namespace

bool CachesMayBeStale(const char* path) {
    struct statfs info {};
    if (statfs(path, &info) != 0) {
        // A database not created yet lies on its folder's file system.
        const char* slash = std::strrchr(path, '/');
        const std::string folder = !slash          ? std::string(".")
                                   : slash == path ? std::string("/")
                                                   : std::string(path, slash);
        if (errno != ENOENT || statfs(folder.c_str(), &info) != 0) return true;
    }
    switch (static_cast<unsigned long>(info.f_type)) {
        case EXT4_SUPER_MAGIC:  // also ext2 and ext3
        case XFS_SUPER_MAGIC:
        case BTRFS_SUPER_MAGIC:
        case F2FS_SUPER_MAGIC:
        case TMPFS_MAGIC:
        case RAMFS_MAGIC:
        case OVERLAYFS_SUPER_MAGIC:
            return false;
        default:
            return true;
    }
}

int ShareRefreshDescriptor(const char* path, const DatabaseIdentity& identity) {
    std::lock_guard<std::mutex> guard(g_descriptorsMutex);
    const auto key = std::make_pair(identity.device, identity.inode);
    const auto found = g_descriptors.find(key);
    if (found != g_descriptors.end()) {
        ++found->second.users;
        return found->second.fd;
    }
    const int fd = OpenForRefresh(path);
    if (fd < 0) return -1;
    g_descriptors.emplace(key, SharedDescriptor{fd, 1});
    return fd;
}

void ReleaseRefreshDescriptor(const DatabaseIdentity& identity) {
    std::lock_guard<std::mutex> guard(g_descriptorsMutex);
    const auto found = g_descriptors.find(std::make_pair(identity.device, identity.inode));
    if (found == g_descriptors.end() || --found->second.users > 0) return;
    close(found->second.fd);
    g_descriptors.erase(found);
}

RefreshedView RefreshCachedView(int fd) {
    RefreshedView view{};
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    char page[4096];
    const ssize_t got = pread(fd, page, sizeof page, 0);
    if (got >= 0) {
        view.read = true;
        std::memcpy(view.first, page, static_cast<std::size_t>(std::min<ssize_t>(got, RefreshedView::kBytes)));
    }
    struct statx info {};
    if (statx(fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_SIZE | STATX_MTIME | STATX_TYPE, &info) == 0) {
        view.sized = S_ISREG(info.stx_mode);
        view.size = static_cast<long long>(info.stx_size);
    } else {
        struct stat fallback {};
        view.sized = fstat(fd, &fallback) == 0 && S_ISREG(fallback.st_mode);
        view.size = fallback.st_size;
    }
    return view;
}

bool RefreshCachedViewOf(const char* path, long long* size) {
    *size = 0;
    const int fd = OpenForRefresh(path);
    if (fd < 0) {
        if (errno == ENOENT) return false;
        *size = -1;  // a link, a FIFO, a file this process may not read
        return true;
    }
    const RefreshedView view = RefreshCachedView(fd);
    close(fd);
    *size = view.sized ? view.size : -1;
    return true;
}

}  // namespace kestrix
