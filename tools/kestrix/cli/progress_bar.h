// A one-line progress bar with counts, rate and the time left, drawn on
// stderr only when it is a terminal. It fits the terminal's width (a line
// that wrapped would leave a trail of copies), and on a terminal without
// cursor control (TERM=dumb) it writes a plain line now and then instead.
#pragma once

#include <QElapsedTimer>
#include <QString>

namespace kestrix_cli {

class ProgressBar {
public:
    // total 0: unknown (counts and rate without bar and time left). Draws
    // nothing when enabled is false.
    ProgressBar(const QString& unit, qint64 total, bool enabled);
    ~ProgressBar();
    void Update(qint64 done);
    // Clears the line so that later output starts at the left margin.
    void Finish();

    // True when stderr is a terminal and --quiet was not given.
    static bool Wanted(bool quiet);

    // The line for done of total after elapsed milliseconds, at most
    // columns - 1 characters wide (the last column would wrap the line).
    static QString Line(const QString& unit, qint64 done, qint64 total, qint64 elapsedMilliseconds, int columns);

private:
    void Draw(qint64 done);

    QString m_unit;
    qint64 m_total;
    bool m_enabled;
    bool m_plain;  // TERM=dumb: whole lines, no carriage return, no escapes
    bool m_drawn = false;
    QElapsedTimer m_clock;
    qint64 m_lastDraw = -1;
};

}  // namespace kestrix_cli
