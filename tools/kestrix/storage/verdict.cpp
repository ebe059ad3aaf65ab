/*
 * Turns what the probes found into a table of rows, each with a result text and whether it passes,
 * and prints it with a verdict. Judge first looks up the mount, then adds one row for each
 * property, and last the advice for the file system, if some row failed.
 * StorageCheckReport::safe() draws the verdict from the rows alone, both for Judge and for
 * FormatStorageCheck, so the advice and the printed verdict follow the same rule. Rows that only
 * inform are marked as passing when they are built.
 */
#include "storage/verdict.h"

// The library's own decision on a mount, the one source that holds it, built
// into the tool as a piece from outside (tools/kestrix/CMakeLists.txt).
#include <sqlite_ext/shared_storage.h>

#include <QFile>

#include <algorithm>

namespace kestrix_cli {
namespace storage {
namespace {

// What the library waits for a lock by default: a lock given back later than
// this fails the other machine's statements.
constexpr int kReleaseLimitMs = 5000;

// Chosen by the type that Judge has put into the report, not by the raw mount entry. A type
// without a branch of its own, "unknown" included, gets the general advice at the end.
QStringList AdviceFor(const QString& type) {
    if (type == QLatin1String("fuse.glusterfs"))
        return {QStringLiteral("On the volume: gluster volume set VOLUME performance.stat-prefetch off, and "
                               "performance.quick-read off."),
                QStringLiteral("On every client: mount with --direct-io-mode=enable --attribute-timeout=0 "
                               "--entry-timeout=0 --negative-timeout=0 (mount -t glusterfs -o "
                               "direct-io-mode=enable,attribute-timeout=0,entry-timeout=0,negative-timeout=0)."),
                QStringLiteral("Measured on GlusterFS 10.3; see docs/shared-storage.md.")};
    if (type == QLatin1String("fuse.mfs") || type == QLatin1String("fuse.mfsmount"))
        return {QStringLiteral("On every client: mount with mfsxattrcacheto=0 (the client keeps extended attributes, "
                               "where the library leaves its commit record, for 30 s by default), and without "
                               "mfsnoposixlocks; then run this check again."),
                QStringLiteral("See docs/shared-storage.md.")};
    if (type == QLatin1String("fuse.sshfs"))
        return {QStringLiteral("sshfs passes no locks to the server: a share mounted with it cannot hold a shared "
                               "database. Mount the share with a file system whose locks reach its server (NFS with "
                               "locking on, SMB without \"nobrl\", GlusterFS) and run this check again."),
                QStringLiteral("See docs/shared-storage.md.")};
    // The prefix takes in "nfs4" as well as "nfs".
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

}  // namespace

StorageCheckReport Judge(const QString& dir, const QString& self, const QString& other, const ProbeResults& found) {
    StorageCheckReport report;
    report.dir = dir;
    // The mount as the library finds it when it opens a shared database there.
    kestrix::MountEntry mount;
    // Without an entry the type is empty: the report then says "unknown", and AdviceFor falls
    // through to its general advice.
    if (!kestrix::MountOfPath(QFile::encodeName(dir).constData(), &mount)) mount = {};
    // A mount that the library recognizes as MooseFS is reported under one name whatever type its
    // entry gives, so that AdviceFor finds its branch.
    report.fileSystem = mount.type.empty()          ? QStringLiteral("unknown")
                        : kestrix::IsMooseFs(mount) ? QStringLiteral("fuse.mfs")
                                                    : QString::fromStdString(mount.type);
    report.self = self;
    report.other = other;
    // What the mount's entry says, as the library judges it when it opens a
    // shared database there.
    const QString local = QString::fromStdString(kestrix::MountSettingsRefusal(mount));
    report.rows.push_back({QStringLiteral("the mount's settings allow a shared database"),
                           local.isEmpty() ? QStringLiteral("yes") : QStringLiteral("NO: ") + local, local.isEmpty()});
    report.rows.push_back(
        {QStringLiteral("the other run's announce file is locked for this machine"),
         found.announceLocked ? QStringLiteral("yes") : QStringLiteral("NO: locks do not reach across these machines"),
         found.announceLocked});
    // No probe has run in this case. The fields still hold their defaults, such as false and -1,
    // and rows made from them would report failures that nobody measured.
    if (!found.announceLocked) {
        report.advice = AdviceFor(report.fileSystem);
        return report;
    }
    // A negative time means that the probe gave up after kLockWaitMs, so the text names that wait:
    // "NOT within 10 s".
    const auto release = [](int ms) {
        return ms < 0 ? QStringLiteral("NOT within %1 s").arg(kLockWaitMs / 1000)
                      : QStringLiteral("after %1 ms").arg(ms);
    };
    report.rows.push_back({QStringLiteral("a held marker is busy for the other machine"),
                           found.busyWhileHeld ? QStringLiteral("yes") : QStringLiteral("NO"), found.busyWhileHeld});
    report.rows.push_back({QStringLiteral("a second process's hold is busy for it too"),
                           found.busyWhileChildHeld ? QStringLiteral("yes") : QStringLiteral("NO"),
                           found.busyWhileChildHeld});
    // The probe waits up to 10000 ms, longer than the 5000 ms that pass here. A marker freed after
    // 7000 ms therefore fails the row but still shows its time; 4999 ms passes and 5000 ms does
    // not.
    report.rows.push_back({QStringLiteral("the marker is free after unlock"), release(found.releaseMs),
                           found.releaseMs >= 0 && found.releaseMs < kReleaseLimitMs});
    report.rows.push_back({QStringLiteral("the marker is free after SIGKILL of its holder"),
                           release(found.killReleaseMs),
                           found.killReleaseMs >= 0 && found.killReleaseMs < kReleaseLimitMs});
    const int rounds = int(found.rounds.size());
    // Stale rounds of the small and of the large file.
    const auto staleRow = [&](const QString& check, bool RoundResult::*field, bool needed) {
        int stale[2] = {0, 0};
        // Finds the file by the formula that RunRound uses: rounds 0, 1, 4 and 5 belong to the
        // small file, rounds 2, 3, 6 and 7 to the large one. The two formulas must change
        // together, or stale rounds are charged to the wrong file.
        for (int round = 0; round < rounds; ++round) stale[(round / 2) % 2] += !(found.rounds[size_t(round)].*field);
        // Split by file because clients may cache small files whole: stale rounds in the small
        // file alone point to that kind of cache. The sizes named are those at the start, 16 and
        // 256 KiB, before the appended pages.
        const QString result = stale[0] + stale[1] == 0
                                   ? QStringLiteral("fresh in all %1 rounds").arg(rounds)
                                   : QStringLiteral("STALE in %1 of %2 rounds (%3 KiB file: %4, %5 KiB file: %6)")
                                         .arg(stale[0] + stale[1])
                                         .arg(rounds)
                                         .arg(kSmallPages * kPage / 1024)
                                         .arg(stale[0])
                                         .arg(kLargePages * kPage / 1024)
                                         .arg(stale[1]);
        // A check that is not needed shows its stale rounds in the text but still passes, and so
        // has no part in the verdict.
        report.rows.push_back({check, result, !needed || stale[0] + stale[1] == 0});
    };
    staleRow(QStringLiteral("data after the lock, through a kept descriptor"), &RoundResult::keptData, true);
    staleRow(QStringLiteral("data after the lock, through a new open"), &RoundResult::freshData, true);
    staleRow(QStringLiteral("file size after the lock"), &RoundResult::size, true);
    // The library does not rely on modification times; shown for the operator.
    staleRow(QStringLiteral("file modification time after the lock (not needed)"), &RoundResult::time, false);
    int staleRecords = 0;
    int recordError = 0;
    for (const RoundResult& result : found.rounds) {
        staleRecords += !result.record;
        // The last error found is the one shown. An error takes precedence over stale rounds in
        // the text, since a record that cannot be stored or read says nothing about caching.
        if (result.recordError != 0) recordError = result.recordError;
    }
    report.rows.push_back({QStringLiteral("the marker's record (an extended attribute) after the lock"),
                           recordError != 0 ? QStringLiteral("CANNOT be kept: %1").arg(SystemError(recordError))
                           : staleRecords == 0
                               ? QStringLiteral("fresh in all %1 rounds").arg(rounds)
                               : QStringLiteral("STALE in %1 of %2 rounds").arg(staleRecords).arg(rounds),
                           recordError == 0 && staleRecords == 0});
    int unseen = 0;
    int slowest = 0;
    for (const RoundResult& result : found.rounds) {
        if (result.stampMs < 0) ++unseen;
        // An unseen stamp is -1 and cannot raise the maximum; those rounds are counted in unseen,
        // which alone decides the row.
        slowest = std::max(slowest, result.stampMs);
    }
    // The stamp is a hint to other machines that the file changed; late is
    // tolerable, never is not.
    report.rows.push_back(
        {QStringLiteral("the marker's stamp shows on the other machine"),
         unseen > 0
             ? QStringLiteral("NOT within %1 s in %2 of %3 rounds").arg(kStampWaitMs / 1000).arg(unseen).arg(rounds)
             : QStringLiteral("within %1 ms").arg(slowest),
         unseen == 0});
    // A cut-off holder's lock that outlives the library's lock wait fails
    // the other machines' statements as busy until it is free, and fencing
    // fails the holder's own commit once it is back: slow, not damaging. A
    // lock that is never free is.
    if (found.cutOffReleaseMs != -2)
        report.rows.push_back(
            {QStringLiteral("a cut-off holder's lock is free for the other machine"),
             found.cutOffReleaseMs < 0 ? QStringLiteral("NOT within the wait")
             : found.cutOffReleaseMs < kReleaseLimitMs
                 ? QStringLiteral("after about %1 ms").arg(found.cutOffReleaseMs)
                 : QStringLiteral("after about %1 s, longer than the library's %2 s lock wait: statements on other "
                                  "machines fail as busy until then")
                       .arg(found.cutOffReleaseMs / 1000.0, 0, 'f', 1)
                       .arg(kReleaseLimitMs / 1000),
             found.cutOffReleaseMs >= 0});
    // Asked only after the last row is in, the cut-off row included, because safe() goes through
    // the rows as they stand now.
    if (!report.safe()) report.advice = AdviceFor(report.fileSystem);
    return report;
}

}  // namespace storage

bool StorageCheckReport::safe() const {
    for (const Row& row : rows)
        if (!row.ok) return false;
    // A report without rows has checked nothing and must not pass just because no row failed.
    return !rows.isEmpty();
}

QString FormatStorageCheck(const StorageCheckReport& report) {
    // The length of the heading "check", so that the column fits its heading even when the checks'
    // names are shorter.
    int width = 5;
    for (const StorageCheckReport::Row& row : report.rows) width = std::max(width, int(row.check.size()));
    // All four values go in with one call: a "%1" inside the folder's name is then kept as text
    // and not filled by a later value.
    QString text = QStringLiteral("Storage check of %1 (%2): this machine %3, the other %4\n\n")
                       .arg(report.dir, report.fileSystem, report.self, report.other);
    // A negative width pads on the right, which keeps the text at the left edge. The rule below
    // gets as many dashes as the column is wide, so that the bars line up.
    text +=
        QStringLiteral("| %1 | result\n|-%2-|-------\n").arg(QStringLiteral("check"), -width).arg(QString(width, '-'));
    for (const StorageCheckReport::Row& row : report.rows)
        text += QStringLiteral("| %1 | %2\n").arg(row.check, -width).arg(row.result);
    // Worked out again from the rows, so a report whose rows were changed after Judge gets the
    // verdict that fits them.
    if (report.safe()) {
        text += QStringLiteral(
            "\nVerdict: safe: shared databases stay coherent on this storage between these two "
            "machines.\n");
        return text;
    }
    text += QStringLiteral("\nVerdict: not safe: a shared database on this storage can be damaged. To change:\n");
    // Filled by Judge whenever a row failed, with at least the general advice, so for its reports
    // the list after "To change:" is not empty.
    for (const QString& line : report.advice) text += QStringLiteral("  - ") + line + QLatin1Char('\n');
    return text;
}

}  // namespace kestrix_cli
