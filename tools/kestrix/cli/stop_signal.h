// A clean stop on SIGINT and SIGTERM: the handler only records the request;
// the long-running loops poll it between steps, while a program runs and
// while they wait for a lock. A second signal ends the process at once,
// and the program it runs with it.
#pragma once

#include <QString>

#include <sys/types.h>

namespace kestrix_cli {

void InstallStopHandlers();
bool StopRequested();
// "SIGINT" or "SIGTERM" once a stop was requested.
QString StopSignalName();
// The exit code of a command that a stop ended: 128 plus the signal number
// (130 for SIGINT, 143 for SIGTERM).
int StopExitCode();

// The process group of the program that runs now (0: none), which a second
// signal kills before the process ends.
void SetRunningProgramGroup(pid_t group);

}  // namespace kestrix_cli
