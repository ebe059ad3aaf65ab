// The test an operator runs on two machines at once before putting a project
// on a share: the two runs meet through files in one folder and, taking a
// marker file in turn as the library's file layer does, check that the lock
// excludes and is given back, and that what one machine wrote and synced is
// what the other reads after it took the lock.
#pragma once

#include <QString>
#include <QStringList>

namespace kestrix_cli {

struct StorageCheckOptions {
    QString dir;
    int rounds = 20;        // write-then-read rounds, half in each direction
    int waitSeconds = 120;  // for the other run to appear and to answer
};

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

// Runs the check; throws CommandError when it cannot (no such folder, no
// other run within the wait, files of a third run).
StorageCheckReport RunStorageCheck(const StorageCheckOptions& options);

// The table and the verdict line ("Verdict: safe" / "Verdict: not safe").
QString FormatStorageCheck(const StorageCheckReport& report);

}  // namespace kestrix_cli
