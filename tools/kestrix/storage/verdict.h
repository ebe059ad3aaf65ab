// The verdict of the storage check: a row for each thing the library needs
// from the storage, what this pair of runs found, and, when the storage is
// not safe, what to change for its kind of file system.
#pragma once

#include "storage/probes.h"

#include <QList>
#include <QString>
#include <QStringList>

namespace kestrix_cli {

struct StorageCheckReport {
    QString dir;
    QString fileSystem;  // the mount's type, as the kernel names it
    QString self;        // "host (pid n)" of each run
    QString other;
    struct Row {
        QString check;
        QString result;
        bool ok;
    };
    QList<Row> rows;
    QStringList advice;  // what to change, when not safe
    bool safe() const;
};

// The table and the verdict line ("Verdict: safe" / "Verdict: not safe").
QString FormatStorageCheck(const StorageCheckReport& report);

namespace storage {

// The report on dir (absolute) of what the probes of the runs self and
// other ("host (pid n)") found.
StorageCheckReport Judge(const QString& dir, const QString& self, const QString& other, const ProbeResults& found);

}  // namespace storage
}  // namespace kestrix_cli
