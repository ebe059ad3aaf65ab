// What the tool tells systemd when it runs as a service: that it is ready
// (a unit of Type=notify waits for it), and on stderr, when stderr is the
// journal's stream, each line's priority in the journal's "<N>" prefix.
#pragma once

#include <QByteArray>

namespace kestrix_cli {

// READY=1 to the service manager; nothing when none asked (no NOTIFY_SOCKET).
void NotifyReady();

enum class Priority { Error = 3, Warning = 4, Info = 6 };
// "<3>", "<4>" or "<6>" when stderr is the journal (JOURNAL_STREAM names its
// device and inode), else nothing: a terminal or a file gets the bare line.
QByteArray PriorityPrefix(Priority priority);

}  // namespace kestrix_cli
