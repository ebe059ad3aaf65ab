#include "storage/storage_check.h"

#include "cli/cli.h"
#include "cli/stop_signal.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSysInfo>
#include <QThread>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kestrix_cli {
namespace {

constexpr int kPage = 4096;
// The small file stays below the 64 KiB up to which some network clients
// cache whole files; the large one is above it.
constexpr int kSmallPages = 4;
constexpr int kLargePages = 64;
constexpr int kPollMs = 5;
// What the library waits for a lock by default: a lock given back later than
// this fails the other machine's statements.
constexpr int kReleaseLimitMs = 5000;
constexpr int kLockWaitMs = 10000;
constexpr int kStampWaitMs = 3000;
const char* const kPrefix = "kestrix-check-";

QString SystemError(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

long long Nanoseconds(const struct timespec& time) { return time.tv_sec * 1000000000LL + time.tv_nsec; }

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
    void Reset() {
        if (m_fd >= 0) close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd;
};

QByteArray Native(const QString& path) { return QFile::encodeName(path); }

// Opens a plain file of the check, never through a link and never blocking
// on a FIFO: the folder is shared, and anyone who can write to it may have
// put something under one of these names. An invalid descriptor (errno set)
// when the open fails; an error when the name is a link or not a plain file.
Descriptor OpenFile(const QString& path, int flags, mode_t mode = 0644) {
    Descriptor fd(open(Native(path).constData(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, mode));
    if (!fd.valid()) {
        if (errno == ELOOP)
            throw CommandError(
                QStringLiteral("\"%1\" is a symbolic link; remove it: the check uses only plain files.").arg(path));
        return fd;
    }
    struct stat status {};
    if (fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode))
        throw CommandError(
            QStringLiteral("\"%1\" is not a plain file; remove it: the check uses only plain files.").arg(path));
    return fd;
}

// A write lock on the whole file, owned by the open (as the library's file
// layer takes the marker's).
struct flock WholeFileLock() {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    return lock;
}

// The open and lock of the marker; an invalid descriptor when another open
// holds it.
Descriptor TryLock(const QString& marker) {
    Descriptor fd = OpenFile(marker, O_WRONLY | O_CREAT, 0666);
    if (!fd.valid()) throw CommandError(QStringLiteral("Cannot open \"%1\": %2.").arg(marker, SystemError(errno)));
    struct flock lock = WholeFileLock();
    if (fcntl(fd.get(), F_OFD_SETLK, &lock) == 0) return fd;
    const int error = errno;
    if (error != EAGAIN && error != EACCES)
        throw CommandError(QStringLiteral("Cannot lock \"%1\": %2.").arg(marker, SystemError(error)));
    return Descriptor();
}

// Whether an open holds a lock on path; false for a file that is gone.
bool Held(const QString& path) {
    Descriptor fd = OpenFile(path, O_RDONLY);
    if (!fd.valid()) return false;
    struct flock lock = WholeFileLock();
    return fcntl(fd.get(), F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
}

void Sleep(int milliseconds) { QThread::msleep(static_cast<unsigned long>(milliseconds)); }

void ThrowIfStopped() {
    if (StopRequested()) throw CommandError(QStringLiteral("Stopped by %1.").arg(StopSignalName()));
}

// The contents of page `page` of a check file in generation `generation`.
QByteArray PageContent(int generation, int page) {
    QByteArray content =
        QStringLiteral("kestrix check-storage: generation %1, page %2\n").arg(generation).arg(page).toLatin1();
    content.append(kPage - content.size(), char('A' + (generation * 31 + page) % 26));
    return content;
}

void WriteAll(int fd, const QByteArray& data, off_t offset, const QString& path) {
    qsizetype done = 0;
    while (done < data.size()) {
        const ssize_t written = pwrite(fd, data.constData() + done, size_t(data.size() - done), offset + done);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) throw CommandError(QStringLiteral("Cannot write \"%1\": %2.").arg(path, SystemError(errno)));
        done += written;
    }
}

QByteArray ReadPage(int fd, int page) {
    QByteArray data(kPage, '\0');
    const ssize_t read = pread(fd, data.data(), kPage, off_t(page) * kPage);
    if (read < 0) return QByteArray();
    data.resize(read);
    return data;
}

struct Mount {
    QString type;
    QString point;
};

// The mount that holds path, from the kernel's table.
Mount MountOf(const QString& path) {
    QFile table(QStringLiteral("/proc/self/mountinfo"));
    Mount best;
    if (!table.open(QIODevice::ReadOnly)) return best;
    const QString canonical = QFileInfo(path).canonicalFilePath();
    for (const QByteArray& line : table.readAll().split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        const int separator = int(fields.indexOf("-"));
        if (fields.size() < 5 || separator < 0 || separator + 1 >= fields.size()) continue;
        QString point = QString::fromUtf8(fields[4]);
        point.replace(QStringLiteral("\\040"), QStringLiteral(" "));
        const bool holds =
            canonical == point || point == QLatin1String("/") || canonical.startsWith(point + QLatin1Char('/'));
        if (holds && point.size() >= best.point.size()) best = {QString::fromUtf8(fields[separator + 1]), point};
    }
    return best;
}

QStringList AdviceFor(const QString& type) {
    if (type == QLatin1String("fuse.glusterfs"))
        return {QStringLiteral("On the volume: gluster volume set VOLUME performance.stat-prefetch off, and "
                               "performance.quick-read off."),
                QStringLiteral("On every client: mount with --direct-io-mode=enable --attribute-timeout=0 "
                               "--entry-timeout=0 --negative-timeout=0 (mount -t glusterfs -o "
                               "direct-io-mode=enable,attribute-timeout=0,entry-timeout=0,negative-timeout=0)."),
                QStringLiteral("Measured on GlusterFS 10.3; see docs/shared-storage.md.")};
    if (type.startsWith(QLatin1String("nfs")))
        return {QStringLiteral("Mount with locking on (not \"nolock\" or \"local_lock\"), and with \"noac\" or "
                               "\"actimeo=0,lookupcache=none\"; not measured here, run this check again after."),
                QStringLiteral("See docs/shared-storage.md.")};
    if (type == QLatin1String("cifs") || type == QLatin1String("smb3"))
        return {QStringLiteral("Mount with \"cache=none,actimeo=0\" and without \"nobrl\"; not measured here, run "
                               "this check again after."),
                QStringLiteral("See docs/shared-storage.md.")};
    return {
        QStringLiteral("Turn off the client's caching of file data and attributes for this mount, then run "
                       "this check again; see docs/shared-storage.md.")};
}

// What one write-then-read round found on the reading machine.
struct RoundResult {
    bool keptData = false;
    bool freshData = false;
    bool size = false;
    bool time = false;
    int stampMs = -1;  // -1: not seen within kStampWaitMs
};

class StorageCheck {
public:
    explicit StorageCheck(const StorageCheckOptions& options)
        : m_options(options), m_dir(QDir(options.dir).absolutePath()) {
        QString host = QSysInfo::machineHostName();
        host.replace(QRegularExpression(QStringLiteral("[^A-Za-z0-9.-]")), QStringLiteral("_"));
        m_self = QStringLiteral("%1-%2-%3")
                     .arg(host.isEmpty() ? QStringLiteral("host") : host)
                     .arg(getpid())
                     .arg(QRandomGenerator::system()->generate(), 8, 16, QLatin1Char('0'));
    }
    // The leader removes every file once the other run has said it is done;
    // a run that failed removes its own. What a dead run left, the next run
    // removes (FindOther).
    ~StorageCheck() {
        if (m_finished && !m_leader) return;
        if (m_finished) RemoveFilesOf(m_other);
        RemoveFilesOf(m_self);
    }

    StorageCheckReport Run() {
        const QFileInfo info(m_dir);
        if (!info.isDir()) throw CommandError(QStringLiteral("\"%1\" is not a folder.").arg(m_options.dir));
        Join();
        FindOther();
        m_leader = m_self < m_other;
        // The shared files carry the leader's name: names that were never
        // there before are in no client's cache, and nobody could have put
        // anything under them.
        const QString leader = m_leader ? m_self : m_other;
        m_marker = FileOf(leader, QStringLiteral("dbsync"));
        m_files[0] = FileOf(leader, QStringLiteral("small.db"));
        m_files[1] = FileOf(leader, QStringLiteral("large.db"));
        SetUp();
        CheckExclusion();
        CheckReleaseAfterKill();
        for (int round = 0; round < m_options.rounds; ++round) RunRound(round);
        if (m_leader)
            Await(QStringLiteral("done"));
        else
            Signal(QStringLiteral("done"));
        m_finished = true;
        return Report();
    }

private:
    QString FileOf(const QString& id, const QString& step) const {
        return m_dir + QLatin1Char('/') + QLatin1String(kPrefix) + id + QLatin1Char('.') + step;
    }
    QString JoinFile(const QString& id) const { return FileOf(id, QStringLiteral("join")); }

    void RemoveFilesOf(const QString& id) const {
        if (id.isEmpty()) return;
        const QString pattern = QLatin1String(kPrefix) + id + QStringLiteral(".*");
        for (const QString& name : QDir(m_dir).entryList({pattern}, QDir::Files | QDir::Hidden | QDir::System))
            QFile::remove(m_dir + QLatin1Char('/') + name);
    }

    // Announces this run with a file that it keeps locked while it lives, so
    // that the other run can tell a live run from the files of a dead one.
    // It is locked under another name first: a join file without its lock
    // would pass for the remains of a dead run.
    void Join() {
        const QString path = JoinFile(m_self);
        const QString temporary = FileOf(m_self, QStringLiteral("joining"));
        m_join = OpenFile(temporary, O_RDWR | O_CREAT | O_EXCL);
        if (!m_join.valid())
            throw CommandError(QStringLiteral("Cannot create \"%1\": %2.").arg(temporary, SystemError(errno)));
        struct flock lock = WholeFileLock();
        if (fcntl(m_join.get(), F_OFD_SETLK, &lock) != 0)
            throw CommandError(QStringLiteral("Cannot lock \"%1\": %2.").arg(temporary, SystemError(errno)));
        if (rename(Native(temporary).constData(), Native(path).constData()) != 0)
            throw CommandError(QStringLiteral("Cannot rename \"%1\": %2.").arg(temporary, SystemError(errno)));
    }

    void FindOther() {
        QElapsedTimer clock;
        clock.start();
        const QRegularExpression joinName(QStringLiteral("^%1(.+)\\.join$").arg(QLatin1String(kPrefix)));
        while (true) {
            ThrowIfStopped();
            QStringList live;
            for (const QString& name : QDir(m_dir).entryList(QDir::Files | QDir::Hidden | QDir::System)) {
                const QRegularExpressionMatch match = joinName.match(name);
                if (!match.hasMatch() || match.captured(1) == m_self) continue;
                if (Held(m_dir + QLatin1Char('/') + name))
                    live << match.captured(1);
                else
                    RemoveFilesOf(match.captured(1));  // a run that ended without cleaning up
            }
            if (live.size() > 1)
                throw CommandError(QStringLiteral("More than two checks run in \"%1\" (%2); run it on two machines "
                                                  "only.")
                                       .arg(m_dir, live.join(QStringLiteral(", "))));
            if (live.size() == 1) {
                m_other = live.first();
                return;
            }
            if (clock.elapsed() > m_options.waitSeconds * 1000LL)
                throw CommandError(QStringLiteral("No other check-storage run appeared in \"%1\" within %2 s; start "
                                                  "one on the other machine on the same folder.")
                                       .arg(m_dir)
                                       .arg(m_options.waitSeconds));
            Sleep(50);
        }
    }

    // Steps are new files, written and synced under a temporary name first:
    // a name that was never there is not in any cache.
    void Signal(const QString& step, const QByteArray& payload = QByteArrayLiteral("ok")) {
        const QString path = FileOf(m_self, step);
        const QString temporary = path + QStringLiteral(".tmp");
        {
            Descriptor fd = OpenFile(temporary, O_WRONLY | O_CREAT | O_EXCL);
            if (!fd.valid())
                throw CommandError(QStringLiteral("Cannot create \"%1\": %2.").arg(temporary, SystemError(errno)));
            WriteAll(fd.get(), payload + '\n', 0, temporary);
            fsync(fd.get());
        }
        if (rename(Native(temporary).constData(), Native(path).constData()) != 0)
            throw CommandError(QStringLiteral("Cannot rename \"%1\": %2.").arg(temporary, SystemError(errno)));
    }

    QByteArray ReadSignal(const QString& path) const {
        Descriptor fd = OpenFile(path, O_RDONLY);
        if (!fd.valid()) return QByteArray();
        QByteArray content;
        char buffer[512];
        ssize_t read;
        while ((read = ::read(fd.get(), buffer, sizeof buffer)) > 0) content.append(buffer, read);
        return content.endsWith('\n') ? content.chopped(1) : QByteArray();
    }

    // Waits for the other run's step; fails when the other run ended.
    QByteArray Await(const QString& step) {
        const QString path = FileOf(m_other, step);
        QElapsedTimer clock;
        clock.start();
        qint64 lastLiveCheck = 0;
        qint64 goneSince = -1;
        while (true) {
            const QByteArray content = ReadSignal(path);
            if (!content.isEmpty()) return content;
            ThrowIfStopped();
            if (clock.elapsed() - lastLiveCheck > 500) {
                lastLiveCheck = clock.elapsed();
                // Its last step may still be on the way: give it a moment.
                if (Held(JoinFile(m_other)))
                    goneSince = -1;
                else if (goneSince < 0)
                    goneSince = clock.elapsed();
                else if (clock.elapsed() - goneSince > 2000)
                    throw CommandError(QStringLiteral("The other check-storage run (%1) ended before step \"%2\".")
                                           .arg(m_other, step));
            }
            if (clock.elapsed() > m_options.waitSeconds * 1000LL)
                throw CommandError(QStringLiteral("The other check-storage run (%1) did not reach step \"%2\" within "
                                                  "%3 s.")
                                       .arg(m_other, step)
                                       .arg(m_options.waitSeconds));
            Sleep(kPollMs);
        }
    }

    // Takes the marker, waiting for it; -1 when it stayed busy.
    int TakeLock(Descriptor& held) {
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < kLockWaitMs) {
            held = TryLock(m_marker);
            if (held.valid()) return int(clock.elapsed());
            Sleep(1);
        }
        return -1;
    }
    // The marker, or an error when it stays busy.
    Descriptor Lock() {
        Descriptor held;
        if (TakeLock(held) < 0) throw CommandError(QStringLiteral("The marker \"%1\" stayed busy.").arg(m_marker));
        return held;
    }
    // Milliseconds until the marker could be taken (and is let go again); -1
    // when it stayed busy.
    int MillisecondsToLock() {
        Descriptor held;
        return TakeLock(held);
    }

    void SetUp() {
        if (m_leader) {
            for (int file = 0; file < 2; ++file) {
                Descriptor fd = OpenFile(m_files[file], O_RDWR | O_CREAT | O_EXCL);
                if (!fd.valid())
                    throw CommandError(
                        QStringLiteral("Cannot create \"%1\": %2.").arg(m_files[file], SystemError(errno)));
                for (int page = 0; page < m_pages[file]; ++page)
                    WriteAll(fd.get(), PageContent(0, page), off_t(page) * kPage, m_files[file]);
                fsync(fd.get());
            }
            TryLock(m_marker);  // creates it
            Signal(QStringLiteral("ready"));
            Await(QStringLiteral("ready"));
        } else {
            Await(QStringLiteral("ready"));
        }
        // Kept open for the whole run, as a connection keeps its database.
        for (int file = 0; file < 2; ++file) {
            m_kept[file] = OpenFile(m_files[file], O_RDWR);
            if (!m_kept[file].valid())
                throw CommandError(QStringLiteral("Cannot open \"%1\": %2.").arg(m_files[file], SystemError(errno)));
        }
        Warm();
        if (!m_leader) Signal(QStringLiteral("ready"));
    }

    // Reads both files whole through the kept descriptors, as a connection
    // that has worked on a database holds its pages: the next round's reads
    // then meet whatever the client keeps.
    void Warm() {
        for (int file = 0; file < 2; ++file)
            for (int page = 0; page < m_pages[file]; ++page) ReadPage(m_kept[file].get(), page);
    }

    static QByteArray Flags(bool busy, int releaseMs) {
        return QByteArray::number(busy ? 1 : 0) + ' ' + QByteArray::number(releaseMs);
    }
    static void ReadFlags(const QByteArray& payload, bool& busy, int& releaseMs) {
        const QList<QByteArray> words = payload.split(' ');
        busy = words.value(0) == "1";
        releaseMs = words.value(1, "-1").toInt();
    }

    void CheckExclusion() {
        if (m_leader) {
            Descriptor held = Lock();
            Signal(QStringLiteral("held"));
            Await(QStringLiteral("tried"));
            held.Reset();
            Signal(QStringLiteral("released"));
            ReadFlags(Await(QStringLiteral("exclusion")), m_busyWhileHeld, m_releaseMs);
            return;
        }
        Await(QStringLiteral("held"));
        m_busyWhileHeld = !TryLock(m_marker).valid();
        Signal(QStringLiteral("tried"));
        Await(QStringLiteral("released"));
        m_releaseMs = MillisecondsToLock();
        Signal(QStringLiteral("exclusion"), Flags(m_busyWhileHeld, m_releaseMs));
    }

    // A process of the leader's machine takes the marker and is killed; the
    // other machine must get it soon after.
    void CheckReleaseAfterKill() {
        if (!m_leader) {
            const bool childHeld = Await(QStringLiteral("child-holds")) == "1";
            m_busyWhileChildHeld = childHeld && !TryLock(m_marker).valid();
            Signal(QStringLiteral("child-tried"));
            Await(QStringLiteral("killed"));
            m_killReleaseMs = MillisecondsToLock();
            Signal(QStringLiteral("kill"), Flags(m_busyWhileChildHeld, m_killReleaseMs));
            return;
        }
        int pipeFds[2];
        if (pipe2(pipeFds, O_CLOEXEC) != 0)
            throw CommandError(QStringLiteral("Cannot make a pipe: %1.").arg(SystemError(errno)));
        const QByteArray marker = Native(m_marker);
        const pid_t child = fork();
        if (child < 0) throw CommandError(QStringLiteral("Cannot start a process: %1.").arg(SystemError(errno)));
        if (child == 0) {
            // Only system calls here: the child of a threaded process. It
            // must not outlive this run, holding the marker.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() == 1) _exit(1);
            close(pipeFds[0]);
            const int fd = open(marker.constData(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
            struct flock lock = WholeFileLock();
            const char held = fd >= 0 && fcntl(fd, F_OFD_SETLK, &lock) == 0 ? '1' : '0';
            if (write(pipeFds[1], &held, 1) != 1) _exit(1);
            while (true) pause();
        }
        close(pipeFds[1]);
        char held = '0';
        struct pollfd ready {
            pipeFds[0], POLLIN, 0
        };
        if (poll(&ready, 1, kLockWaitMs) == 1 && read(pipeFds[0], &held, 1) != 1) held = '0';
        close(pipeFds[0]);
        Signal(QStringLiteral("child-holds"), QByteArray(1, held));
        try {
            Await(QStringLiteral("child-tried"));
        } catch (...) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
            throw;
        }
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        Signal(QStringLiteral("killed"));
        ReadFlags(Await(QStringLiteral("kill")), m_busyWhileChildHeld, m_killReleaseMs);
    }

    // One machine writes a page (and every third round appends one) under
    // the marker, stamps it and syncs; the other takes the marker and reads.
    void RunRound(int round) {
        const bool writing = (round % 2 == 0) == m_leader;
        const int file = (round / 2) % 2;
        const int generation = round + 1;
        const int pagesBefore = m_pages[file];
        const bool append = round % 3 == 2;
        const int page = (round * 7 + 1) % pagesBefore;
        if (append) ++m_pages[file];
        const QString step = QStringLiteral("round-%1").arg(round);
        const QString answer = QStringLiteral("read-%1").arg(round);
        if (writing) {
            if (round > 0) Await(QStringLiteral("warm-%1").arg(round - 1));
            Descriptor held = Lock();
            const struct timespec now[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
            futimens(held.get(), now);
            struct stat markerStat {};
            fstat(held.get(), &markerStat);
            const int fd = m_kept[file].get();
            WriteAll(fd, PageContent(generation, page), off_t(page) * kPage, m_files[file]);
            if (append) WriteAll(fd, PageContent(generation, pagesBefore), off_t(pagesBefore) * kPage, m_files[file]);
            if (fsync(fd) != 0)
                throw CommandError(QStringLiteral("Cannot sync \"%1\": %2.").arg(m_files[file], SystemError(errno)));
            struct stat fileStat {};
            fstat(fd, &fileStat);
            held.Reset();
            Signal(step, QByteArray::number(Nanoseconds(markerStat.st_mtim)) + ' ' +
                             QByteArray::number(Nanoseconds(fileStat.st_mtim)));
            const QList<QByteArray> found = Await(answer).split(' ');
            RoundResult result;
            result.keptData = found.value(0) == "1";
            result.freshData = found.value(1) == "1";
            result.size = found.value(2) == "1";
            result.time = found.value(3) == "1";
            result.stampMs = found.value(4, "-1").toInt();
            m_rounds.push_back(result);
            // The next round's reader: under the marker, so that the warming
            // reads see no half-written round.
            held = Lock();
            Warm();
            held.Reset();
            Signal(QStringLiteral("warm-%1").arg(round));
            return;
        }
        const QList<QByteArray> written = Await(step).split(' ');
        const long long stamp = written.value(0).toLongLong();
        const long long modified = written.value(1).toLongLong();
        Descriptor held = Lock();
        RoundResult result;
        const int fd = m_kept[file].get();
        result.keptData = ReadPage(fd, page) == PageContent(generation, page) &&
                          (!append || ReadPage(fd, pagesBefore) == PageContent(generation, pagesBefore));
        {
            Descriptor fresh = OpenFile(m_files[file], O_RDONLY);
            result.freshData = fresh.valid() && ReadPage(fresh.get(), page) == PageContent(generation, page);
        }
        struct stat fileStat {};
        fstat(fd, &fileStat);
        result.size = fileStat.st_size == off_t(m_pages[file]) * kPage;
        result.time = Nanoseconds(fileStat.st_mtim) == modified;
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() <= kStampWaitMs) {
            struct stat markerStat {};
            if (stat(Native(m_marker).constData(), &markerStat) == 0 && Nanoseconds(markerStat.st_mtim) == stamp) {
                result.stampMs = int(clock.elapsed());
                break;
            }
            Sleep(10);
        }
        held.Reset();
        m_rounds.push_back(result);
        Signal(answer, QByteArray::number(result.keptData) + ' ' + QByteArray::number(result.freshData) + ' ' +
                           QByteArray::number(result.size) + ' ' + QByteArray::number(result.time) + ' ' +
                           QByteArray::number(result.stampMs));
    }

    StorageCheckReport Report() const {
        StorageCheckReport report;
        report.dir = m_dir;
        const Mount mount = MountOf(m_dir);
        report.fileSystem = mount.type.isEmpty() ? QStringLiteral("unknown") : mount.type;
        const auto describe = [](const QString& id) {
            const QStringList parts = id.split(QLatin1Char('-'));
            return parts.size() >= 3 ? QStringLiteral("%1 (pid %2)")
                                           .arg(parts.mid(0, parts.size() - 2).join('-'), parts.at(parts.size() - 2))
                                     : id;
        };
        report.self = describe(m_self);
        report.other = describe(m_other);
        const auto release = [](int ms) {
            return ms < 0 ? QStringLiteral("NOT within %1 s").arg(kLockWaitMs / 1000)
                          : QStringLiteral("after %1 ms").arg(ms);
        };
        report.rows.push_back({QStringLiteral("a held marker is busy for the other machine"),
                               m_busyWhileHeld ? QStringLiteral("yes") : QStringLiteral("NO"), m_busyWhileHeld});
        report.rows.push_back({QStringLiteral("a second process's hold is busy for it too"),
                               m_busyWhileChildHeld ? QStringLiteral("yes") : QStringLiteral("NO"),
                               m_busyWhileChildHeld});
        report.rows.push_back({QStringLiteral("the marker is free after unlock"), release(m_releaseMs),
                               m_releaseMs >= 0 && m_releaseMs < kReleaseLimitMs});
        report.rows.push_back({QStringLiteral("the marker is free after SIGKILL of its holder"),
                               release(m_killReleaseMs), m_killReleaseMs >= 0 && m_killReleaseMs < kReleaseLimitMs});
        const int rounds = int(m_rounds.size());
        // Stale rounds of the small and of the large file.
        const auto staleRow = [&](const QString& check, bool RoundResult::*field, bool needed) {
            int stale[2] = {0, 0};
            for (int round = 0; round < rounds; ++round) stale[(round / 2) % 2] += !(m_rounds[size_t(round)].*field);
            const QString result = stale[0] + stale[1] == 0
                                       ? QStringLiteral("fresh in all %1 rounds").arg(rounds)
                                       : QStringLiteral("STALE in %1 of %2 rounds (%3 KiB file: %4, %5 KiB file: %6)")
                                             .arg(stale[0] + stale[1])
                                             .arg(rounds)
                                             .arg(kSmallPages * kPage / 1024)
                                             .arg(stale[0])
                                             .arg(kLargePages * kPage / 1024)
                                             .arg(stale[1]);
            report.rows.push_back({check, result, !needed || stale[0] + stale[1] == 0});
        };
        staleRow(QStringLiteral("data after the lock, through a kept descriptor"), &RoundResult::keptData, true);
        staleRow(QStringLiteral("data after the lock, through a new open"), &RoundResult::freshData, true);
        staleRow(QStringLiteral("file size after the lock"), &RoundResult::size, true);
        // The library does not rely on modification times; shown for the operator.
        staleRow(QStringLiteral("file modification time after the lock (not needed)"), &RoundResult::time, false);
        int unseen = 0;
        int slowest = 0;
        for (const RoundResult& result : m_rounds) {
            if (result.stampMs < 0) ++unseen;
            slowest = std::max(slowest, result.stampMs);
        }
        // The stamp is a hint to other machines that the file changed; late
        // is tolerable, never is not.
        report.rows.push_back(
            {QStringLiteral("the marker's stamp shows on the other machine"),
             unseen > 0
                 ? QStringLiteral("NOT within %1 s in %2 of %3 rounds").arg(kStampWaitMs / 1000).arg(unseen).arg(rounds)
                 : QStringLiteral("within %1 ms").arg(slowest),
             unseen == 0});
        if (!report.safe()) report.advice = AdviceFor(report.fileSystem);
        return report;
    }

    StorageCheckOptions m_options;
    QString m_dir;
    QString m_marker;
    QString m_files[2];
    int m_pages[2] = {kSmallPages, kLargePages};
    QString m_self;
    QString m_other;
    bool m_leader = false;
    bool m_finished = false;
    Descriptor m_join;
    Descriptor m_kept[2];
    bool m_busyWhileHeld = false;
    bool m_busyWhileChildHeld = false;
    int m_releaseMs = -1;
    int m_killReleaseMs = -1;
    std::vector<RoundResult> m_rounds;
};

}  // namespace

bool StorageCheckReport::safe() const {
    for (const Row& row : rows)
        if (!row.ok) return false;
    return !rows.isEmpty();
}

StorageCheckReport RunStorageCheck(const StorageCheckOptions& options) {
    StorageCheck check(options);
    return check.Run();
}

QString FormatStorageCheck(const StorageCheckReport& report) {
    int width = 5;
    for (const StorageCheckReport::Row& row : report.rows) width = std::max(width, int(row.check.size()));
    QString text = QStringLiteral("Storage check of %1 (%2): this machine %3, the other %4\n\n")
                       .arg(report.dir, report.fileSystem, report.self, report.other);
    text +=
        QStringLiteral("| %1 | result\n|-%2-|-------\n").arg(QStringLiteral("check"), -width).arg(QString(width, '-'));
    for (const StorageCheckReport::Row& row : report.rows)
        text += QStringLiteral("| %1 | %2\n").arg(row.check, -width).arg(row.result);
    if (report.safe()) {
        text += QStringLiteral(
            "\nVerdict: safe: shared databases stay coherent on this storage between these two "
            "machines.\n");
        return text;
    }
    text += QStringLiteral("\nVerdict: not safe: a shared database on this storage can be damaged. To change:\n");
    for (const QString& line : report.advice) text += QStringLiteral("  - ") + line + QLatin1Char('\n');
    return text;
}

}  // namespace kestrix_cli
