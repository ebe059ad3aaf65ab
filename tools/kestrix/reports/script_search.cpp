/*
 * Runs a full-text query over the script bins and renders the hits as a numbered text list or as
 * JSON. SearchScripts leaves ranking, ordering and the cut to SQLite, and both renderers take the
 * hits in that order.
 */
#include "reports/script_search.h"

#include "cli/printable.h"

#include <QJsonObject>

namespace kestrix_cli {

std::vector<SearchHit> SearchScripts(Project& project, const QString& text, long long limit) {
    // snippet() puts matched words in [ ], picks from any column (-1) and spans about 12 tokens;
    // equal scores are ordered by bin name.
    const QString failure = QStringLiteral("The search for \"%1\" failed").arg(text);
    // script has the one column content, so rank() takes one weight.
    QSqlQuery query = project.Query(QStringLiteral("SELECT bin.name, rank(matchinfo(script), 1.0) AS score, "
                                                   "snippet(script, '[', ']', '...', -1, 12) "
                                                   "FROM script JOIN bin ON bin.id = script.docid WHERE script MATCH ? "
                                                   "ORDER BY score DESC, bin.name LIMIT ?"),
                                    {text, qlonglong(limit)}, failure);
    std::vector<SearchHit> hits;
    while (query.next())
        hits.push_back(SearchHit{query.value(0).toString(), query.value(1).toDouble(), query.value(2).toString()});
    // An error met while stepping ends the loop just like the last row, so it has to be asked for
    // here.
    Project::CheckQuery(query, failure);
    return hits;
}

QString FormatSearch(const QString& query, const std::vector<SearchHit>& hits) {
    if (hits.empty()) return QStringLiteral("No script bin matches \"%1\".\n").arg(Printable(query));
    QString text = QStringLiteral("Script bins matching \"%1\", best first:\n").arg(Printable(query));
    int rank = 0;
    for (const SearchHit& hit : hits)
        text += QStringLiteral("%1. %2  (score %3)\n    %4\n")
                    .arg(++rank)
                    .arg(Printable(hit.bin))
                    .arg(hit.score, 0, 'f', 3)
                    .arg(Printable(QString(hit.snippet).replace(QLatin1Char('\n'), QLatin1Char(' '))));
    return text;
}

QJsonArray SearchJson(const std::vector<SearchHit>& hits) {
    QJsonArray array;
    // The snippet goes out with its line breaks as found; only the text form flattens them to
    // spaces.
    for (const SearchHit& hit : hits)
        array.append(QJsonObject{{QStringLiteral("bin"), hit.bin},
                                 {QStringLiteral("score"), hit.score},
                                 {QStringLiteral("snippet"), hit.snippet}});
    return array;
}

}  // namespace kestrix_cli
