/*
 * Prints how far a running test is and aborts the program when nothing has been reported for too
 * long. The test listener, the tests' own reports and a background thread share one Watch and lock
 * its mutex before they touch it. Test starts, test ends and reports move lastProgress forward;
 * the thread compares it with the limit once a second. WatchProgress has to run before the tests
 * do, or there is neither listener nor thread.
 */
#include "support/progress.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace kestrix_test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds kReportEvery{30};
constexpr long kDefaultStallSeconds = 600;

struct Watch {
    std::mutex mutex;
    std::string test;  // empty between tests
    std::string latest;
    Clock::time_point started;
    Clock::time_point lastProgress = Clock::now();
    Clock::time_point lastPrinted;
};

Watch& State() {
    static Watch* const watch = new Watch;  // outlives every thread that reports
    return *watch;
}

long StallSeconds() {
    const char* text = std::getenv("KESTRIX_TEST_STALL_SECONDS");
    if (!text || !*text) return kDefaultStallSeconds;
    char* end = nullptr;
    const long seconds = std::strtol(text, &end, 10);
    // *end is the first character that was not read, so "90s" is refused for its "s", and "0"
    // because it is below 1.
    if (*end != '\0' || seconds < 1) {
        std::fprintf(stderr, "KESTRIX_TEST_STALL_SECONDS must be a whole number from 1, not \"%s\"\n", text);
        std::exit(2);
    }
    return seconds;
}

long SecondsSince(Clock::time_point then) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - then).count());
}

class CaseListener : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo& info) override {
        Watch& watch = State();
        const std::lock_guard<std::mutex> lock(watch.mutex);
        watch.test = std::string(info.test_suite_name()) + "." + info.name();
        watch.latest = "started";
        // All three start together, so the first RUNNING line comes about 30 s into a test and a
        // short test prints none.
        watch.started = watch.lastProgress = watch.lastPrinted = Clock::now();
    }
    void OnTestEnd(const ::testing::TestInfo&) override {
        Watch& watch = State();
        const std::lock_guard<std::mutex> lock(watch.mutex);
        watch.test.clear();
        watch.lastProgress = Clock::now();
    }
};

[[noreturn]] void Observe(long stallSeconds) {
    Watch& watch = State();
    for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        // Held to the end of the pass, so that the name, times and report printed together belong
        // to the same test.
        const std::lock_guard<std::mutex> lock(watch.mutex);
        const long quiet = SecondsSince(watch.lastProgress);
        const std::string test = watch.test.empty() ? std::string("between tests") : watch.test;
        if (quiet >= stallSeconds) {
            std::fprintf(stderr,
                         "[  HUNG    ] %s: no progress for %ld s (KESTRIX_TEST_STALL_SECONDS), after %ld s in all; "
                         "the last report: %s\n",
                         test.c_str(), quiet, watch.test.empty() ? 0L : SecondsSince(watch.started),
                         watch.latest.c_str());
            // abort need not flush open streams, so output still buffered could be lost without
            // this.
            std::fflush(stdout);
            std::fflush(stderr);
            std::abort();
        }
        if (watch.test.empty() || Clock::now() - watch.lastPrinted < kReportEvery) continue;
        watch.lastPrinted = Clock::now();
        std::printf("[ RUNNING  ] %s: %ld s so far; %s (%ld s ago)\n", test.c_str(), SecondsSince(watch.started),
                    watch.latest.c_str(), quiet);
        std::fflush(stdout);
    }
}

}  // namespace

void ReportProgress(const std::string& what) {
    Watch& watch = State();
    const std::lock_guard<std::mutex> lock(watch.mutex);
    watch.latest = what;
    watch.lastProgress = Clock::now();
}

void WatchProgress() {
    // Read before the thread starts, so a bad value ends the program with status 2 at once.
    const long stallSeconds = StallSeconds();
    ::testing::UnitTest::GetInstance()->listeners().Append(new CaseListener);
    std::thread(Observe, stallSeconds).detach();
}

}  // namespace kestrix_test
