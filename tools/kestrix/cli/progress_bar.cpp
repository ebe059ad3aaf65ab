/*
 * Shows on stderr how far a task has come, redrawing one line in place or, on a dumb terminal,
 * adding whole lines. Update drops calls that come too soon and hands the rest to Draw, which has
 * Line lay out the text for the terminal's current width. One clock, started in the constructor,
 * serves both the rate and the throttle. Finish erases a line still on screen, and the destructor
 * calls it.
 */
#include "cli/progress_bar.h"

#include "cli/help_text.h"

#include <QStringList>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace kestrix_cli {
namespace {

constexpr qint64 kRedrawMilliseconds = 100;
constexpr qint64 kPlainLineMilliseconds = 2000;  // a plain line scrolls; fewer of them
constexpr int kWidestBar = 30;
constexpr int kNarrowestBar = 8;

// An unset TERM does not count as dumb.
bool IsDumbTerminal() {
    const char* term = std::getenv("TERM");
    return term && std::strcmp(term, "dumb") == 0;
}

// 65 seconds give "1:05", 3725 give "1:02:05"; the leading field is not padded.
QString Duration(qint64 seconds) {
    if (seconds >= 3600)
        return QStringLiteral("%1:%2:%3")
            .arg(seconds / 3600)
            .arg(seconds / 60 % 60, 2, 10, QLatin1Char('0'))
            .arg(seconds % 60, 2, 10, QLatin1Char('0'));
    return QStringLiteral("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

void Write(const QString& text) {
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stderr);
    std::fflush(stderr);
}

}  // namespace

ProgressBar::ProgressBar(const QString& unit, qint64 total, bool enabled)
    : m_unit(unit), m_total(total), m_enabled(enabled), m_plain(IsDumbTerminal()) {
    m_clock.start();
}

ProgressBar::~ProgressBar() { Finish(); }

bool ProgressBar::Wanted(bool quiet) { return !quiet && isatty(STDERR_FILENO); }

QString ProgressBar::Line(const QString& unit, qint64 done, qint64 total, qint64 elapsedMilliseconds, int columns) {
    const double seconds = elapsedMilliseconds / 1000.0;
    const double rate = seconds > 0 ? done / seconds : 0.0;
    // Most important first; what does not fit is left off from the end.
    QStringList parts{total > 0 ? QStringLiteral("%1/%2 %3").arg(done).arg(total).arg(unit)
                                : QStringLiteral("%1 %2").arg(done).arg(unit),
                      QStringLiteral("%1/s").arg(rate > 0 ? QString::number(rate, 'f', 1) : QStringLiteral("-"))};
    // The 0.5 rounds to the nearest second: 50 of 200 after 10 s is 5.0/s, so 150 left give "ETA
    // 0:30".
    if (total > 0)
        parts << QStringLiteral("ETA %1").arg(rate > 0 && done <= total
                                                  ? Duration(static_cast<qint64>((total - done) / rate + 0.5))
                                                  : QStringLiteral("-"));
    const int room = std::max(columns - 1, 1);
    QString text = parts.join(QStringLiteral("  "));
    // The counts are never dropped; if they alone are too wide, the last line cuts them.
    while (text.size() > room && parts.size() > 1) {
        parts.removeLast();
        text = parts.join(QStringLiteral("  "));
    }
    // The 3 are the two brackets and the space after them.
    const int barWidth = std::min(kWidestBar, room - static_cast<int>(text.size()) - 3);
    if (total > 0 && barWidth >= kNarrowestBar) {
        // Capping done at total keeps the second fill count from going negative; 50 of 200 at
        // width 30 fills 7.
        const int filled = static_cast<int>(std::min(done, total) * barWidth / total);
        text = QStringLiteral("[%1%2] ")
                   .arg(QString(filled, QLatin1Char('#')), QString(barWidth - filled, QLatin1Char('.'))) +
               text;
    }
    return text.left(room);
}

void ProgressBar::Update(qint64 done) {
    if (!m_enabled) return;
    const qint64 now = m_clock.elapsed();
    const qint64 interval = m_plain ? kPlainLineMilliseconds : kRedrawMilliseconds;
    // The first call and the one that reaches the total are drawn whatever the interval, so the
    // final count is not lost.
    if (m_lastDraw >= 0 && now - m_lastDraw < interval && done != m_total) return;
    m_lastDraw = now;
    Draw(done);
}

void ProgressBar::Draw(qint64 done) {
    const QString line = Line(m_unit, done, m_total, m_clock.elapsed(), TerminalColumns(STDERR_FILENO));
    if (m_plain) {
        Write(line + QLatin1Char('\n'));
        return;
    }
    // The escape erases what a longer previous line left to the right.
    Write(QLatin1Char('\r') + line + QStringLiteral("\033[K"));
    m_drawn = true;
}

void ProgressBar::Finish() {
    // Plain mode never sets m_drawn, so nothing is erased there, and a second call does nothing.
    if (!m_drawn) return;
    Write(QStringLiteral("\r\033[K"));
    m_drawn = false;
}

}  // namespace kestrix_cli
