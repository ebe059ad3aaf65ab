// A clean stop on SIGINT and SIGTERM: the handler only records the request;
// the long-running loops poll it between steps and while a program runs.
#pragma once

#include <QString>

namespace kestrix_cli {

void InstallStopHandlers();
bool StopRequested();
// "SIGINT" or "SIGTERM" once a stop was requested.
QString StopSignalName();

}  // namespace kestrix_cli
