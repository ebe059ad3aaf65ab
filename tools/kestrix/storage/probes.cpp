/*
 * Measures, together with a second run on another machine, whether a lock on one marker file
 * excludes across the share, how soon it comes free again, and whether data written under it can
 * be read afterwards. The leader creates the files in SetUp, and from then on both runs go through
 * the same probes in the same order, each playing the opposite half and waiting for the other's
 * signals. The run that measured sends its findings as words in a signal's payload, so that both
 * end with equal results. The kept descriptors and page counts made by SetUp carry over from round
 * to round, and the cut-off probe relies on the number of the last round.
 */
#include "storage/probes.h"

#include "cli/cli.h"
#include "cli/stop_signal.h"

#include <QElapsedTimer>
#include <QList>

#include <cerrno>
#include <csignal>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace kestrix_cli::storage {
namespace {

// One whole number, so that a time can be sent as text and compared exactly on the other machine:
// 1 s and 5 ns give 1000000005.
long long Nanoseconds(const struct timespec& time) { return time.tv_sec * 1000000000LL + time.tv_nsec; }

// Where the library keeps its commit record: an extended attribute of the
// marker. The check writes one of its own, under its own name.
const char* const kRecordAttribute = "user.kestrix.check";

QByteArray RecordOf(int generation) { return "generation " + QByteArray::number(generation); }

// The record as fd's marker carries it now; empty with *error set when it
// cannot be read.
QByteArray ReadRecord(int fd, int* error) {
    char value[64];
    // A marker that carries no record yet (ENODATA) is no error: the empty result matches no
    // generation, and the round counts as stale rather than as a failure of the system.
    const ssize_t length = fgetxattr(fd, kRecordAttribute, value, sizeof value);
    *error = length < 0 && errno != ENODATA ? errno : 0;
    return length > 0 ? QByteArray(value, int(length)) : QByteArray();
}

// The contents of page `page` of a check file in generation `generation`.
QByteArray PageContent(int generation, int page) {
    QByteArray content =
        QStringLiteral("kestrix check-storage: generation %1, page %2\n").arg(generation).arg(page).toLatin1();
    // Filled up to a full page with a letter that moves on by 5 from one generation to the next:
    // generation 1, page 1 gives 32 % 26 = 6, a 'G'. Old contents thus differ from new ones in the
    // filling as well as in the first line.
    content.append(kPage - content.size(), char('A' + (generation * 31 + page) % 26));
    return content;
}

// Gives fewer bytes than a page at the end of the file and none on an error. Neither equals a full
// page of PageContent, so callers need no check of their own: such a read counts as stale.
QByteArray ReadPage(int fd, int page) {
    QByteArray data(kPage, '\0');
    const ssize_t read = pread(fd, data.data(), kPage, off_t(page) * kPage);
    if (read < 0) return QByteArray();
    data.resize(read);
    return data;
}

// The payload in which the measuring run reports a probe: busy with a release after 35 ms becomes
// "1 35", which ReadFlags takes apart on the leader.
QByteArray Flags(bool busy, int releaseMs) {
    return QByteArray::number(busy ? 1 : 0) + ' ' + QByteArray::number(releaseMs);
}

void ReadFlags(const QByteArray& payload, bool& busy, int& releaseMs) {
    const QList<QByteArray> words = payload.split(' ');
    busy = words.value(0) == "1";
    // A payload without a second word reads as -1, the value for a marker that stayed busy.
    releaseMs = words.value(1, "-1").toInt();
}

}  // namespace

// Takes the marker, waiting for it; -1 when it stayed busy.
int Probes::TakeLock(Descriptor& held) {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < kLockWaitMs) {
        // Each try opens the marker anew, and a refused one leaves nothing open. An error other
        // than a busy lock leaves this loop as TryLock's CommandError.
        held = TryLock(m_marker);
        if (held.valid()) return int(clock.elapsed());
        Sleep(1);
    }
    return -1;
}

// The marker, or an error when it stays busy.
Descriptor Probes::Lock() {
    Descriptor held;
    if (TakeLock(held) < 0) throw CommandError(QStringLiteral("The marker \"%1\" stayed busy.").arg(m_marker));
    return held;
}

// Milliseconds until the marker could be taken (and is let go again); -1
// when it stayed busy.
int Probes::MillisecondsToLock() {
    Descriptor held;
    // The lock goes with the local descriptor on return, so the next step finds the marker free.
    return TakeLock(held);
}

void Probes::SetUp() {
    m_marker = m_pair.SharedFile(QStringLiteral("dbsync"));
    m_files[0] = m_pair.SharedFile(QStringLiteral("small.db"));
    m_files[1] = m_pair.SharedFile(QStringLiteral("large.db"));
    if (m_pair.Leader()) {
        for (int file = 0; file < 2; ++file) {
            // O_EXCL makes the creation fail when something already has this name, so the contents
            // come from this run alone.
            Descriptor fd = OpenFile(m_files[file], O_RDWR | O_CREAT | O_EXCL);
            if (!fd.valid())
                throw CommandError(QStringLiteral("Cannot create \"%1\": %2.").arg(m_files[file], SystemError(errno)));
            for (int page = 0; page < m_pages[file]; ++page)
                WriteAll(fd.get(), PageContent(0, page), off_t(page) * kPage, m_files[file]);
            fsync(fd.get());
        }
        // The returned descriptor is dropped at once, which gives the lock back and leaves the
        // file.
        TryLock(m_marker);  // creates it
        m_pair.Signal(QStringLiteral("ready"));
        // The other run answers only after it has opened and read both files. Without this wait
        // the leader could write round 0 before the reader holds any old pages, and that round
        // would test no cache.
        m_pair.Await(QStringLiteral("ready"));
    } else {
        m_pair.Await(QStringLiteral("ready"));
    }
    for (int file = 0; file < 2; ++file) {
        // Open for writing in both runs, since they take turns as the writer.
        m_kept[file] = OpenFile(m_files[file], O_RDWR);
        if (!m_kept[file].valid())
            throw CommandError(QStringLiteral("Cannot open \"%1\": %2.").arg(m_files[file], SystemError(errno)));
    }
    Warm();
    if (!m_pair.Leader()) m_pair.Signal(QStringLiteral("ready"));
}

// Reads both files whole through the kept descriptors, as a connection that
// has worked on a database holds its pages: the next round's reads then meet
// whatever the client keeps.
void Probes::Warm() {
    for (int file = 0; file < 2; ++file)
        for (int page = 0; page < m_pages[file]; ++page) ReadPage(m_kept[file].get(), page);
    // The value does not matter here: the read gives the client a chance to cache the attribute,
    // as the page reads do for the data.
    char value[64];
    (void)!getxattr(Native(m_marker).constData(), kRecordAttribute, value, sizeof value);
}

void Probes::CheckExclusion() {
    if (m_pair.Leader()) {
        Descriptor held = Lock();
        m_pair.Signal(QStringLiteral("held"));
        m_pair.Await(QStringLiteral("tried"));
        // Unlocked before the signal, so the other run's clock, which starts when it sees
        // "released", does not count time in which the marker is still held on purpose.
        held.Reset();
        m_pair.Signal(QStringLiteral("released"));
        ReadFlags(m_pair.Await(QStringLiteral("exclusion")), m_found.busyWhileHeld, m_found.releaseMs);
        return;
    }
    m_pair.Await(QStringLiteral("held"));
    // Should the try succeed, its lock ends with this statement, before the leader is told.
    m_found.busyWhileHeld = !TryLock(m_marker).valid();
    m_pair.Signal(QStringLiteral("tried"));
    m_pair.Await(QStringLiteral("released"));
    m_found.releaseMs = MillisecondsToLock();
    m_pair.Signal(QStringLiteral("exclusion"), Flags(m_found.busyWhileHeld, m_found.releaseMs));
}

void Probes::CheckReleaseAfterKill() {
    if (!m_pair.Leader()) {
        // When the child could not take the marker, a free marker proves nothing, and the probe
        // counts as not busy.
        const bool childHeld = m_pair.Await(QStringLiteral("child-holds")) == "1";
        m_found.busyWhileChildHeld = childHeld && !TryLock(m_marker).valid();
        m_pair.Signal(QStringLiteral("child-tried"));
        m_pair.Await(QStringLiteral("killed"));
        m_found.killReleaseMs = MillisecondsToLock();
        m_pair.Signal(QStringLiteral("kill"), Flags(m_found.busyWhileChildHeld, m_found.killReleaseMs));
        return;
    }
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0)
        throw CommandError(QStringLiteral("Cannot make a pipe: %1.").arg(SystemError(errno)));
    // Encoded before the fork, because the child must not allocate memory: another thread may have
    // held the allocator's lock at that moment.
    const QByteArray marker = Native(m_marker);
    const pid_t child = fork();
    if (child < 0) throw CommandError(QStringLiteral("Cannot start a process: %1.").arg(SystemError(errno)));
    if (child == 0) {
        // Only system calls here: the child of a threaded process. It must
        // not outlive this run, holding the marker.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The death signal comes only for a parent that ends after the call above. A child already
        // handed over to process 1 would wait for it in vain, so it leaves.
        if (getppid() == 1) _exit(1);
        close(pipeFds[0]);
        // An open of the child's own: the lock belongs to this open and ends when the kill closes
        // it, whatever the parent has open.
        const int fd = open(marker.constData(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        struct flock lock = WholeFileLock();
        const char held = fd >= 0 && fcntl(fd, F_OFD_SETLK, &lock) == 0 ? '1' : '0';
        if (write(pipeFds[1], &held, 1) != 1) _exit(1);
        while (true) pause();
    }
    // With the parent's copy of the writing end closed, a child that dies early shows as end of
    // file: the poll returns, the read gives 0 bytes, and held becomes '0' without the full wait.
    close(pipeFds[1]);
    char held = '0';
    struct pollfd ready {
        pipeFds[0], POLLIN, 0
    };
    if (poll(&ready, 1, kLockWaitMs) == 1 && read(pipeFds[0], &held, 1) != 1) held = '0';
    close(pipeFds[0]);
    m_pair.Signal(QStringLiteral("child-holds"), QByteArray(1, held));
    // The child would otherwise go on holding the marker while this run unwinds.
    try {
        m_pair.Await(QStringLiteral("child-tried"));
    } catch (...) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        throw;
    }
    kill(child, SIGKILL);
    // Once this returns the child has ended, so the other run starts its clock on a holder that is
    // gone.
    waitpid(child, nullptr, 0);
    m_pair.Signal(QStringLiteral("killed"));
    ReadFlags(m_pair.Await(QStringLiteral("kill")), m_found.busyWhileChildHeld, m_found.killReleaseMs);
}

void Probes::RunRound(int round) {
    // Four rounds make a cycle: the leader writes the small file, the other run writes it, then
    // the same for the large one. Round 5 is written by the other run to the small file, as
    // generation 6. It appends, because 5 % 3 is 2, and rewrites page 36 % 4 = 0. The new page is
    // number 4, and the file grows to 5 * 4096 = 20480 bytes.
    const bool writing = (round % 2 == 0) == m_pair.Leader();
    const int file = (round / 2) % 2;
    const int generation = round + 1;
    const int pagesBefore = m_pages[file];
    const bool append = round % 3 == 2;
    const int page = (round * 7 + 1) % pagesBefore;
    // Done by writer and reader alike: each run keeps its own count, and the reader derives the
    // expected size from it.
    if (append) ++m_pages[file];
    const QString step = QStringLiteral("round-%1").arg(round);
    m_roundsRun = round + 1;
    const QString answer = QStringLiteral("read-%1").arg(round);
    if (writing) {
        // The other run wrote the last round and now reads. It must have filled its cache with the
        // old state first, or there would be nothing stale to find.
        if (round > 0) m_pair.Await(QStringLiteral("warm-%1").arg(round - 1));
        Descriptor held = Lock();
        // Sets only the modification time, to now; the access time stays. The reader later looks
        // for exactly this stamp.
        const struct timespec now[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
        futimens(held.get(), now);
        const QByteArray record = RecordOf(generation);
        // A failure does not end the check: its errno travels to the reader and comes back in the
        // round's result.
        const int recordError =
            fsetxattr(held.get(), kRecordAttribute, record.constData(), size_t(record.size()), 0) == 0 ? 0 : errno;
        struct stat markerStat {};
        fstat(held.get(), &markerStat);
        const int fd = m_kept[file].get();
        WriteAll(fd, PageContent(generation, page), off_t(page) * kPage, m_files[file]);
        if (append) WriteAll(fd, PageContent(generation, pagesBefore), off_t(pagesBefore) * kPage, m_files[file]);
        // Synced while the marker is still held: after the unlock the reader may look at once, and
        // what had not left this machine would look like a stale read.
        if (fsync(fd) != 0)
            throw CommandError(QStringLiteral("Cannot sync \"%1\": %2.").arg(m_files[file], SystemError(errno)));
        struct stat fileStat {};
        fstat(fd, &fileStat);
        held.Reset();
        m_pair.Signal(step, QByteArray::number(Nanoseconds(markerStat.st_mtim)) + ' ' +
                                QByteArray::number(Nanoseconds(fileStat.st_mtim)) + ' ' +
                                QByteArray::number(recordError));
        // The reader's words in the order it sends them; a missing stamp time reads as -1, not
        // seen.
        const QList<QByteArray> found = m_pair.Await(answer).split(' ');
        RoundResult result;
        result.keptData = found.value(0) == "1";
        result.freshData = found.value(1) == "1";
        result.size = found.value(2) == "1";
        result.time = found.value(3) == "1";
        result.stampMs = found.value(4, "-1").toInt();
        result.record = found.value(5) == "1";
        result.recordError = found.value(6).toInt();
        m_found.rounds.push_back(result);
        // The next round's reader: under the marker, so that the warming
        // reads see no half-written round.
        held = Lock();
        Warm();
        held.Reset();
        m_pair.Signal(QStringLiteral("warm-%1").arg(round));
        return;
    }
    const QList<QByteArray> written = m_pair.Await(step).split(' ');
    const long long stamp = written.value(0).toLongLong();
    const long long modified = written.value(1).toLongLong();
    const int writerRecordError = written.value(2).toInt();
    Descriptor held = Lock();
    RoundResult result;
    int readRecordError = 0;
    // Matches only when the writer could store the record too: what is on the marker after a
    // failed write proves nothing about this round.
    result.record = ReadRecord(held.get(), &readRecordError) == RecordOf(generation) && writerRecordError == 0;
    result.recordError = writerRecordError != 0 ? writerRecordError : readRecordError;
    const int fd = m_kept[file].get();
    // Read before the file is opened anew: on clients that check their cache at open, as NFS does,
    // a new open could refresh it and hide what a long-open descriptor gets.
    result.keptData = ReadPage(fd, page) == PageContent(generation, page) &&
                      (!append || ReadPage(fd, pagesBefore) == PageContent(generation, pagesBefore));
    {
        Descriptor fresh = OpenFile(m_files[file], O_RDONLY);
        result.freshData = fresh.valid() && ReadPage(fresh.get(), page) == PageContent(generation, page);
    }
    struct stat fileStat {};
    fstat(fd, &fileStat);
    // For an append the count already includes the new page, so a size cached from before the
    // round does not match.
    result.size = fileStat.st_size == off_t(m_pages[file]) * kPage;
    result.time = Nanoseconds(fileStat.st_mtim) == modified;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() <= kStampWaitMs) {
        struct stat markerStat {};
        // Asked by path, as a machine would that only watches the marker. A stamp seen at the
        // first look gives 0 ms or little more.
        if (stat(Native(m_marker).constData(), &markerStat) == 0 && Nanoseconds(markerStat.st_mtim) == stamp) {
            result.stampMs = int(clock.elapsed());
            break;
        }
        Sleep(10);
    }
    // Given back before the answer goes out, since the writer takes the marker again as soon as it
    // has it.
    held.Reset();
    m_found.rounds.push_back(result);
    m_pair.Signal(answer, QByteArray::number(result.keptData) + ' ' + QByteArray::number(result.freshData) + ' ' +
                              QByteArray::number(result.size) + ' ' + QByteArray::number(result.time) + ' ' +
                              QByteArray::number(result.stampMs) + ' ' + QByteArray::number(result.record) + ' ' +
                              QByteArray::number(result.recordError));
}

void Probes::CheckCutOffHolder(int waitSeconds) {
    if (m_pair.Leader()) {
        // The last round's writer takes the marker once more to warm its
        // reads for a next round: the hold waits until it is done.
        const int last = m_roundsRun - 1;
        // After 20 rounds the last is 19, an odd one, written by the other run, so its warming is
        // awaited. After an even last round the leader did the warming itself, and there is
        // nothing to wait for.
        if (last >= 0 && last % 2 == 1) m_pair.Await(QStringLiteral("warm-%1").arg(last));
        Descriptor held = Lock();
        m_pair.Signal(QStringLiteral("cut-hold"));
        WriteError(
            QStringLiteral("This machine holds the marker now: cut it off from the share (unplug it, or stop "
                           "its network), and bring it back once the other run has printed its result."));
        // Cut off, this run can neither see the other nor be seen: it waits
        // without taking that for the other run's end.
        const QByteArray measured = m_pair.Await(QStringLiteral("cut-measured"), true);
        held.Reset();
        m_found.cutOffReleaseMs = measured.toInt();
        return;
    }
    m_pair.Await(QStringLiteral("cut-hold"));
    // The holder's count moves until the cut; the lock is measured from the
    // last time it moved.
    QElapsedTimer clock;
    clock.start();
    QByteArray count = m_pair.OtherCount();
    qint64 lastBeat = 0;
    int released = -1;
    // The limit counts from the start of the measurement, not from the last beat, so the time
    // until the operator makes the cut uses up part of it.
    while (clock.elapsed() < waitSeconds * 1000LL) {
        if (StopRequested()) throw CommandError(QStringLiteral("Stopped by %1.").arg(StopSignalName()));
        Descriptor taken = TryLock(m_marker);
        if (taken.valid()) {
            // With the last beat seen at 20000 ms and the lock gained at 65000 ms, the lock
            // outlived the cut by about 45000 ms.
            released = int(clock.elapsed() - lastBeat);
            break;
        }
        const QByteArray now = m_pair.OtherCount();
        // An empty count means the file could not be read just now; taking it for a change would
        // move the last beat forward and shorten the result.
        if (!now.isEmpty() && now != count) {
            count = now;
            lastBeat = clock.elapsed();
        }
        Sleep(10);
    }
    m_found.cutOffReleaseMs = released;
    m_pair.Signal(QStringLiteral("cut-measured"), QByteArray::number(released));
}

}  // namespace kestrix_cli::storage
