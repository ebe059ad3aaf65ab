// The JSON views of the project's page, one per endpoint under /api/, each
// built under one short read lock from the same functions as the --json
// output of the commands.
#pragma once

#include "project/project.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QUrlQuery>

#include <stdexcept>

namespace kestrix_cli {

// A query parameter that a view does not take or cannot read.
class ParameterError : public std::runtime_error {
public:
    explicit ParameterError(const QString& sentence);
};

// True when name is a view: "status", "services", "progress", "failures",
// "search".
bool IsView(const QString& name);

// The view with its parameters. Throws ParameterError for an unknown,
// repeated or malformed parameter (a search query that SQLite refuses too),
// CommandError when the database cannot be read.
QJsonValue BuildView(Project& project, const QString& name, const QUrlQuery& parameters);

// Every view but the search with its default parameters, under one read
// lock, and the time it was read: what "kestrix report" writes.
QJsonObject BuildSnapshot(Project& project);

}  // namespace kestrix_cli
