// What "kestrix refs" shows: the mobs that refer to one mob, directly or
// through others, with the reference through which each was reached.
#pragma once

#include "project/project.h"

#include <QJsonObject>
#include <QString>

#include <vector>

namespace kestrix_cli {

struct Referrer {
    QString smpteid;
    QString name;
    long type = 0;
    bool direct = false;
    double offset = 0.0;
    double duration = 0.0;
};

struct RefsReport {
    QString smpteid;  // canonical
    QString name;
    long type = 0;
    std::vector<Referrer> referrers;
};

// smpteid in any spelling (UsageError for what is no SMPTE id);
// CommandError when no mob has it.
RefsReport CollectRefs(Project& project, const QString& smpteid);
QString FormatRefs(const RefsReport& report);
QJsonObject RefsJson(const RefsReport& report);

}  // namespace kestrix_cli
