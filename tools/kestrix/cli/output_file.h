// Writing a file the user named (a report, a bin description): every step
// checked, the system's own reason in the error. A regular file is replaced
// only once the new one is whole; a device or a FIFO is written in place.
#pragma once

#include <QByteArray>
#include <QString>

namespace kestrix_cli {

// Throws CommandError "Cannot write \"<path>\": <the system's reason>" with
// the storage's exit code; the old file, if any, is left as it was.
void WriteOutputFile(const QString& path, const QByteArray& bytes);

}  // namespace kestrix_cli
