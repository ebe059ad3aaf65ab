// Indexing bins from their descriptions: each bin is one pass of the library
// inside one exclusive transaction, so a bin that fails leaves nothing behind
// and the others go on.
#pragma once

#include "bin_description.h"
#include "project.h"

#include <QString>
#include <QStringList>

namespace kestrix_cli {

struct BinOutcome {
    enum Kind { Indexed, UpToDate, Failed } kind = Failed;
    QString reason;  // why it failed
    // It failed only because a reference names a mob that is not in the
    // database yet; indexing the other bins first may cure that.
    bool unresolvedReference = false;
};

BinOutcome IndexBin(Project& project, const BinDescription& bin, bool force);

struct IndexSummary {
    int indexed = 0;
    int upToDate = 0;
    int failed = 0;
    bool stopped = false;  // a stop was requested before every file was done
};

// Indexes the files in order. A bin whose references wait on a later bin is
// tried once more after the others. Failures are written to stderr naming
// the file; unless quiet, every other file gets a line on stdout.
IndexSummary IndexBinFiles(Project& project, const QStringList& files, bool force, bool quiet);

QString FormatIndexSummary(const IndexSummary& summary);

}  // namespace kestrix_cli
