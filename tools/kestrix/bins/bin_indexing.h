// Indexing bins from their descriptions: each bin is one pass of the library
// inside one exclusive transaction, so a bin that fails leaves nothing behind
// and the others go on.
#pragma once

#include "bins/bin_description.h"
#include "project/project.h"

#include <QJsonObject>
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

struct FileOutcome {
    QString file;
    QString bin;  // empty when the file could not be read
    long long mobs = 0;
    BinOutcome outcome;
};

struct IndexSummary {
    int indexed = 0;
    int upToDate = 0;
    int failed = 0;
    bool stopped = false;  // a stop was requested before every file was done
    std::vector<FileOutcome> files;  // in the order they were done
};

// The bin description files that the arguments of "kestrix index" name: a
// file as it is, a directory by every "*.json" below it (sorted, links to
// directories not followed), and "-" by the paths on stdin, one a line.
// A directory without such files is reported on stderr.
struct BinFileList {
    QStringList files;
    // Names below a directory that are not UTF-8, so that the tool can
    // neither name nor open them: *.json files and directories, shown with
    // PrintableFileName. Each is reported on stderr; none is skipped in silence.
    QStringList undecodable;
};
BinFileList ListBinFiles(const QStringList& arguments);

struct IndexOutput {
    bool progressBar = false;
    bool fileLines = true;  // a line on stdout for each file indexed or up to date
};

// Indexes the files in order. A bin whose references wait on a later bin is
// tried once more after the others. Failures are written to stderr naming
// the file.
IndexSummary IndexBinFiles(Project& project, const QStringList& files, bool force, const IndexOutput& output);

QString FormatIndexSummary(const IndexSummary& summary);
QJsonObject IndexJson(const IndexSummary& summary);

}  // namespace kestrix_cli
