#include "cli/printable.h"

#include <QStringDecoder>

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

bool IsUtf8(const QByteArray& bytes) {
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    [[maybe_unused]] const QString decoded = decoder(bytes);
    return !decoder.hasError();
}

QString PrintableFileName(const QByteArray& name) {
    QString shown;
    for (qsizetype i = 0; i < name.size();) {
        const auto lead = static_cast<unsigned char>(name.at(i));
        const qsizetype length = lead < 0x80 ? 1 : lead >= 0xc2 && lead <= 0xdf ? 2 : lead >= 0xe0 && lead <= 0xef ? 3
                                                  : lead >= 0xf0 && lead <= 0xf4 ? 4 : 0;
        const QByteArray sequence = length > 0 ? name.mid(i, length) : QByteArray();
        const QString decoded = QString::fromUtf8(sequence);
        // Valid when it decodes without a replacement and encodes back the same.
        if (length > 0 && sequence.size() == length && !decoded.contains(QChar::ReplacementCharacter) &&
            decoded.toUtf8() == sequence) {
            shown += Printable(decoded);
            i += length;
        } else {
            shown += QStringLiteral("\\x%1").arg(lead, 2, 16, QLatin1Char('0'));
            ++i;
        }
    }
    return shown;
}

}  // namespace kestrix_cli
