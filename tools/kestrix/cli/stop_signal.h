// A clean stop on SIGHUP, SIGINT, SIGPIPE, SIGQUIT and SIGTERM. The signals
// are blocked in every thread from the start and read from a signalfd: the
// event loop watches it (StopSignalDescriptor), the long-running loops poll
// it through StopRequested between steps, while a program runs and while
// they wait for a lock. A second signal ends the process at once, and the
// program it runs with it; a second SIGPIPE does not, as every later write to
// the closed pipe raises one.
#pragma once

#include <QString>

#include <sys/types.h>

namespace kestrix_cli {

// First thing in main, before any thread is made: threads inherit the mask,
// and a thread that has the signals unblocked would take them the default way.
void BlockStopSignals();
// Reads the signals that came since the last look (on the thread that
// called BlockStopSignals; others see what it read); true once one has.
bool StopRequested();
// The signalfd, readable when a signal waits (-1 before BlockStopSignals).
int StopSignalDescriptor();
// In a child between fork and exec (async-signal-safe): a blocked signal
// stays blocked across exec, and a program started so would not stop.
void UnblockStopSignals();
// "SIGINT", "SIGTERM", ... once a stop was requested.
QString StopSignalName();
// The exit code of a command that a stop ended: 128 plus the signal number
// (129 SIGHUP, 130 SIGINT, 131 SIGQUIT, 141 SIGPIPE, 143 SIGTERM).
int StopExitCode();

// The process group of the program that runs now (0: none), which a second
// signal kills before the process ends.
void SetRunningProgramGroup(pid_t group);

}  // namespace kestrix_cli
