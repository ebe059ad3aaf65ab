/*
 * Finds the known name that a mistyped one most likely meant and words it as a question.
 * NearestName scores each known name with EditDistance and falls back to an unambiguous beginning;
 * DidYouMean wraps its result, or passes on the emptiness.
 */
#include "cli/suggestion.h"

#include <algorithm>
#include <vector>

namespace kestrix_cli {
namespace {

// Optimal string alignment distance: insertions, deletions, substitutions
// and transpositions of neighbours each cost one.
int EditDistance(const QString& a, const QString& b) {
    const qsizetype n = a.size();
    const qsizetype m = b.size();
    // d[i][j] is the distance between the first i characters of a and the first j of b.
    std::vector<std::vector<int>> d(n + 1, std::vector<int>(m + 1));
    for (qsizetype i = 0; i <= n; ++i) d[i][0] = static_cast<int>(i);
    for (qsizetype j = 0; j <= m; ++j) d[0][j] = static_cast<int>(j);
    for (qsizetype i = 1; i <= n; ++i)
        for (qsizetype j = 1; j <= m; ++j) {
            const int cost = a.at(i - 1) == b.at(j - 1) ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            // A swap builds on the cell two back on both sides: "idnex" to "index" costs 1, not 2.
            if (i > 1 && j > 1 && a.at(i - 1) == b.at(j - 2) && a.at(i - 2) == b.at(j - 1))
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[n][m];
}

}  // namespace

QString NearestName(const QString& given, const QStringList& known) {
    if (given.isEmpty()) return QString();
    const QString lower = given.toLower();
    const int allowed = lower.size() <= 4 ? 1 : 2;
    QString best;
    // Starting one above the limit lets the strict comparison reject names too far off; on a tie
    // the earlier name stays.
    int bestDistance = allowed + 1;
    QStringList startingWith;
    for (const QString& name : known) {
        if (name.startsWith(lower)) startingWith << name;
        const int distance = EditDistance(lower, name);
        if (distance < bestDistance) {
            bestDistance = distance;
            best = name;
        }
    }
    // "comp" is too far from "completion" by edits but is found here as its beginning.
    if (!best.isEmpty()) return best;
    return startingWith.size() == 1 ? startingWith.first() : QString();
}

QString DidYouMean(const QString& given, const QStringList& known, const QString& prefix) {
    const QString nearest = NearestName(given, known);
    return nearest.isEmpty() ? QString() : QStringLiteral(" Did you mean \"%1%2\"?").arg(prefix, nearest);
}

}  // namespace kestrix_cli
