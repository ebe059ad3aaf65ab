// A clean stop on SIGHUP, SIGINT, SIGPIPE, SIGQUIT and SIGTERM: the handler
// only records the request; the long-running loops poll it between steps,
// while a program runs and while they wait for a lock. A second signal ends
// the process at once, and the program it runs with it; a second SIGPIPE does
// not, as every later write to the closed pipe raises one.
#pragma once

#include <QString>

#include <sys/types.h>

namespace kestrix_cli {

void InstallStopHandlers();
bool StopRequested();
// "SIGINT", "SIGTERM", ... once a stop was requested.
QString StopSignalName();
// The exit code of a command that a stop ended: 128 plus the signal number
// (129 SIGHUP, 130 SIGINT, 131 SIGQUIT, 141 SIGPIPE, 143 SIGTERM).
int StopExitCode();

// The process group of the program that runs now (0: none), which a second
// signal kills before the process ends.
void SetRunningProgramGroup(pid_t group);

}  // namespace kestrix_cli
