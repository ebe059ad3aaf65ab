// Long cases say how far they are, so that a slow machine is told apart from
// a hang: a case that has reported nothing for KESTRIX_TEST_STALL_SECONDS
// (default 600) is stopped as hung, however long it has run in all, and
// while a case runs, its latest report is printed every 30 s. The start of
// every test counts as progress, so only cases that run long need to report.
#pragma once

#include <string>

namespace kestrix_test {

// Records that the running case moved on; what says how far ("120 of 801
// operations"). Cheap: call it from every pass of a long loop.
void ReportProgress(const std::string& what);

// Starts the watch over the test program's cases (from main, once).
void WatchProgress();

}  // namespace kestrix_test
