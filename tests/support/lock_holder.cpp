// The lock-holding child that tests of locking and waiting start.
#include "support/lock_holder.h"

#include <kestrix/kestrix.h>

#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

// The database path, file system number, lock mode and release time arrive as text arguments, in
// the order StartLockHolder passes them.
KESTRIX_CHILD(hold_lock) {
    CKestrix db(args.value(0).toStdString(), static_cast<CKestrix::FileSystem>(args.value(1).toInt()));
    CKestrix::ReadLock lock;
    const bool taken =
        args.value(2) == QLatin1String("exclusive") ? db.BeginExclusiveTransaction() : db.GetReadLock(lock);
    if (!taken) {
        std::string error;
        db.GetLastError(&error);
        std::fprintf(stderr, "hold_lock: %s\n", error.c_str());
        return 1;
    }
    std::printf("locked\n");
    // When stdout is a pipe it is fully buffered, so without the flush the line would stay in the
    // child while StartLockHolder waits for it.
    std::fflush(stdout);
    const int releaseAfterMs = args.value(3).toInt();
    if (releaseAfterMs > 0) {
        // Released when the time is up, or earlier when stdin closes.
        pollfd input{STDIN_FILENO, POLLIN, 0};
        poll(&input, 1, releaseAfterMs);
        if (db.InTransaction()) db.Rollback();
        // An empty lock in its place gives up the read lock while the connection stays open.
        lock = CKestrix::ReadLock();
        std::printf("released\n");
        std::fflush(stdout);
    }
    std::string line;
    // Input is dropped; the loop keeps db and a lock still held alive until stdin closes.
    while (std::getline(std::cin, line)) {
    }
    if (db.InTransaction()) db.Rollback();
    return 0;
}

namespace kestrix_test {

bool StartLockHolder(QProcess& process, const std::string& path, CKestrix::FileSystem fileSystem, const QString& mode,
                     int releaseAfterMs) {
    StartChild(process, QStringLiteral("hold_lock"),
               {QString::fromStdString(path), QString::number(static_cast<int>(fileSystem)), mode,
                QString::number(releaseAfterMs)});
    while (process.state() == QProcess::Running && !process.canReadLine()) process.waitForReadyRead(30000);
    // A holder that failed has written only to stderr and ended, so the loop stops, the line read
    // is empty and the result is false.
    return process.readLine().trimmed() == "locked";
}

void StopLockHolder(QProcess& process) {
    process.closeWriteChannel();
    if (!process.waitForFinished(30000)) process.kill();
    process.waitForFinished();
}

}  // namespace kestrix_test
