// "Did you mean": the known name nearest to a mistyped one.
#pragma once

#include <QString>
#include <QStringList>

namespace kestrix_cli {

// The known name closest to given by edit distance (a swap of two
// neighbouring letters counts as one edit), when it is close enough to be
// what was meant: at most one edit for short names, two for longer ones, or
// given is the start of exactly one name. Empty otherwise.
QString NearestName(const QString& given, const QStringList& known);

// " Did you mean \"x\"?" or empty, to end a sentence about given.
QString DidYouMean(const QString& given, const QStringList& known, const QString& prefix = QString());

}  // namespace kestrix_cli
