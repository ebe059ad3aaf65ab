// The benchmark families; each registers its cases with Google Benchmark.
#pragma once

namespace bench {

void RegisterBinPassBenchmarks();
void RegisterMobCycleBenchmarks();
void RegisterCatalogueBenchmarks();
void RegisterLockHandOffBenchmarks();

// Adds the query plans seen by the mob-cycle cases to the notes.
void AddQueryPlanNotes();

// The child process of the lock hand-off cases ("--lock-writer ..."); returns
// the process's exit code.
int RunLockWriter(int argc, char** argv);

}  // namespace bench
