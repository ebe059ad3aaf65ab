/*
 * Keeps one line on stderr up to date with count and rate. Update limits how often Draw runs, and
 * Draw notes that a line is showing. Finish, which the destructor also calls, clears that line
 * once.
 */
#include "progress_bar.h"

#include <cstdio>
#include <unistd.h>

namespace kestrix_cli {
namespace {

constexpr int kBarWidth = 30;
constexpr qint64 kRedrawMilliseconds = 100;

}  // namespace

ProgressBar::ProgressBar(const QString& unit, qint64 total, bool enabled)
    : m_unit(unit), m_total(total), m_enabled(enabled) {
    m_clock.start();
}

ProgressBar::~ProgressBar() { Finish(); }

bool ProgressBar::Wanted(bool quiet) { return !quiet && isatty(STDERR_FILENO); }

void ProgressBar::Update(qint64 done) {
    if (!m_enabled) return;
    const qint64 now = m_clock.elapsed();
    // The first call and the one that reaches the total are drawn whatever the time.
    if (m_lastDraw >= 0 && now - m_lastDraw < kRedrawMilliseconds && done != m_total) return;
    m_lastDraw = now;
    Draw(done);
}

void ProgressBar::Draw(qint64 done) {
    const double seconds = m_clock.elapsed() / 1000.0;
    const QString rate = seconds > 0 ? QString::number(done / seconds, 'f', 1) : QStringLiteral("-");
    QString line;
    if (m_total > 0) {
        // Caps the bar but not the printed count, since more than kBarWidth filled places would
        // leave a negative number of dots. 50 of 200 fills 50 * 30 / 200 = 7 places.
        const qint64 shown = qMin(done, m_total);
        const int filled = static_cast<int>(shown * kBarWidth / m_total);
        line = QStringLiteral("[%1%2] %3/%4 %5  %6/s")
                   .arg(QString(filled, QLatin1Char('#')), QString(kBarWidth - filled, QLatin1Char('.')))
                   .arg(done)
                   .arg(m_total)
                   .arg(m_unit, rate);
    } else {
        line = QStringLiteral("%1 %2  %3/s").arg(done).arg(m_unit, rate);
    }
    // The closing escape erases what a longer earlier line left behind.
    const QByteArray bytes = ("\r" + line + "\033[K").toUtf8();
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stderr);
    std::fflush(stderr);
    m_drawn = true;
}

void ProgressBar::Finish() {
    if (!m_drawn) return;
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    m_drawn = false;
}

}  // namespace kestrix_cli
