// A child process that opens a database, takes a read lock (or an exclusive
// transaction) and holds it until its stdin closes, or for a given time.
#pragma once

#include "support/child.h"

#include <kestrix/kestrix.h>

#include <QProcess>
#include <QString>

namespace kestrix_test {

// Starts the holder on path and waits until it reports the lock taken.
// mode: "read" (ReadLock) or "exclusive" (BEGIN EXCLUSIVE). With
// releaseAfterMs > 0 the lock goes after that time (or when stdin closes, if
// earlier) and the holder prints "released", then waits for stdin to close.
bool StartLockHolder(QProcess& process, const std::string& path, CKestrix::FileSystem fileSystem,
                     const QString& mode = QStringLiteral("read"), int releaseAfterMs = 0);
// Closes the holder's stdin and waits for it to exit.
void StopLockHolder(QProcess& process);

}  // namespace kestrix_test
