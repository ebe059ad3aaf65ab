/*
 * Checks SMPTE ids as people type them and reduces them to one spelling. CanonicalSmpteId walks
 * the text once, collecting lower-case digits and judging each separator by its neighbours, and
 * tests the length at the end; every refusal goes through Fail. IsCanonicalSmpteId only tests and
 * converts nothing.
 */
#include "bins/smpte_id.h"

namespace kestrix_cli {
namespace {

constexpr int kDigits = 64;  // a UMID's 32 bytes

bool IsSeparator(QChar c) {
    return c == QLatin1Char('-') || c == QLatin1Char('.') || c == QLatin1Char(':') || c == QLatin1Char('_') ||
           c == QLatin1Char(' ');
}

// Compares code units with ASCII ranges, so digits of other scripts give -1 like any other foreign
// character.
int HexValue(QChar c) {
    const char16_t u = c.unicode();
    if (u >= '0' && u <= '9') return u - '0';
    if (u >= 'a' && u <= 'f') return u - 'a' + 10;
    if (u >= 'A' && u <= 'F') return u - 'A' + 10;
    return -1;
}

// Lets a caller report and return in one statement; the empty string is the sign of failure, and
// problem may be null.
QString Fail(QString* problem, const QString& why) {
    if (problem) *problem = why;
    return QString();
}

}  // namespace

QString SmpteIdRule() {
    return QStringLiteral(
        "an SMPTE id (64 hexadecimal digits, a UMID's 32 bytes, optionally with \"-\", \".\", \":\", \"_\" or "
        "spaces between bytes)");
}

QString CanonicalSmpteId(const QString& text, QString* problem) {
    static const QString urn = QStringLiteral("urn:smpte:umid:");
    // The index still runs over the whole text, so reported positions include the prefix.
    const qsizetype start = text.startsWith(urn, Qt::CaseInsensitive) ? urn.size() : 0;
    QString canonical;
    canonical.reserve(kDigits);
    for (qsizetype i = start; i < text.size(); ++i) {
        const QChar c = text.at(i);
        const qsizetype position = i + 1;  // as a person counts characters
        const int value = HexValue(c);
        if (value >= 0) {
            canonical += QLatin1Char("0123456789abcdef"[value]);
            continue;
        }
        if (!IsSeparator(c))
            return Fail(problem, QStringLiteral("character %1 is neither a hexadecimal digit nor a separator")
                                     .arg(position));
        // A separator stands between two bytes: after an even, non-zero count
        // of digits and before another digit. Anything else is a typing slip
        // (a digit lost or doubled) that must not pass as another id.
        const bool betweenBytes = !canonical.isEmpty() && canonical.size() % 2 == 0 && i + 1 < text.size() &&
                                  HexValue(text.at(i + 1)) >= 0;
        if (!betweenBytes)
            return Fail(problem, QStringLiteral("character %1 is a separator that does not stand between two bytes")
                                     .arg(position));
    }
    // Also catches empty text and a bare prefix, which arrive here with 0 digits.
    if (canonical.size() != kDigits)
        return Fail(problem, QStringLiteral("it has %1 hexadecimal digit%2, not %3")
                                 .arg(canonical.size())
                                 .arg(canonical.size() == 1 ? QString() : QStringLiteral("s"))
                                 .arg(kDigits));
    return canonical;
}

bool IsCanonicalSmpteId(const QString& text) {
    if (text.size() != kDigits) return false;
    for (const QChar c : text)
        if (!((c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f'))))
            return false;
    return true;
}

}  // namespace kestrix_cli
