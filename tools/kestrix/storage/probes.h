// What the storage check measures, taking a marker file in turn as the
// library's file layer does: that a held marker is busy for the other
// machine, also when a second process holds it; that it is free again soon
// after unlock and after its holder was killed; and, in write-then-read
// rounds, that what one machine wrote and synced under the marker is what
// the other reads after it took the marker, the record on the marker
// included. Every probe runs on both machines at once, each run doing its
// half.
#pragma once

#include "storage/pairing.h"
#include "storage/share_files.h"

#include <QByteArray>
#include <QString>

#include <vector>

namespace kestrix_cli::storage {

constexpr int kPage = 4096;
// The small file stays below the 64 KiB up to which some network clients
// cache whole files; the large one is above it.
constexpr int kSmallPages = 4;
constexpr int kLargePages = 64;
constexpr int kLockWaitMs = 10000;
constexpr int kStampWaitMs = 3000;

// What one write-then-read round found on the reading machine.
struct RoundResult {
    bool keptData = false;
    bool freshData = false;
    bool size = false;
    bool time = false;
    int stampMs = -1;  // -1: not seen within kStampWaitMs
    // The record the writer left on the marker, as the library leaves its
    // commit record there (an extended attribute): read fresh, or the system
    // error that kept either machine from writing or reading it.
    bool record = false;
    int recordError = 0;
};

// What the probes found, the same on both machines.
struct ProbeResults {
    // Whether the other run's announce file shows its lock here; when it
    // does not, nothing else was probed.
    bool announceLocked = true;
    bool busyWhileHeld = false;
    bool busyWhileChildHeld = false;
    int releaseMs = -1;  // -1: the marker stayed busy for kLockWaitMs
    int killReleaseMs = -1;
    std::vector<RoundResult> rounds;
    // The longer mode: how long after a holder was cut off from the share
    // (its count stopped) the other machine got the marker; -1 when it did
    // not within the wait, -2 when not measured.
    int cutOffReleaseMs = -2;
};

class Probes {
public:
    // The pair has met; it outlives the probes.
    explicit Probes(Pairing& pair) : m_pair(pair) {}

    // The leader makes the marker and the two files; both runs keep the
    // files open for the whole run, as a connection keeps its database.
    void SetUp();
    void CheckExclusion();
    // A process of the leader's machine takes the marker and is killed; the
    // other machine must get it soon after.
    void CheckReleaseAfterKill();
    // One machine writes a page (and every third round appends one) under
    // the marker, stamps it and syncs; the other takes the marker and reads.
    void RunRound(int round);
    // The longer mode: the leader holds the marker while the operator cuts
    // its machine off from the share; the other machine measures how long
    // the lock outlives the cut, up to waitSeconds.
    void CheckCutOffHolder(int waitSeconds);

    const ProbeResults& Results() const { return m_found; }

private:
    int TakeLock(Descriptor& held);
    Descriptor Lock();
    int MillisecondsToLock();
    void Warm();

    Pairing& m_pair;
    QString m_marker;
    QString m_files[2];
    int m_pages[2] = {kSmallPages, kLargePages};
    Descriptor m_kept[2];
    ProbeResults m_found;
    int m_roundsRun = 0;
};

}  // namespace kestrix_cli::storage
