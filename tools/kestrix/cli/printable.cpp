#include "cli/printable.h"

namespace kestrix_cli {
namespace {

// Characters that reorder or break what the terminal shows, as a control
// character would: the bidirectional marks, embeddings, overrides and
// isolates, and the line and paragraph separators.
bool Steers(QChar c) {
    const char16_t u = c.unicode();
    return c.category() == QChar::Other_Control || u == 0x061c || u == 0x200e || u == 0x200f ||
           (u >= 0x202a && u <= 0x202e) || (u >= 0x2066 && u <= 0x2069) || u == 0x2028 || u == 0x2029;
}

QString Escaped(const QString& text, bool keepLineBreaks) {
    QString shown;
    shown.reserve(text.size());
    for (const QChar c : text) {
        if (!Steers(c) || (keepLineBreaks && c == QLatin1Char('\n')))
            shown += c;
        else
            shown += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
    }
    return shown;
}

}  // namespace

QString Printable(const QString& text) { return Escaped(text, false); }

QString PrintableLines(const QString& text) { return Escaped(text, true); }

}  // namespace kestrix_cli
