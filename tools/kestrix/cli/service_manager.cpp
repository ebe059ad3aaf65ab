#include "cli/service_manager.h"

#include <systemd/sd-daemon.h>

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrix_cli {
namespace {

// JOURNAL_STREAM is inherited by everything the service starts; only a
// stderr that is still that stream is the journal.
bool StderrIsJournal() {
    const char* stream = std::getenv("JOURNAL_STREAM");
    if (!stream) return false;
    struct stat status;
    if (fstat(STDERR_FILENO, &status) != 0) return false;
    const QByteArray expected =
        QByteArray::number(static_cast<qulonglong>(status.st_dev)) + ':' +
        QByteArray::number(static_cast<qulonglong>(status.st_ino));
    return QByteArray(stream) == expected;
}

}  // namespace

void NotifyReady() { sd_notify(0, "READY=1\nSTATUS=Taking master clips as they come"); }

QByteArray PriorityPrefix(Priority priority) {
    static const bool journal = StderrIsJournal();
    return journal ? "<" + QByteArray::number(static_cast<int>(priority)) + ">" : QByteArray();
}

}  // namespace kestrix_cli
