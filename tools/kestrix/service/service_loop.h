// "kestrix work --follow": the index service that stays. When no clip is
// left it waits for the database to change, looks again, and takes the new
// clips as they come, until --max is reached or a stop is requested.
#pragma once

#include "project/project.h"
#include "service/work_loop.h"

namespace kestrix_cli {

struct FollowOptions {
    // The longest pause between two looks at the change stamp while idle;
    // the pause starts short after the queue empties and after every change,
    // and doubles up to this.
    qint64 pollMilliseconds = 5000;
};

// Throws as RunWorkRound does, and when the database file goes away or is
// replaced while the service waits.
WorkSummary FollowWork(Project& project, const WorkOptions& options, const FollowOptions& follow);

}  // namespace kestrix_cli
