// A one-line progress bar with counts and rate, drawn on stderr only when it
// is a terminal.
#pragma once

#include <QElapsedTimer>
#include <QString>

namespace kestrix_cli {

class ProgressBar {
public:
    // total 0: unknown (counts and rate without a bar). Draws nothing when
    // enabled is false.
    ProgressBar(const QString& unit, qint64 total, bool enabled);
    ~ProgressBar();
    void Update(qint64 done);
    // Clears the line so that later output starts at the left margin.
    void Finish();

    // True when stderr is a terminal and --quiet was not given.
    static bool Wanted(bool quiet);

private:
    void Draw(qint64 done);

    QString m_unit;
    qint64 m_total;
    bool m_enabled;
    bool m_drawn = false;
    QElapsedTimer m_clock;
    qint64 m_lastDraw = -1;
};

}  // namespace kestrix_cli
