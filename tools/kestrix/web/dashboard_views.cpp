/*
 * Turns a view name and its URL query into JSON. BuildView looks the name up in the kViews table,
 * checks the query's keys against those the row lists, takes a read lock and calls the row's build
 * function, which converts the parameters and passes them to the collecting functions.
 * BuildSnapshot walks the same table with empty queries, so its views fall back to their defaults.
 * Input that a view refuses leaves as a ParameterError with a full sentence.
 */
#include "web/dashboard_views.h"

#include "cli/cli.h"
#include "reports/script_search.h"
#include "reports/status_report.h"
#include "web/dashboard_data.h"

#include <QSet>

#include <optional>

namespace kestrix_cli {
namespace {

// Values past these bounds are refused, not clamped: log=1001 throws a ParameterError, while
// leaving log out gives 10.
constexpr long long kLongestLog = 1000;
constexpr long long kDefaultLog = 10;
constexpr long long kMostFailures = 1000;
constexpr long long kDefaultFailures = 20;
constexpr long long kMostHits = 100;
constexpr long long kDefaultHits = 10;
constexpr long long kLongestOffset = 1000000000;
// Longer queries cost a search time out of proportion: each term is a pass over its index.
constexpr int kLongestSearch = 256;
const QStringList kFailureStates{QStringLiteral("aborted"), QStringLiteral("failed"), QStringLiteral("offline")};
// SQLite's general error code, which it also returns for a query text it cannot parse; SearchView
// tests for it.
constexpr int kSqliteError = 1;

// The parameters one view was given, each read at most once.
class Parameters {
public:
    Parameters(const QString& view, const QUrlQuery& query, const QStringList& known) : m_view(view) {
        QSet<QString> seen;
        // Full decoding comes before the checks, so an escaped %00 is already a NUL character when
        // the values are tested.
        for (const auto& [key, value] : query.queryItems(QUrl::FullyDecoded)) {
            if (!known.contains(key))
                throw ParameterError(
                    QStringLiteral("\"%1\" is not a parameter of /api/%2; it takes %3.")
                        .arg(key, view, known.isEmpty() ? QStringLiteral("none") : known.join(QStringLiteral(", "))));
            // SQLite would end the text at the first NUL and search for less than was asked.
            if (value.contains(QChar(0)))
                throw ParameterError(QStringLiteral("The parameter \"%1\" holds a NUL character.").arg(key));
            // Even an equal repeat such as limit=5&limit=5 is refused, so the map never has to
            // choose between two values.
            if (seen.contains(key))
                throw ParameterError(QStringLiteral("The parameter \"%1\" is given more than once.").arg(key));
            seen.insert(key);
            m_values.insert(key, value);
        }
    }

    // Tells a missing key (nullopt) from one given without text (an empty string), as in "q=".
    std::optional<QString> Text(const QString& key) const {
        if (!m_values.contains(key)) return std::nullopt;
        return m_values.value(key);
    }

    // Yields nullopt only for a missing key, which lets callers add a default with value_or. A key
    // given without text, as in "limit=", does not parse and throws. The build functions call
    // this, so ranges are checked once the read lock is held, later than names and repeats.
    std::optional<long long> Number(const QString& key, long long minimum, long long maximum) const {
        const std::optional<QString> text = Text(key);
        if (!text) return std::nullopt;
        bool ok = false;
        const long long number = text->toLongLong(&ok);
        // The client's text is filled in last, so that a "%3" inside it is not taken for a
        // placeholder.
        if (!ok || number < minimum || number > maximum)
            throw ParameterError(QStringLiteral("The parameter \"%1\" of /api/%2 needs a whole number from %3 to %4, "
                                                "not \"%5\".")
                                     .arg(key, m_view)
                                     .arg(minimum)
                                     .arg(maximum)
                                     .arg(*text));
        return number;
    }

private:
    QString m_view;
    QHash<QString, QString> m_values;
};

QJsonValue SearchView(Project& project, const Parameters& parameters) {
    const QString query = parameters.Text(QStringLiteral("q")).value_or(QString());
    if (query.trimmed().isEmpty())
        throw ParameterError(QStringLiteral("/api/search needs a query: /api/search?q=words."));
    if (query.size() > kLongestSearch)
        throw ParameterError(QStringLiteral("The search query is longer than %1 characters.").arg(kLongestSearch));
    const long long limit = parameters.Number(QStringLiteral("limit"), 1, kMostHits).value_or(kDefaultHits);
    try {
        return SearchJson(SearchScripts(project, query, limit));
    } catch (const DatabaseError& error) {
        // Other codes, such as that of an interrupted statement, are not the query's fault and
        // pass on unchanged.
        if (error.Code() != kSqliteError) throw;
        throw ParameterError(FromUtf8(error.what()));
    }
}

struct View {
    const char* name;
    bool inSnapshot;  // the search needs a query, which a snapshot has not
    QStringList parameters;
    QJsonValue (*build)(Project& project, const Parameters& parameters);
};

const View kViews[] = {
    {"status",
     true,
     {QStringLiteral("log")},
     [](Project& project, const Parameters& parameters) -> QJsonValue {
         const long long log = parameters.Number(QStringLiteral("log"), 0, kLongestLog).value_or(kDefaultLog);
         return StatusJson(CollectStatus(project, static_cast<int>(log)));
     }},
    {"services",
     true,
     {},
     [](Project& project, const Parameters&) -> QJsonValue { return ServicesJson(CollectServices(project)); }},
    {"progress",
     true,
     {QStringLiteral("hours")},
     [](Project& project, const Parameters& parameters) -> QJsonValue {
         // No default is set here: without hours, CollectProgress receives an empty optional.
         return ProgressJson(
             CollectProgress(project, parameters.Number(QStringLiteral("hours"), 1, kLongestProgressHours)));
     }},
    {"failures",
     true,
     {QStringLiteral("limit"), QStringLiteral("offset"), QStringLiteral("indexer"), QStringLiteral("status")},
     [](Project& project, const Parameters& parameters) -> QJsonValue {
         FailureFilter filter;
         filter.limit = parameters.Number(QStringLiteral("limit"), 1, kMostFailures).value_or(kDefaultFailures);
         filter.offset = parameters.Number(QStringLiteral("offset"), 0, kLongestOffset).value_or(0);
         filter.indexer = parameters.Text(QStringLiteral("indexer")).value_or(QString());
         filter.status = parameters.Text(QStringLiteral("status")).value_or(QString());
         // An empty status passes as if it were not given; other values must match one of the
         // three states exactly, in lower case.
         if (!filter.status.isEmpty() && !kFailureStates.contains(filter.status))
             throw ParameterError(QStringLiteral("The parameter \"status\" of /api/failures takes %1, not \"%2\".")
                                      .arg(kFailureStates.join(QStringLiteral(", ")), filter.status));
         return FailuresJson(CollectFailures(project, filter));
     }},
    {"search", false, {QStringLiteral("q"), QStringLiteral("limit")}, SearchView},
};

// The match is exact and case-sensitive. The pointer leads into the static table, so callers may
// keep it.
const View* FindView(const QString& name) {
    for (const View& view : kViews)
        if (name == QLatin1String(view.name)) return &view;
    return nullptr;
}

}  // namespace

ParameterError::ParameterError(const QString& sentence) : std::runtime_error(ToUtf8(sentence)) {}

bool IsView(const QString& name) { return FindView(name) != nullptr; }

QJsonValue BuildView(Project& project, const QString& name, const QUrlQuery& query) {
    const View* view = FindView(name);
    if (!view) throw ParameterError(QStringLiteral("There is no view \"%1\".").arg(name));
    // Parameters are checked before the database is touched.
    const Parameters parameters(name, query, view->parameters);
    CKestrix::ReadLock lock;
    if (!project.Db().GetReadLock(lock)) project.Fail(QStringLiteral("Cannot take a read lock"));
    return view->build(project, parameters);
}

QJsonObject BuildSnapshot(Project& project) {
    // Held across the whole loop and the time query below. BuildView takes a lock of its own for
    // each view inside this one, so read locks on one connection must be able to nest.
    CKestrix::ReadLock lock;
    if (!project.Db().GetReadLock(lock)) project.Fail(QStringLiteral("Cannot take a read lock"));
    QJsonObject snapshot;
    for (const View& view : kViews) {
        if (!view.inSnapshot) continue;
        const QString name = QLatin1String(view.name);
        snapshot.insert(name, BuildView(project, name, QUrlQuery()));
    }
    // SQLite's 'now' is UTC, and %f gives the seconds with milliseconds. It is read after the
    // views, still under the lock.
    snapshot.insert(QStringLiteral("written"),
                    IsoTime(project.Column(QStringLiteral("SELECT strftime('%Y-%m-%d %H:%M:%f', 'now')")).value(0)));
    return Versioned(snapshot);
}

}  // namespace kestrix_cli
