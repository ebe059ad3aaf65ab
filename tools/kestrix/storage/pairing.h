// How the two runs of the storage check meet and keep in step through files
// in one folder of the share. Each run announces itself with a join file
// that it keeps locked while it lives, so that a live run can be told from
// the files of a dead one, and whose count it raises ten times a second, so
// that a live run whose lock does not show on this machine is told from a
// dead one too (whose count stood still for 30 s): there locks do not reach
// across the machines. Each step is
// a new file that the other run waits for. A name that was never there
// before is in no client's cache.
#pragma once

#include "storage/share_files.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <thread>

namespace kestrix_cli::storage {

class Pairing {
public:
    // dir: the folder, absolute; waitSeconds: for the other run to appear
    // and for each of its steps.
    Pairing(const QString& dir, int waitSeconds);
    ~Pairing();
    Pairing(const Pairing&) = delete;
    Pairing& operator=(const Pairing&) = delete;

    // Announces this run and waits for the other one; removes what runs that
    // ended without cleaning up left. Throws CommandError when no other run
    // appears within the wait, or when more than one does. A live other run
    // whose announce file is not locked for this machine ends the meeting
    // too, with LocksReach() false: the two runs then only tell each other
    // so, and nothing else can be checked.
    void Meet();
    bool LocksReach() const { return m_locksReach; }

    const QString& Dir() const { return m_dir; }
    bool Leader() const { return m_leader; }
    // "host-pid-random" of each run.
    const QString& Self() const { return m_self; }
    const QString& Other() const { return m_other; }
    // "host (pid n)" of such an id.
    static QString Describe(const QString& id);

    // A file that both runs use. It carries the leader's name: a name that
    // was never there before, under which nobody could have put anything.
    QString SharedFile(const QString& name) const;

    // Tells the other run that this one reached step, with payload.
    void Signal(const QString& step, const QByteArray& payload = QByteArrayLiteral("ok"));
    // Waits for the other run's step and returns its payload; throws
    // CommandError when the other run ended, did not get there within the
    // wait, or a stop was requested. A patient wait does not take a join
    // file that shows no lock for an ended run: this machine may be cut off
    // from the share for a while.
    QByteArray Await(const QString& step, bool patient = false);

    // The other run's count as its join file shows it now; empty when it
    // cannot be read.
    QByteArray OtherCount() const;

    // The last step: the leader waits until the other run is done with the
    // shared files.
    void Finish();
    // The leader removes every file once the other run has said it is done;
    // a run that failed removes its own. What a dead run left, the next run
    // removes (Meet).
    void Leave() const;

private:
    QString FileOf(const QString& id, const QString& step) const;
    QString JoinFile(const QString& id) const;
    void RemoveFilesOf(const QString& id) const;
    void Join();
    void FindOther();
    void AgreeThatLocksDoNotReach();
    QByteArray ReadSignal(const QString& path) const;
    void Beat();

    QString m_dir;
    int m_waitSeconds;
    QString m_self;
    QString m_other;
    bool m_leader = false;
    bool m_finished = false;
    bool m_locksReach = true;
    Descriptor m_join;
    std::atomic<bool> m_beating{false};
    std::thread m_heartbeat;  // raises the count in m_join while the run lives
};

}  // namespace kestrix_cli::storage
