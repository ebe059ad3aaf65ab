// The test an operator runs on two machines at once before putting a project
// on a share: the two runs meet through files in one folder and, taking a
// marker file in turn as the library's file layer does, check that the lock
// excludes and is given back, and that what one machine wrote and synced is
// what the other reads after it took the lock. This room holds its parts:
// the files on the share (share_files.h), the pairing of the two runs
// (pairing.h), the probes (probes.h), and the verdict with its table
// (verdict.h).
#pragma once

#include "storage/verdict.h"

#include <QString>

namespace kestrix_cli {

struct StorageCheckOptions {
    QString dir;
    int rounds = 20;        // write-then-read rounds, half in each direction
    int waitSeconds = 120;  // for the other run to appear and to answer
    // The longer mode: one machine is cut off from the share while it holds
    // the marker, and the other measures how long the lock outlives it.
    bool cutOff = false;
};

// Runs the check; throws CommandError when it cannot (no such folder, no
// other run within the wait, files of a third run).
StorageCheckReport RunStorageCheck(const StorageCheckOptions& options);

}  // namespace kestrix_cli
