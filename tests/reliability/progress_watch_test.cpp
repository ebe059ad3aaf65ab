// The watch that tells a hung case from a slow one (support/progress.h): a
// case that stops reporting is stopped and named, one that keeps reporting
// runs past the stall limit. The subjects are cases of this program, run in
// a process of their own; they do nothing unless that process asks for them.
#include "support/progress.h"

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ostream>
#include <string>
#include <thread>

namespace {

bool RunAsSubject() { return std::getenv("KESTRIX_PROGRESS_SUBJECT") != nullptr; }

// Runs for 4 s; reports every 0.3 s unless told to be silent.
void Subject(bool reports) {
    if (!RunAsSubject()) GTEST_SKIP() << "run by ProgressWatch only";
    for (int step = 0; step < 13; ++step) {
        if (reports) kestrix_test::ReportProgress("step " + std::to_string(step + 1) + " of 13");
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
}

TEST(ProgressWatchSubject, Reporting) { Subject(true); }
TEST(ProgressWatchSubject, Silent) { Subject(false); }

struct WatchCase {
    const char* subject;
    bool passes;
    const char* said;
};

// Named by its subject in the test's name and listing, not by its bytes.
void PrintTo(const WatchCase& watchCase, std::ostream* out) { *out << watchCase.subject; }

class ProgressWatch : public ::testing::TestWithParam<WatchCase> {};

TEST_P(ProgressWatch, StopsOnlyACaseThatMakesNoProgress) {
    QProcess subject;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("KESTRIX_PROGRESS_SUBJECT"), QStringLiteral("1"));
    environment.insert(QStringLiteral("KESTRIX_TEST_STALL_SECONDS"), QStringLiteral("2"));
    subject.setProcessEnvironment(environment);
    subject.setProcessChannelMode(QProcess::MergedChannels);
    subject.start(QCoreApplication::applicationFilePath(),
                  {QStringLiteral("--gtest_filter=ProgressWatchSubject.") + QLatin1String(GetParam().subject)});
    ASSERT_TRUE(subject.waitForFinished(60000));
    const std::string output = subject.readAll().toStdString();
    EXPECT_EQ(subject.exitStatus() == QProcess::NormalExit && subject.exitCode() == 0, GetParam().passes) << output;
    EXPECT_NE(output.find(GetParam().said), std::string::npos) << output;
}

INSTANTIATE_TEST_SUITE_P(
    Subjects, ProgressWatch,
    ::testing::Values(WatchCase{"Reporting", true, "[  PASSED  ] 1 test"},
                      WatchCase{"Silent", false,
                                "[  HUNG    ] ProgressWatchSubject.Silent: no progress for 2 s "
                                "(KESTRIX_TEST_STALL_SECONDS)"}),
    [](const ::testing::TestParamInfo<WatchCase>& info) { return std::string(info.param.subject); });

}  // namespace
