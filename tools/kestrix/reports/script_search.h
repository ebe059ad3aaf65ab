// Full-text search of the script bins, ranked by the library's rank()
// function over FTS3's matchinfo.
#pragma once

#include "project/project.h"

#include <QJsonArray>
#include <QString>

#include <vector>

namespace kestrix_cli {

struct SearchHit {
    QString bin;
    double score = 0.0;
    QString snippet;
};

// Best first. Throws DatabaseError (SQLite's code 1) for a query that
// SQLite's full-text syntax refuses.
std::vector<SearchHit> SearchScripts(Project& project, const QString& query, long long limit);
QString FormatSearch(const QString& query, const std::vector<SearchHit>& hits);
QJsonArray SearchJson(const std::vector<SearchHit>& hits);

}  // namespace kestrix_cli
