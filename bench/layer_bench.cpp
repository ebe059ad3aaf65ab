// The change-marker layer's own cost on local disk: the same statements on
// the same file through the layer and through SQLite's default layer, in
// turn in one run. A read in autocommit takes and drops every lock (marker,
// byte-range locks, the view check against the commit record); a small
// commit adds the stamps, the fencing checks and the commit record to two
// syncs; a large transaction fences each of its page writes.
#include "bench_cases.h"
#include "support.h"

#include <algorithm>
#include <iterator>
#include <stdexcept>

namespace bench {
namespace {

struct LayerCase {
    const char* name;
    const char* unit;
    double items;                  // per timed run
    const char* setUp;             // once per file, untimed
    std::vector<const char*> run;  // the timed statements
};

void Exec(sqlite3* db, const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        const std::string text = message ? message : "unknown error";
        sqlite3_free(message);
        throw std::runtime_error(std::string(sql) + ": " + text);
    }
}

std::unique_ptr<CKestrix> OpenFresh(const std::string& path, CKestrix::FileSystem fileSystem, const char* setUp) {
    RemoveDatabase(path);
    auto kestrix = std::make_unique<CKestrix>(path, fileSystem);
    Exec(HandleOf(*kestrix), setUp);
    return kestrix;
}

void LayerCost(benchmark::State& state, const LayerCase& layerCase) {
    const auto layer = OpenFresh(ScratchPath("layer.db"), CKestrix::DotFileSystem, layerCase.setUp);
    const auto plain = OpenFresh(ScratchPath("plain.db"), CKestrix::DefaultFileSystem, layerCase.setUp);
    const auto runOn = [&](CKestrix& kestrix) {
        for (const char* sql : layerCase.run) Exec(HandleOf(kestrix), sql);
    };
    runOn(*layer);
    runOn(*plain);
    Timings timings;
    int round = 0;
    for (auto _ : state) {
        InTurn(round++, {[&] { timings.library.push_back(SecondsOf([&] { runOn(*layer); })); },
                         [&] { timings.baselines["plain"].push_back(SecondsOf([&] { runOn(*plain); })); }});
        state.SetIterationTime(timings.library.back());
    }
    ReportRates(state, timings, layerCase.items, layerCase.unit);
}

}  // namespace

void RegisterLayerBenchmarks() {
    static const LayerCase cases[] = {
        {"ChangeMarkerLayer/ReadInAutocommit",
         "reads",
         1,
         "CREATE TABLE t(x); INSERT INTO t VALUES(1)",
         {"SELECT count(*) FROM t"}},
        {"ChangeMarkerLayer/SmallCommit", "commits", 1, "CREATE TABLE t(x)", {"INSERT INTO t VALUES(randomblob(100))"}},
        {"ChangeMarkerLayer/TransactionOf2000Rows",
         "rows",
         2000,
         "CREATE TABLE t(x)",
         {"BEGIN",
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
          "INSERT INTO t SELECT randomblob(1000) FROM n",
          "COMMIT", "DELETE FROM t"}},
    };
    for (const LayerCase& layerCase : cases) {
        benchmark::RegisterBenchmark(
            layerCase.name,
            [&layerCase](benchmark::State& state) { Guard(state, [&] { LayerCost(state, layerCase); }); })
            ->UseManualTime()
            ->MinTime(3.0)
            ->Unit(benchmark::kMicrosecond);
    }
}

}  // namespace bench
