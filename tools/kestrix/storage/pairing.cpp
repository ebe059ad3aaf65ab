#include "storage/pairing.h"

#include "cli/cli.h"
#include "cli/stop_signal.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QStringList>
#include <QSysInfo>

#include <QMap>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace kestrix_cli::storage {
namespace {

constexpr int kPollMs = 5;
const char* const kPrefix = "kestrix-check-";
// A live run raises the count in its join file every kBeatMs; a join file
// that nobody locks and whose count stayed for kDeadAfterMs is a dead run's.
// The wait is long: a client may serve an old copy of the file for a while
// (sshfs caches for 20 s), and a live run's files must never be taken for a
// dead one's. Where a live run's lock shows, no unlocked file waits at all.
constexpr int kBeatMs = 100;
constexpr int kDeadAfterMs = 30000;
// How long a run that found the other's lock missing waits for the other
// to find the same, so that both report it.
constexpr int kAgreeMs = 10000;

// The count of a join file: always the same length, so that a client that
// keeps the file's size for a while still reads all of it.
QByteArray Count(quint64 beat) { return QByteArray::number(beat).rightJustified(20, '0') + '\n'; }

// A join file's count as the server has it: the kernel's cached pages of it
// are dropped first, as the library does before it reads a database.
QByteArray ReadCount(const QString& path) {
    Descriptor fd = OpenFile(path, O_RDONLY);
    if (!fd.valid()) return QByteArray();
    posix_fadvise(fd.get(), 0, 0, POSIX_FADV_DONTNEED);
    char count[64];
    const ssize_t read = pread(fd.get(), count, sizeof count, 0);
    return read > 0 ? QByteArray(count, int(read)) : QByteArray();
}

void ThrowIfStopped() {
    if (StopRequested()) throw CommandError(QStringLiteral("Stopped by %1.").arg(StopSignalName()));
}

}  // namespace

Pairing::Pairing(const QString& dir, int waitSeconds) : m_dir(dir), m_waitSeconds(waitSeconds) {
    QString host = QSysInfo::machineHostName();
    host.replace(QRegularExpression(QStringLiteral("[^A-Za-z0-9.-]")), QStringLiteral("_"));
    m_self = QStringLiteral("%1-%2-%3")
                 .arg(host.isEmpty() ? QStringLiteral("host") : host)
                 .arg(getpid())
                 .arg(QRandomGenerator::system()->generate(), 8, 16, QLatin1Char('0'));
}

Pairing::~Pairing() {
    m_beating = false;
    if (m_heartbeat.joinable()) m_heartbeat.join();
}

void Pairing::Meet() {
    Join();
    FindOther();
    m_leader = m_self < m_other;
    if (!m_locksReach) AgreeThatLocksDoNotReach();
}

void Pairing::Beat() {
    quint64 beat = 0;
    while (m_beating) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kBeatMs));
        const QByteArray count = Count(++beat);
        (void)!pwrite(m_join.get(), count.constData(), size_t(count.size()), 0);
    }
}

QString Pairing::Describe(const QString& id) {
    const QStringList parts = id.split(QLatin1Char('-'));
    return parts.size() >= 3
               ? QStringLiteral("%1 (pid %2)").arg(parts.mid(0, parts.size() - 2).join('-'), parts.at(parts.size() - 2))
               : id;
}

QString Pairing::SharedFile(const QString& name) const { return FileOf(m_leader ? m_self : m_other, name); }

void Pairing::Finish() {
    if (m_leader)
        Await(QStringLiteral("done"));
    else
        Signal(QStringLiteral("done"));
    m_finished = true;
}

void Pairing::Leave() const {
    if (m_finished && !m_leader) return;
    if (m_finished) RemoveFilesOf(m_other);
    RemoveFilesOf(m_self);
}

QString Pairing::FileOf(const QString& id, const QString& step) const {
    return m_dir + QLatin1Char('/') + QLatin1String(kPrefix) + id + QLatin1Char('.') + step;
}

QString Pairing::JoinFile(const QString& id) const { return FileOf(id, QStringLiteral("join")); }

void Pairing::RemoveFilesOf(const QString& id) const {
    if (id.isEmpty()) return;
    const QString pattern = QLatin1String(kPrefix) + id + QStringLiteral(".*");
    for (const QString& name : QDir(m_dir).entryList({pattern}, QDir::Files | QDir::Hidden | QDir::System))
        QFile::remove(m_dir + QLatin1Char('/') + name);
}

// The join file is locked under another name first: a join file without its
// lock would pass for the remains of a dead run.
void Pairing::Join() {
    const QString path = JoinFile(m_self);
    const QString temporary = FileOf(m_self, QStringLiteral("joining"));
    m_join = OpenFile(temporary, O_RDWR | O_CREAT | O_EXCL);
    if (!m_join.valid())
        throw CommandError(QStringLiteral("Cannot create \"%1\": %2.").arg(temporary, SystemError(errno)));
    struct flock lock = WholeFileLock();
    if (fcntl(m_join.get(), F_OFD_SETLK, &lock) != 0)
        throw CommandError(QStringLiteral("Cannot lock \"%1\": %2.").arg(temporary, SystemError(errno)));
    WriteAll(m_join.get(), Count(0), 0, temporary);
    if (rename(Native(temporary).constData(), Native(path).constData()) != 0)
        throw CommandError(QStringLiteral("Cannot rename \"%1\": %2.").arg(temporary, SystemError(errno)));
    m_beating = true;
    m_heartbeat = std::thread([this] { Beat(); });
}

void Pairing::FindOther() {
    QElapsedTimer clock;
    clock.start();
    const QRegularExpression joinName(QStringLiteral("^%1(.+)\\.join$").arg(QLatin1String(kPrefix)));
    // The join files that no lock holds, each with the count first read
    // from it and when: a count that moves is a live run's.
    struct Unlocked {
        QByteArray count;
        qint64 since;
    };
    QMap<QString, Unlocked> unlocked;
    while (true) {
        ThrowIfStopped();
        QStringList live;
        QStringList unheld;
        for (const QString& name : QDir(m_dir).entryList(QDir::Files | QDir::Hidden | QDir::System)) {
            const QRegularExpressionMatch match = joinName.match(name);
            if (!match.hasMatch() || match.captured(1) == m_self) continue;
            if (Held(m_dir + QLatin1Char('/') + name))
                live << match.captured(1);
            else
                unheld << match.captured(1);
        }
        for (const QString& id : unheld) {
            // Where another run's lock shows, locks reach: an unlocked join
            // file is then a dead run's, left without cleaning up.
            if (!live.isEmpty()) {
                RemoveFilesOf(id);
                continue;
            }
            const QByteArray count = ReadCount(JoinFile(id));
            const auto seen = unlocked.constFind(id);
            if (seen == unlocked.constEnd()) {
                unlocked.insert(id, {count, clock.elapsed()});
            } else if (count != seen->count && !count.isEmpty()) {
                m_other = id;
                m_locksReach = false;
                return;
            } else if (clock.elapsed() - seen->since > kDeadAfterMs) {
                RemoveFilesOf(id);
                unlocked.remove(id);
            }
        }
        if (live.size() > 1)
            throw CommandError(QStringLiteral("More than two checks run in \"%1\" (%2); run it on two machines "
                                              "only.")
                                   .arg(m_dir, live.join(QStringLiteral(", "))));
        if (live.size() == 1) {
            m_other = live.first();
            return;
        }
        if (clock.elapsed() > m_waitSeconds * 1000LL)
            throw CommandError(QStringLiteral("No other check-storage run appeared in \"%1\" within %2 s; start "
                                              "one on the other machine on the same folder.")
                                   .arg(m_dir)
                                   .arg(m_waitSeconds));
        Sleep(50);
    }
}

// Both runs report that locks do not reach: this one tells the other, whose
// look at this run's join file finds the same, and waits a while for it to
// say so too.
void Pairing::AgreeThatLocksDoNotReach() {
    Signal(QStringLiteral("unlocked"));
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < kAgreeMs && ReadSignal(FileOf(m_other, QStringLiteral("unlocked"))).isEmpty()) {
        ThrowIfStopped();
        Sleep(20);
    }
}

// Steps are new files, written and synced under a temporary name first.
void Pairing::Signal(const QString& step, const QByteArray& payload) {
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

QByteArray Pairing::ReadSignal(const QString& path) const {
    Descriptor fd = OpenFile(path, O_RDONLY);
    if (!fd.valid()) return QByteArray();
    QByteArray content;
    char buffer[512];
    ssize_t read;
    while ((read = ::read(fd.get(), buffer, sizeof buffer)) > 0) content.append(buffer, read);
    return content.endsWith('\n') ? content.chopped(1) : QByteArray();
}

QByteArray Pairing::OtherCount() const { return ReadCount(JoinFile(m_other)); }

QByteArray Pairing::Await(const QString& step, bool patient) {
    const QString path = FileOf(m_other, step);
    QElapsedTimer clock;
    clock.start();
    qint64 lastLiveCheck = 0;
    qint64 goneSince = -1;
    while (true) {
        const QByteArray content = ReadSignal(path);
        if (!content.isEmpty()) return content;
        ThrowIfStopped();
        if (!patient && clock.elapsed() - lastLiveCheck > 500) {
            lastLiveCheck = clock.elapsed();
            // Its last step may still be on the way: give it a moment.
            if (Held(JoinFile(m_other)))
                goneSince = -1;
            else if (goneSince < 0)
                goneSince = clock.elapsed();
            else if (clock.elapsed() - goneSince > 2000)
                throw CommandError(
                    QStringLiteral("The other check-storage run (%1) ended before step \"%2\".").arg(m_other, step));
        }
        if (clock.elapsed() > m_waitSeconds * 1000LL)
            throw CommandError(QStringLiteral("The other check-storage run (%1) did not reach step \"%2\" within "
                                              "%3 s.")
                                   .arg(m_other, step)
                                   .arg(m_waitSeconds));
        Sleep(kPollMs);
    }
}

}  // namespace kestrix_cli::storage
