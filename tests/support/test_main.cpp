/*
 * Runs the child asked for on the command line, or else runs the tests under the progress watch.
 */
#include "support/child.h"
#include "support/progress.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int childResult = kestrix_test::RunChildIfRequested(argc, argv);
    if (childResult >= 0) return childResult;
    ::testing::InitGoogleTest(&argc, argv);
    kestrix_test::WatchProgress();
    return RUN_ALL_TESTS();
}
