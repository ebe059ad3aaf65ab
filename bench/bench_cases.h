// The benchmark families; each registers its cases with Google Benchmark.
#pragma once

namespace bench {

void RegisterBinPassBenchmarks();
void RegisterMobCycleBenchmarks();
void RegisterCatalogueBenchmarks();
void RegisterLockHandOffBenchmarks();
void RegisterLayerBenchmarks();

// Add the summaries printed after the table: the bin-pass ratios against the
// limit, the query plans and the growth of the mob cycle.
void AddBinPassNotes();
void AddMobCycleNotes();

// The child process of the lock hand-off cases ("--lock-writer ..."); returns
// the process's exit code.
int RunLockWriter(int argc, char** argv);

// The editor beside the index services ("--editor ..."), for
// bench/network-gap.sh; returns the process's exit code.
int RunEditor(int argc, char** argv);

}  // namespace bench
