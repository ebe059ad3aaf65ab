#include "project/turnstile.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrix_cli {
namespace {

// A write lock on the whole file, owned by the open file description (not by
// the process): no other descriptor of the file that this process closes can
// drop it, and it goes when the process dies.
struct flock WholeFile(short type) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    return lock;
}

}  // namespace

Turnstile::Turnstile(const QString& databasePath)
    : m_databasePath(QFile::encodeName(databasePath)), m_path(m_databasePath + ".dbwait") {}

Turnstile::~Turnstile() {
    if (m_fd >= 0) ::close(m_fd);
}

bool Turnstile::Open() {
    if (m_fd >= 0) return true;
    if (m_unusable) return false;
    // With the database's permission bits, so that every user who may
    // write the database may take turns.
    struct stat database {};
    const mode_t mode = ::stat(m_databasePath.constData(), &database) == 0 ? (database.st_mode & 0666) : 0644;
    m_fd = ::open(m_path.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, mode);
    if (m_fd < 0) m_unusable = true;
    return m_fd >= 0;
}

bool Turnstile::Announce() {
    if (m_held) return true;
    if (!Open()) return false;
    struct flock lock = WholeFile(F_WRLCK);
    m_held = ::fcntl(m_fd, F_OFD_SETLK, &lock) == 0;
    return m_held;
}

void Turnstile::Withdraw() {
    if (!m_held) return;
    struct flock lock = WholeFile(F_UNLCK);
    ::fcntl(m_fd, F_OFD_SETLK, &lock);
    m_held = false;
}

bool Turnstile::OtherWaiting() {
    if (m_held) return false;
    // Nobody has ever announced where there is no file: no need to make one.
    if (m_fd < 0 && !m_unusable && ::access(m_path.constData(), F_OK) != 0) return false;
    if (!Open()) return false;
    struct flock lock = WholeFile(F_WRLCK);
    if (::fcntl(m_fd, F_OFD_GETLK, &lock) != 0) return false;
    return lock.l_type != F_UNLCK;
}

}  // namespace kestrix_cli
