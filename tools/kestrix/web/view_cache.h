// The views of "kestrix serve" as last read, one per view and parameters,
// with the database's change stamp they were read at. A view is read again
// only when the database has changed since (or, for one that counts from
// the clock, when it has aged), and every request that comes while it is
// being read shares that one reading. The readings of every view share one
// budget of read-lock time, which grows by a twentieth (kShare) of the time
// that passes, up to kBurstMilliseconds: a view that has figures to serve is
// read again only while the budget is left, so that however many clients
// ask, readers hold the database's read lock for at most about a twentieth
// of the time and a service beside them keeps its pace; meanwhile the
// figures of the last reading are served, with the time they were read. A
// change after a quiet spell is read at once. The caller (the server's
// thread) alone uses the cache.
#pragma once

#include "service/database_watch.h"

#include <QByteArray>
#include <QHash>
#include <QString>

namespace kestrix_cli {

class ViewCache {
public:
    // A reading that takes this long or more is costly: while the next one
    // is under way, the last one's figures are served instead of waiting.
    static constexpr qint64 kCostlyMilliseconds = 250;
    static constexpr qint64 kShare = 20;
    static constexpr qint64 kBurstMilliseconds = 250;
    static constexpr int kMostEntries = 64;

    struct Reading {
        QByteArray body;  // empty: nothing good read yet
        ChangeStamp stamp;
        QString readAt;               // ISO 8601 UTC time of the reading
        qint64 finishedAt = 0;        // steady clock, milliseconds
        qint64 readMilliseconds = 0;  // how long it took
        bool reading = false;         // a reading is under way
    };

    enum class Decision {
        Serve,  // Find(key) holds what to answer
        Read,   // start a reading (the cache marks it as under way)
        Wait    // a reading is under way: its result is the answer
    };

    // now: the database's stamp as just seen; clock: the steady clock in
    // milliseconds; maxAge: how long a reading may be served while the
    // database does not change (0: as long as it does not).
    Decision Look(const QString& key, const ChangeStamp& now, qint64 clock, qint64 maxAge);
    const Reading* Find(const QString& key) const;

    // The reading that Look started, done.
    void Read(const QString& key, const QByteArray& body, const ChangeStamp& stamp, const QString& readAt,
              qint64 clock, qint64 milliseconds);
    // It failed: keep the last good reading (a locked database), or forget
    // it (a database gone or replaced, whose old figures are no longer true).
    void Failed(const QString& key, bool keepLastReading);

private:
    void MakeRoom();

    // The budget as of m_budgetAt (steady clock), in milliseconds of
    // reading; below zero after a reading longer than what was left.
    void Refill(qint64 clock);

    QHash<QString, Reading> m_readings;
    double m_budget = kBurstMilliseconds;
    qint64 m_budgetAt = 0;
};

}  // namespace kestrix_cli
