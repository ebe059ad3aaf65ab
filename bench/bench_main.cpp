// Runs every benchmark and prints the table, then the notes: statement-sequence
// checks, query plans and the scaling checks. With "--lock-writer ..." the
// program is one writer process of the lock hand-off cases instead, with
// "--editor ..." the editor of bench/network-gap.sh.
#include "bench_cases.h"
#include "support.h"

#include <QCoreApplication>

#include <benchmark/benchmark.h>

#include <sched.h>

#include <cstring>
#include <string>

namespace {

// The processors this process may run on, as nproc counts them.
int UsableCores() {
    cpu_set_t set;
    return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc > 1 && std::strcmp(argv[1], "--lock-writer") == 0) return bench::RunLockWriter(argc, argv);
    if (argc > 1 && std::strcmp(argv[1], "--editor") == 0) return bench::RunEditor(argc, argv);

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::AddCustomContext("cores (nproc)", std::to_string(UsableCores()));
    benchmark::AddCustomContext("sqlite", sqlite3_libversion());
    benchmark::AddCustomContext("qt", qVersion());
    bench::RegisterBinPassBenchmarks();
    bench::RegisterMobCycleBenchmarks();
    bench::RegisterCatalogueBenchmarks();
    bench::RegisterLockHandOffBenchmarks();
    bench::RegisterLayerBenchmarks();
    benchmark::RunSpecifiedBenchmarks();
    bench::AddBinPassNotes();
    bench::AddMobCycleNotes();
    bench::PrintNotes();
    benchmark::Shutdown();
    return 0;
}
