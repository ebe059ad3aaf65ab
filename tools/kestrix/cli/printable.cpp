#include "cli/printable.h"

namespace kestrix_cli {
namespace {

QString Escaped(const QString& text, bool keepLineBreaks) {
    QString shown;
    shown.reserve(text.size());
    for (const QChar c : text) {
        if (c.category() != QChar::Other_Control || (keepLineBreaks && c == QLatin1Char('\n')))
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
