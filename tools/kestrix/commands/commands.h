// The subcommands of the kestrix tool, one file each in this folder. Each
// takes its arguments after the command name, parses its options, calls the
// rooms below it (service/, reports/, bins/, storage/, project/, web/, cli/)
// and prints; it returns the exit code, or throws UsageError (exit code 2) or
// CommandError (exit code 1) with a sentence for stderr. Only the command
// table above names them all.
#pragma once

#include <QStringList>

namespace kestrix_cli {

int RunInit(const QStringList& arguments);
int RunIndex(const QStringList& arguments);
int RunWork(const QStringList& arguments);
int RunStatus(const QStringList& arguments);
int RunSearch(const QStringList& arguments);
int RunRefs(const QStringList& arguments);
int RunCleanup(const QStringList& arguments);
int RunOptimize(const QStringList& arguments);
int RunServe(const QStringList& arguments);
int RunReport(const QStringList& arguments);
int RunDemo(const QStringList& arguments);
int RunCheckStorage(const QStringList& arguments);

}  // namespace kestrix_cli
