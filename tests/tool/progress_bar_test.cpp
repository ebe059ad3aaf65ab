// The progress bar: its line for every width, and what a terminal receives
// from the built tool, on a narrow terminal and on a dumb one.
#include "cli/progress_bar.h"
#include "terminal_process.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

namespace {

using kestrix_cli::ProgressBar;
using namespace kestrix_tool_test;

// Checks the progress line first as plain text and then as the bytes a terminal gets. The table
// gives ProgressBar::Line counts, a time and a width, and expects the bar to shrink, then the bar,
// the time left and the rate to go in turn as columns run out. The fixture then indexes 40 small
// bins with the real tool inside a terminal of a chosen width and type, and the tests search the
// captured output for redraws, escape sequences and the final count.
TEST(ProgressBarTest, TheLineFitsEveryWidthAndShowsTheTimeLeft) {
    const struct {
        // Milliseconds, so 30 bins in 10000 ms are 3.0/s; the 90 bins left then need 30 s, shown
        // as "ETA 0:30".
        qint64 done, total, elapsedMs;
        int columns;
        const char* expected;
    } cases[] = {
        {30, 120, 10000, 80, "[#######.......................] 30/120 bins  3.0/s  ETA 0:30"},
        {30, 120, 10000, 50, "[####..............] 30/120 bins  3.0/s  ETA 0:30"},
        {30, 120, 10000, 45, "[###..........] 30/120 bins  3.0/s  ETA 0:30"},
        {30, 120, 10000, 40, "[##......] 30/120 bins  3.0/s  ETA 0:30"},
        {30, 120, 10000, 39, "30/120 bins  3.0/s  ETA 0:30"},
        {30, 120, 10000, 29, "30/120 bins  3.0/s  ETA 0:30"},
        {30, 120, 10000, 28, "30/120 bins  3.0/s"},
        {30, 120, 10000, 12, "30/120 bins"},
        {30, 120, 10000, 6, "30/12"},
        {30, 120, 10000, 1, "3"},
        {30, 120, 10000, 0, "3"},
        {0, 120, 0, 80, "[..............................] 0/120 bins  -/s  ETA -"},
        {120, 120, 4000, 80, "[##############################] 120/120 bins  30.0/s  ETA 0:00"},
        {1, 10000, 2000, 80, "[..............................] 1/10000 bins  0.5/s  ETA 5:33:18"},
        {7, 0, 2000, 80, "7 bins  3.5/s"},
        {130, 120, 4000, 80, "[##############################] 130/120 bins  32.5/s  ETA -"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.columns);
        const QString line = ProgressBar::Line(QStringLiteral("bins"), c.done, c.total, c.elapsedMs, c.columns);
        EXPECT_EQ(line.toStdString(), c.expected);
        // The last column stays free. Count, rate and time left take 28 characters, so they fit 29
        // columns but not 28, where the time left is dropped. The lower bound of 1 covers widths 0
        // and 1, which still give one character.
        EXPECT_LE(line.size(), std::max(c.columns - 1, 1));
    }
}

class ProgressOnATerminalTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The number of files is the total in the "40/40 bins" that the tests look for; change
        // both together.
        for (int i = 0; i < 40; ++i)
            project.writeBin(QStringLiteral("bins/%1.json").arg(i, 2, 10, QLatin1Char('0')),
                             MasterClipBin(QStringLiteral("b%1.bin").arg(i), QStringLiteral("C%1-").arg(i), 3));
    }
    // One test calls this twice on the same database, hence --force.
    TerminalResult index(int columns, const QString& term) {
        return RunInTerminal({"index", project.db(), project.dir() + "/bins", "--force"},
                             static_cast<unsigned short>(columns), term);
    }
    ToolProject project;
};

TEST_F(ProgressOnATerminalTest, EveryRedrawFitsANarrowTerminal) {
    for (const int columns : {40, 120}) {
        SCOPED_TRACE(columns);
        const TerminalResult run = index(columns, QStringLiteral("xterm"));
        EXPECT_EQ(run.exitCode, 0) << run.output.toStdString();
        const QString output = run.output;
        EXPECT_TRUE(output.contains(QStringLiteral("40/40 bins"))) << output.toStdString();
        EXPECT_TRUE(output.contains(QStringLiteral("ETA "))) << output.toStdString();
        // What each carriage return starts is one redraw; none may reach the last column.
        int redraws = 0;
        for (QString piece : output.split(QRegularExpression(QStringLiteral("[\r\n]")))) {
            if (!piece.contains(QStringLiteral("/40 bins"))) continue;  // the lines of the files
            ++redraws;
            // The erase sequence takes up no column, so it must not count towards the length.
            piece.remove(QStringLiteral("\033[K"));
            EXPECT_LT(piece.size(), columns) << piece.toStdString();
        }
        // Without a matching piece the loop above would have checked nothing and still passed.
        EXPECT_GE(redraws, 1);
    }
}

TEST_F(ProgressOnATerminalTest, ADumbTerminalGetsPlainLines) {
    const TerminalResult run = index(40, QStringLiteral("dumb"));
    EXPECT_EQ(run.exitCode, 0) << run.output.toStdString();
    EXPECT_FALSE(run.output.contains(QLatin1Char('\033'))) << run.output.toStdString();
    // The terminal turns each newline into CR LF; no other carriage return.
    EXPECT_EQ(run.output.count(QLatin1Char('\r')), run.output.count(QLatin1Char('\n'))) << run.output.toStdString();
    EXPECT_TRUE(run.output.contains("40/40 bins")) << run.output.toStdString();
}

TEST_F(ProgressOnATerminalTest, NoBarWhenStderrIsNoTerminalOrQuiet) {
    const ToolResult piped = RunTool({"index", project.db(), project.dir() + "/bins"});
    // The bar puts two spaces between the count and the rate; that pair after "bins" is what tells
    // it from ordinary text.
    EXPECT_FALSE(piped.err.contains("bins  ")) << piped.err.toStdString();
    const TerminalResult quiet =
        RunInTerminal({"index", project.db(), project.dir() + "/bins", "--force", "--quiet"}, 80);
    EXPECT_FALSE(quiet.output.contains("ETA")) << quiet.output.toStdString();
}

}  // namespace
