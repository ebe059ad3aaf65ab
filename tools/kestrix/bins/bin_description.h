// Bin descriptions: one JSON file per bin, as a bin indexer hands it to
// "kestrix index". The reader checks every field and says where a fault is;
// the writer is its inverse (the demo generates its project with it).
#pragma once

#include <kestrix/kestrix.h>

#include <QByteArray>
#include <QString>

#include <stdexcept>
#include <utility>
#include <vector>

namespace kestrix_cli {

struct MobReference {
    QString smpteid;  // the mob referred to
    double offset = 0.0;
    double duration = 0.0;
};

struct MobDescription {
    QString smpteid;
    long type = 0;  // 7 marks a master clip
    QString name;
    unsigned long modified = 0;
    std::vector<std::pair<QString, QString>> systemColumns;  // column name, value
    std::vector<std::pair<QString, QString>> customColumns;
    std::vector<MobReference> refs;
};

struct BinDescription {
    QString name;  // canonical project-relative path, or absolute for a bin of one host
    CKestrix::BinType type = CKestrix::Bin;
    unsigned long modified = 0;
    QString script;  // script bins only
    std::vector<MobDescription> mobs;
};

// The message says what is wrong and where: the JSON position for a syntax
// error, the field path (mobs[2].refs[0].duration) for a bad value.
class BinDescriptionError : public std::runtime_error {
public:
    explicit BinDescriptionError(const QString& message);
};

// The largest bin description that is read: a real bin is far smaller, and
// a file beyond it is a mistake (a device, a video) read to no end.
constexpr qint64 kMaxBinDescriptionBytes = 256LL * 1024 * 1024;

// The largest fields, in characters, and the most items: far beyond any
// real bin, short of what would swell the database and every listing (one
// mob name of 100 MB is printed by each status and each page refresh).
constexpr qsizetype kMaxBinNameLength = 4096;    // a path
constexpr qsizetype kMaxMobNameLength = 1024;
constexpr qsizetype kMaxColumnNameLength = 256;
constexpr qsizetype kMaxColumnValueLength = 65536;
constexpr qsizetype kMaxScriptLength = 16 * 1024 * 1024;
constexpr qsizetype kMaxMobsPerBin = 100000;
constexpr qsizetype kMaxColumnsPerMob = 1000;
constexpr qsizetype kMaxRefsPerMob = 10000;

// The limits above as one sentence, for the help.
QString BinDescriptionLimits();

BinDescription ParseBinDescription(const QByteArray& json);
// Reads and parses a regular file of at most kMaxBinDescriptionBytes; the
// message of a read error names the reason.
BinDescription ReadBinDescription(const QString& path);
QByteArray WriteBinDescription(const BinDescription& bin);

}  // namespace kestrix_cli
