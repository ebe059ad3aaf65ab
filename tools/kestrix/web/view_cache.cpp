/*
 * Decides for each request whether to serve a stored reading, start a new one or wait for one
 * under way. Look marks the entry as being read; the caller must then end that reading with Read
 * or Failed, or later requests go on being told to wait or take old figures. All entries draw on
 * one budget, refilled by time and charged by Read.
 */
#include "web/view_cache.h"

#include <algorithm>

namespace kestrix_cli {

ViewCache::Decision ViewCache::Look(const QString& key, const ChangeStamp& now, qint64 clock, qint64 maxAge) {
    auto found = m_readings.find(key);
    if (found == m_readings.end()) {
        MakeRoom();
        found = m_readings.insert(key, Reading{});
    }
    Reading& reading = *found;
    const bool costly = reading.readMilliseconds >= kCostlyMilliseconds;
    const bool haveGood = !reading.body.isEmpty();
    if (reading.reading) return haveGood && costly ? Decision::Serve : Decision::Wait;
    const qint64 age = clock - reading.finishedAt;
    // A file that went or was put in place of the old one is read at once.
    const bool sameFile = now.present && reading.stamp.present && now.inode == reading.stamp.inode;
    // Age counts only when maxAge is not 0; at an age equal to maxAge the reading is no longer
    // fresh.
    const bool unchanged = sameFile && now.value == reading.stamp.value && (maxAge == 0 || age < maxAge);
    Refill(clock);
    const bool quiet = sameFile && m_budget <= 0;
    if (haveGood && (unchanged || quiet)) return Decision::Serve;
    reading.reading = true;
    return Decision::Read;
}

const ViewCache::Reading* ViewCache::Find(const QString& key) const {
    const auto found = m_readings.constFind(key);
    return found == m_readings.constEnd() ? nullptr : &*found;
}

void ViewCache::Read(const QString& key, const QByteArray& body, const ChangeStamp& stamp, const QString& readAt,
                     qint64 clock, qint64 milliseconds) {
    m_readings[key] = Reading{body, stamp, readAt, clock, milliseconds, false};
    Refill(clock);
    // The budget may go negative: 600 ms charged to a full 250 leaves -350, which takes 7000 ms at
    // a twentieth to reach 0.
    m_budget -= static_cast<double>(milliseconds);
}

void ViewCache::Refill(qint64 clock) {
    if (clock > m_budgetAt)
        m_budget = std::min<double>(kBurstMilliseconds, m_budget + static_cast<double>(clock - m_budgetAt) / kShare);
    // Never moves back, so an earlier clock value cannot have the same time credited twice.
    m_budgetAt = std::max(m_budgetAt, clock);
}

void ViewCache::Failed(const QString& key, bool keepLastReading) {
    const auto found = m_readings.find(key);
    if (found == m_readings.end()) return;
    // Keeping the entry only clears the mark; body, stamp and finish time stay those of the last
    // reading.
    if (keepLastReading)
        found->reading = false;
    else
        m_readings.erase(found);
}

void ViewCache::MakeRoom() {
    while (m_readings.size() >= kMostEntries) {
        auto oldest = m_readings.end();
        for (auto it = m_readings.begin(); it != m_readings.end(); ++it)
            if (!it->reading && (oldest == m_readings.end() || it->finishedAt < oldest->finishedAt)) oldest = it;
        // Every one under way: at most as many as the server's connections, so room comes soon.
        if (oldest == m_readings.end()) return;
        m_readings.erase(oldest);
    }
}

}  // namespace kestrix_cli
