// A clean stop on SIGINT and SIGTERM: the handler only records the request;
// the long-running loops poll it between steps, while a program runs and
// while they wait for a lock. A second signal of the same kind ends the
// process at once.
#pragma once

#include <QString>

namespace kestrix_cli {

void InstallStopHandlers();
bool StopRequested();
// "SIGINT" or "SIGTERM" once a stop was requested.
QString StopSignalName();
// The exit code of a command that a stop ended: 128 plus the signal number
// (130 for SIGINT, 143 for SIGTERM).
int StopExitCode();

}  // namespace kestrix_cli
