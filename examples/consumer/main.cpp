// Opens (or creates) a project's search database and prints its schema
// version, waiting fairly and for a bounded time when another process holds
// the file locked; first it says which library it runs with.
#include <kestrix/kestrix.h>

#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>

namespace {

volatile std::sig_atomic_t g_stopRequested = 0;

extern "C" void RequestStop(int) { g_stopRequested = 1; }

// Short, jittered sleeps share the lock fairly among many waiters, where
// ever longer sleeps let one writer take every hand-off; gives up at the time
// limit or at once when the user asks the program to stop.
class FairWait : public CKestrix::BusyHandler {
public:
    explicit FairWait(std::chrono::milliseconds limit) : m_limit(limit) {}
    bool OnBusy(int count) override {
        const auto now = std::chrono::steady_clock::now();
        if (count == 0) m_start = now;
        if (g_stopRequested || now - m_start >= m_limit) return false;
        const unsigned long jitter = 1 + static_cast<unsigned long>(std::rand() % 4);
        std::this_thread::sleep_for(
            std::chrono::milliseconds(std::min(CKestrix::GetDefaultTimeoutDelay(count), jitter)));
        return true;
    }

private:
    std::chrono::milliseconds m_limit;
    std::chrono::steady_clock::time_point m_start;
};

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: consumer DATABASE\n");
        return 2;
    }
    // The headers give the version this program was built with, the library
    // the one it loaded: a later library of the same major version serves a
    // program built with an earlier one, an older library may lack what it uses.
    std::printf("Kestrix %s (built with %s)\n", CKestrix::GetLibraryVersion(), KESTRIX_VERSION_STRING);
    if (CKestrix::GetLibraryVersionNumber() < KESTRIX_VERSION_NUMBER)
        std::fprintf(stderr, "consumer: warning: the library is older than the headers it was built with\n");
    std::signal(SIGINT, RequestStop);
    std::signal(SIGTERM, RequestStop);
    try {
        FairWait wait(std::chrono::seconds(60));  // outlives the connection below
        CKestrix db(argv[1], CKestrix::DefaultFileSystem);
        db.SetBusyHandler(&wait);
        long version = 0;
        if (!db.InitializeSchema() || db.GetUserVersion(version) != 0) {
            std::string error;
            db.GetLastError(&error);
            std::fprintf(stderr, "consumer: %s\n", error.c_str());
            return 1;
        }
        std::printf("schema version %ld\n", version);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "consumer: %s\n", e.what());
        return 1;
    }
}
