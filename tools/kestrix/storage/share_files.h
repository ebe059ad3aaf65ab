// The plain files of the storage check on the share, and the one kind of
// lock it takes on them: a write lock on the whole file, owned by the open,
// as the library's file layer takes the marker's. The folder is shared, and
// anyone who can write to it may have put something under one of the
// check's names: a file is never opened through a link, and never blocks on
// a FIFO.
#pragma once

#include <QByteArray>
#include <QString>

#include <fcntl.h>
#include <sys/types.h>

namespace kestrix_cli::storage {

// A descriptor closed with its owner.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : m_fd(fd) {}
    ~Descriptor() { Reset(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    Descriptor(Descriptor&& other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) {
            Reset();
            m_fd = other.m_fd;
            other.m_fd = -1;
        }
        return *this;
    }
    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    void Reset();

private:
    int m_fd;
};

// The system's text for an errno value.
QString SystemError(int error);

QByteArray Native(const QString& path);

// Opens a plain file of the check. An invalid descriptor (errno set) when
// the open fails; CommandError when the name is a link or not a plain file.
Descriptor OpenFile(const QString& path, int flags, mode_t mode = 0644);

struct flock WholeFileLock();

// The open and lock of the marker (created when missing); an invalid
// descriptor when another open holds it. CommandError when it cannot be
// opened or locked for another reason.
Descriptor TryLock(const QString& marker);

// Whether an open holds a lock on path; false for a file that is gone.
bool Held(const QString& path);

// Writes all of data at offset; CommandError naming path when it cannot.
void WriteAll(int fd, const QByteArray& data, off_t offset, const QString& path);

void Sleep(int milliseconds);

}  // namespace kestrix_cli::storage
