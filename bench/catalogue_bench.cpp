// Catalogue reads and deletions on large projects, each beside the same
// statements through SQLite's C interface (baseline a, prepared afresh):
// the reference walk, the deletions with their cascades, the bin lists and
// progress counts, and a ranked full-text search of scripts.
#include "bench_cases.h"
#include "support.h"

#include <QSqlQuery>
#include <QVariant>

#include <array>
#include <cstdio>
#include <random>
#include <stdexcept>
#include <unordered_set>

namespace bench {
namespace {

// The benchmark names at the end of the file spell these sizes out, such as "Chain1000" and
// "50000of100000". They are plain text, so a new value here needs new names there.
constexpr int kChainDepth = 1000;
constexpr int kFanIn = 10000;
constexpr int kBins = 1000;
constexpr int kMobsPerBin = 100;
constexpr int kListedBins = 100000;
constexpr int kScripts = 1000;

// The number fills 16 hex digits, so different values of n give different ids for the same kind.
// With the six-character kind used here the text has 56 characters; a kind of more than 21 would
// cut off the end.
std::string Smpte(int64 n, const char* kind) {
    char text[72];
    std::snprintf(text, sizeof text, "060a2b340101010101010f0013%s%016llx7f7f2a80", kind,
                  static_cast<unsigned long long>(n));
    return text;
}

// Runs the library and each baseline in turn on the library's connection,
// whose data they only read, and sets the counters. A first untimed round
// warms the cache and checks that baseline (a) runs the library's statements.
void ReadOnlyCase(benchmark::State& state, CKestrix& kestrix, const char* what, double items, const char* unit,
                  const std::function<void()>& library, const std::map<std::string, std::function<void()>>& baselines) {
    // The first, untimed round runs in two parts, each under a trace of its own that ends with its
    // block, so that the statements of one side do not land in the list of the other.
    std::vector<std::string> libraryStatements, baselineStatements;
    {
        StatementTrace trace(HandleOf(kestrix));
        library();
        libraryStatements = trace.Statements();
    }
    {
        StatementTrace trace(HandleOf(kestrix));
        // Looking the baseline up with at() makes "a" mandatory: a map without it throws here,
        // before anything is timed.
        baselines.at("a")();
        baselineStatements = trace.Statements();
    }
    NoteStatementComparison(what, libraryStatements, baselineStatements);
    // The other baselines also get one untimed run, so that their first measured round does not
    // pay for a cold cache. Their statements are not compared, as they differ on purpose.
    for (const auto& baseline : baselines)
        if (baseline.first != "a") baseline.second();
    Timings timings;
    std::vector<std::function<void()>> runs;
    double seconds = 0.0;
    runs.push_back([&] { seconds = SecondsOf(library); });
    // The closure keeps a reference to an entry of the baselines map, not to the loop variable's
    // own storage. It stays valid after the loop because the caller's map outlives this function.
    for (const auto& baseline : baselines)
        runs.push_back([&] { timings.baselines[baseline.first].push_back(SecondsOf(baseline.second)); });
    int round = 0;
    for (auto _ : state) {
        InTurn(round++, runs);
        // One library time is stored in each round, beside the one time that each baseline's
        // closure stores, so equal positions in the lists belong to the same round. Only the
        // library's time goes to Google Benchmark.
        timings.library.push_back(seconds);
        state.SetIterationTime(seconds);
    }
    ReportRates(state, timings, items, unit);
}

// ---- FindMobRefsTo ----------------------------------------------------------

// Mob k + 1 refers to mob k for a chain of kChainDepth references from mob 1;
// then kFanIn mobs refer to one mob. Returns the two starting mob ids.
std::pair<int64, int64> BuildReferences(sqlite3* db) {
    // The fixture takes 11,002 mobs and 11,000 references. One transaction around them avoids a
    // commit for each insert, and reused statements avoid preparing the same two texts thousands
    // of times.
    RawSql sql(db, RawSql::Reused);
    sql.Run("BEGIN");
    auto addMob = [&](int64 n) {
        sql.Run("INSERT INTO mob(smpteid, type, name, modified) VALUES(?, 2, ?, 1700000000)",
                {Smpte(n, "000000"), "Sequence " + std::to_string(n)});
        return sql.LastInsertId();
    };
    const char* addRef = "INSERT INTO mobref(mobid, refmobid, offsetinsecs, durationinsecs) VALUES(?, ?, ?, ?)";
    const int64 chainStart = addMob(0);
    int64 previous = chainStart;
    for (int i = 1; i <= kChainDepth; ++i) {
        const int64 id = addMob(i);
        // Each mob refers to the one before it, so a walk from the first mob finds exactly one new
        // mob at each level and needs 1,000 levels to find them all.
        sql.Run(addRef, {id, previous, 1.5 * i, 10.0});
        previous = id;
    }
    const int64 target = addMob(kChainDepth + 1);
    // The argument addMob(...) is evaluated before Run starts, so the mob is stored before the
    // reference that names it. The numbers continue after the target's, which keeps the smpteids
    // distinct from those of the chain.
    for (int i = 0; i < kFanIn; ++i) sql.Run(addRef, {addMob(kChainDepth + 2 + i), target, 0.5 * i, 2.0});
    sql.Run("COMMIT");
    return {chainStart, target};
}

// Walks the references level by level, with one query for all mobs of a level. The chain of 1,000
// takes 1,001 queries, the last one finding nothing; the fan-in takes two, the second with 10,000
// ids in its list.
void RawFindMobRefsTo(RawSql& sql, int64 mobid, std::vector<CKestrix::MobIDOffsetSecsPair>& refs) {
    std::unordered_set<int64> visited;
    std::string level = std::to_string(mobid);
    while (!level.empty()) {
        const std::string statement =
            "SELECT mobref.mobid, mobref.offsetinsecs, mobref.durationinsecs FROM mobref, mob WHERE mobref.refmobid "
            "IN (" +
            level + ") AND mobref.mobid = mob.id";
        // The ids are already part of the statement text, so the string can be emptied and filled
        // with the next level while the rows are read.
        level.clear();
        auto rows = sql.RunText(statement);
        for (bool row = rows.HasRow(); row; row = rows.Next()) {
            const int64 id = rows.Int(0);
            // A mob is reported once, with the offset and duration of the first row that reaches
            // it. This also ends the walk when references form a circle; the starting mob is not
            // entered beforehand, so a circle would report it once as well.
            if (!visited.insert(id).second) continue;
            if (!level.empty()) level += ',';
            level += std::to_string(id);
            refs.push_back({id, rows.Real(1), rows.Real(2)});
        }
    }
}

struct ReferencesFixture {
    std::unique_ptr<CKestrix> kestrix;
    std::pair<int64, int64> starts;
};

// The static is built on first use and then shared by the chain and the fan-in cases, which only
// read it. The fixture owns the connection, so it stays open between the cases.
ReferencesFixture& References() {
    static ReferencesFixture fixture = [] {
        const std::string path = ScratchPath("references.db");
        CopyDatabase(SchemaTemplate(), path);
        ReferencesFixture made{OpenIndexer(path), {}};
        made.starts = BuildReferences(HandleOf(*made.kestrix));
        return made;
    }();
    return fixture;
}

void FindMobRefsTo(benchmark::State& state, bool chain) {
    ReferencesFixture& fixture = References();
    CKestrix& kestrix = *fixture.kestrix;
    const int64 start = chain ? fixture.starts.first : fixture.starts.second;
    const std::size_t expected = chain ? kChainDepth : kFanIn;
    RawSql raw(HandleOf(kestrix), RawSql::Fresh);
    std::vector<CKestrix::MobIDOffsetSecsPair> refs;
    // Both sides fill the same vector, so it must be emptied after each run: without that, the
    // second run over the chain would count 2,000 references and fail the check. The check runs
    // within the timed call on both sides.
    auto checked = [&](const char* who) {
        if (refs.size() != expected)
            throw std::runtime_error(std::string(who) + " found " + std::to_string(refs.size()) + " references");
        refs.clear();
    };
    ReadOnlyCase(state, kestrix, chain ? "FindMobRefsTo, chain" : "FindMobRefsTo, fan-in",
                 static_cast<double>(expected), "refs",
                 [&] {
                     Check(kestrix, kestrix.FindMobRefsTo(start, refs), "FindMobRefsTo");
                     checked("FindMobRefsTo");
                 },
                 {{"a", [&] {
                       RawFindMobRefsTo(raw, start, refs);
                       checked("baseline");
                   }}});
}

// ---- Deletions ----------------------------------------------------------------

// kBins bins of kMobsPerBin mobs; every membership has two column values,
// every mob refers to the next one, and one mob in ten has a completed index
// entry with a ".pat" file. With unreferenced, the first half of the bins
// holds no mobs any more (their mobs are kept), as after a re-index.
const std::string& DeletionFixture(bool unreferenced) {
    // Keeps one file for each of the two variants. The reference into the map stays valid when the
    // other variant is added, as std::map does not move its entries.
    static std::map<bool, std::string> fixtures;
    std::string& path = fixtures[unreferenced];
    if (!path.empty()) return path;
    const std::string file = ScratchPath(unreferenced ? "unreferenced.db" : "bins-of-mobs.db");
    CopyDatabase(SchemaTemplate(), file);
    {
        auto kestrix = OpenIndexer(file);
        RawSql sql(HandleOf(*kestrix), RawSql::Reused);
        const int64 indexerId = sql.Run("SELECT max(id) FROM indexer").Int(0);
        sql.Run("BEGIN");
        // These two rows must get the ids 1 and 2, since the columndata inserts below name the
        // columns by those numbers. That holds while the copied template has no columns of its
        // own.
        sql.Run("INSERT INTO bincolumn(custom, name) VALUES(0, 'Name')");
        sql.Run("INSERT INTO bincolumn(custom, name) VALUES(1, 'Comments')");
        const int total = kBins * kMobsPerBin;
        for (int b = 0; b < kBins; ++b) {
            sql.Run("INSERT INTO bin(name, type, modified) VALUES(?, 0, 1700000000)",
                    {"Bins/Bin " + std::to_string(b + 1) + ".bin"});
            const int64 binId = sql.LastInsertId();
            for (int m = 0; m < kMobsPerBin; ++m) {
                const int n = b * kMobsPerBin + m;
                const std::string name = "Clip " + std::to_string(n + 1);
                sql.Run("INSERT INTO mob(smpteid, type, name, modified) VALUES(?, 7, ?, 1700000000)",
                        {Smpte(n, "000000"), name});
                const int64 mobId = sql.LastInsertId();
                sql.Run("INSERT INTO binmob(binid, mobid, name, modified) VALUES(?, ?, ?, 1700000000)",
                        {binId, mobId, name});
                const int64 binMobId = sql.LastInsertId();
                sql.Run("INSERT INTO columndata(binmobid, bincolumnid, value) VALUES(?, 1, ?)", {binMobId, name});
                sql.Run("INSERT INTO columndata(binmobid, bincolumnid, value) VALUES(?, 2, 'checked')", {binMobId});
                // The target is the next mob's id, and the last one wraps round: n = 0 gives mob
                // 2, n = 99,999 gives mob 1. The formula counts on mob ids starting at 1. Except
                // for the last mob, the reference is written before the mob it names.
                sql.Run("INSERT INTO mobref(mobid, refmobid, offsetinsecs, durationinsecs) VALUES(?, ?, 0, 10)",
                        {mobId, int64{(n + 1) % total + 1}});
                // Picks n = 0, 10, 20 and so on, which is ten mobs in each bin and 10,000 in the
                // whole file.
                if (n % 10 == 0) {
                    sql.Run(
                        "INSERT INTO mobindexer(mobid, indexerid, mobmodified, starttime, stoptime, patfile, "
                        "statusid) VALUES(?, ?, 1700000000, '2024-01-01 10:00:00.000', '2024-01-01 10:00:05.000', "
                        "?, 4)",
                        {mobId, indexerId, "Bench/" + std::to_string(mobId) + ".pat"});
                    // LastInsertId is evaluated before the update runs, so it still gives the id
                    // of the mobindexer row just inserted.
                    sql.Run("UPDATE mob SET mobindexerid = ? WHERE id = ?", {sql.LastInsertId(), mobId});
                }
            }
        }
        // The column values go first because their rows are found through binmob; in the other
        // order the subquery would find no memberships and the values would stay behind. Bins 1 to
        // 500 remain as empty rows, leaving 50,000 mobs without a bin.
        if (unreferenced) {
            sql.Run("DELETE FROM columndata WHERE binmobid IN (SELECT id FROM binmob WHERE binid <= ?)",
                    {int64{kBins / 2}});
            sql.Run("DELETE FROM binmob WHERE binid <= ?", {int64{kBins / 2}});
        }
        sql.Run("COMMIT");
    }
    // The path is stored last, after the block above has closed the connection. If building the
    // file throws, the entry stays empty and the next call builds it again instead of handing out
    // half a fixture.
    path = file;
    return path;
}

// Each side deletes on its own fresh copy of the fixture.
void DeletionCase(benchmark::State& state, const char* what, bool unreferenced, double items,
                  const std::function<void(CKestrix&)>& library, const std::function<void(RawSql&)>& baseline) {
    const std::string libraryPath = ScratchPath("delete-library.db");
    const std::string rawPath = ScratchPath("delete-a.db");
    Timings timings;
    int round = 0;
    for (auto _ : state) {
        // A deletion uses up its data, so both files are copied again in each round. The first
        // call also builds the fixture; none of this counts, as only the time set by hand is
        // reported.
        CopyDatabase(DeletionFixture(unreferenced), libraryPath);
        CopyDatabase(DeletionFixture(unreferenced), rawPath);
        auto kestrix = OpenIndexer(libraryPath);
        auto owner = OpenIndexer(rawPath);
        RawSql raw(HandleOf(*owner), RawSql::Fresh);
        // The first round also checks that the baseline runs the library's statements.
        std::unique_ptr<StatementTrace> libraryTrace, baselineTrace;
        // Both traces start before either side runs, each on its own connection. They are declared
        // after the connections, so they are destroyed before the databases close.
        if (round == 0) {
            libraryTrace = std::make_unique<StatementTrace>(HandleOf(*kestrix));
            baselineTrace = std::make_unique<StatementTrace>(HandleOf(*owner));
        }
        double seconds = 0.0;
        InTurn(round++, {[&] { seconds = SecondsOf([&] { library(*kestrix); }); },
                         [&] { timings.baselines["a"].push_back(SecondsOf([&] { baseline(raw); })); }});
        if (libraryTrace) NoteStatementComparison(what, libraryTrace->Statements(), baselineTrace->Statements());
        timings.library.push_back(seconds);
        state.SetIterationTime(seconds);
        std::string text;
        // Looks for an error left on the connection even though the call itself reported success.
        // It comes after the time is taken, so it costs the library nothing in the comparison.
        if (kestrix->GetLastError(&text) != 0) throw std::runtime_error("the deletion left an error: " + text);
    }
    ReportRates(state, timings, items, "mobs");
}

void DeleteUnreferencedMobs(benchmark::State& state) {
    DeletionCase(
        state, "DeleteUnreferencedMobs", true, kBins * kMobsPerBin / 2.0,
        [](CKestrix& kestrix) { Check(kestrix, kestrix.DeleteUnreferencedMobs(), "DeleteUnreferencedMobs"); },
        [](RawSql& sql) { DeleteUnreferencedMobsOf(sql); });
}

void DeleteBins(benchmark::State& state) {
    // Bins 1 to 500 are half of the fixture. Each mob belongs to one bin only, so deleting them
    // leaves 50,000 mobs without a bin. The list for the baseline is joined outside the timed
    // part.
    std::vector<int64> ids;
    for (int64 id = 1; id <= kBins / 2; ++id) ids.push_back(id);
    std::string list;
    for (int64 id : ids) list += (list.empty() ? "" : ",") + std::to_string(id);
    DeletionCase(
        state, "DeleteBins", false, kBins * kMobsPerBin / 2.0,
        [&](CKestrix& kestrix) { Check(kestrix, kestrix.DeleteBins(ids), "DeleteBins"); },
        [&](RawSql& sql) {
            ForeignKeyScopeOf<RawSql> scope(sql);
            sql.RunText("DELETE FROM bin WHERE id IN (" + list + ")");
            // The clean-up of mobs runs only if at least one bin was deleted, and inside the same
            // foreign key scope as the delete, which lasts to the end of the lambda.
            if (sql.Changes() > 0) DeleteUnreferencedMobsOf(sql);
        });
}

// ---- Bin lists and progress counts ---------------------------------------------

// kListedBins bins holding one master clip each; every other clip completed.
CKestrix& ListedBins() {
    // Built on first use and shared by LoadBinDataMap, GetAllBins and ProgressCounts, which only
    // read it. Whichever of them runs first pays for the building, before its timing starts.
    static std::unique_ptr<CKestrix> kestrix = [] {
        const std::string path = ScratchPath("listed-bins.db");
        CopyDatabase(SchemaTemplate(), path);
        auto made = OpenIndexer(path);
        RawSql sql(HandleOf(*made), RawSql::Reused);
        const int64 indexerId = sql.Run("SELECT max(id) FROM indexer").Int(0);
        sql.Run("BEGIN");
        for (int i = 0; i < kListedBins; ++i) {
            char name[64];
            // The number i in the file name keeps the bin names unique although the 500 folders
            // repeat. The two list cases rely on it, because they use the name as the map key and
            // expect 100,000 entries.
            std::snprintf(name, sizeof name, "Project/Bins/Folder %03d/Bin %06d.bin", i % 500, i);
            sql.Run("INSERT INTO bin(name, type, modified) VALUES(?, 0, ?)",
                    {std::string_view(name), int64{1700000000 + i}});
            const int64 binId = sql.LastInsertId();
            sql.Run("INSERT INTO mob(smpteid, type, name, modified) VALUES(?, 7, ?, 1700000000)",
                    {Smpte(i, "000000"), std::string_view(name)});
            const int64 mobId = sql.LastInsertId();
            sql.Run("INSERT INTO binmob(binid, mobid, name, modified) VALUES(?, ?, 'Clip', 1700000000)",
                    {binId, mobId});
            // Even i get a completed entry and odd i get none, which splits the clips into 50,000
            // completed and 50,000 unindexed. ProgressCounts expects exactly these numbers.
            if (i % 2 == 0) {
                sql.Run(
                    "INSERT INTO mobindexer(mobid, indexerid, mobmodified, starttime, stoptime, patfile, statusid) "
                    "VALUES(?, ?, 1700000000, '2024-01-01 10:00:00.000', '2024-01-01 10:00:05.000', 'x.pat', 4)",
                    {mobId, indexerId});
                sql.Run("UPDATE mob SET mobindexerid = ? WHERE id = ?", {sql.LastInsertId(), mobId});
            }
        }
        sql.Run("COMMIT");
        return made;
    }();
    return *kestrix;
}

// The name is copied, not moved, because the baseline stores binData after this call with its name
// intact. Returning true keeps the listing going; the baseline stops at the first false.
bool KeyByName(CKestrix::BinData& binData, std::string& key, void*) {
    key = binData.name;
    return true;
}

void LoadBinDataMap(benchmark::State& state) {
    CKestrix& kestrix = ListedBins();
    RawSql raw(HandleOf(kestrix), RawSql::Fresh);
    std::map<std::string, CKestrix::BinData> bins;
    auto checked = [&](const char* who) {
        if (bins.size() != kListedBins) throw std::runtime_error(std::string(who) + " listed too few bins");
        bins.clear();
    };
    ReadOnlyCase(state, kestrix, "LoadBinDataMap", kListedBins, "bins",
                 [&] {
                     Check(kestrix, kestrix.LoadBinDataMap(&KeyByName, nullptr, bins), "LoadBinDataMap");
                     checked("LoadBinDataMap");
                 },
                 {{"a", [&] {
                       CKestrix::CreateKeyFunc createKey = &KeyByName;
                       auto rows = raw.Run(
                           "SELECT id, name, type, modified, hostid FROM bin WHERE (hostid IS NULL OR hostid=?) "
                           "ORDER BY id",
                           {kestrix.GetHost()});
                       for (bool row = rows.HasRow(); row; row = rows.Next()) {
                           CKestrix::BinData binData;
                           binData.id = rows.Int(0);
                           binData.name = std::string(rows.Text(1));
                           binData.type = static_cast<CKestrix::BinType>(static_cast<std::int32_t>(rows.Int(2)));
                           binData.modified = static_cast<std::uint32_t>(rows.Int(3));
                           binData.hostId = rows.Int(4);
                           std::string key;
                           if (!createKey(binData, key, nullptr)) break;
                           // emplace keeps the entry that is already there, so for equal keys the
                           // bin with the lowest id would win, given the order of the rows. The
                           // key was made before this line, so moving binData does not harm it.
                           bins.emplace(std::move(key), std::move(binData));
                       }
                       checked("baseline");
                   }}});
}

void GetAllBins(benchmark::State& state) {
    CKestrix& kestrix = ListedBins();
    RawSql raw(HandleOf(kestrix), RawSql::Fresh);
    std::map<std::string, unsigned long> bins;
    auto checked = [&](const char* who) {
        if (bins.size() != kListedBins) throw std::runtime_error(std::string(who) + " listed too few bins");
        bins.clear();
    };
    ReadOnlyCase(state, kestrix, "GetAllBins", kListedBins, "bins",
                 [&] {
                     Check(kestrix, kestrix.GetAllBins(bins), "GetAllBins");
                     checked("GetAllBins");
                 },
                 {{"a", [&] {
                       // The rows come in no stated order; the map sorts them by name as they go
                       // in, which is part of the work measured on both sides.
                       auto rows = raw.Run("SELECT name, modified FROM bin WHERE (hostid IS NULL OR hostid=?)",
                                           {kestrix.GetHost()});
                       for (bool row = rows.HasRow(); row; row = rows.Next())
                           bins.emplace(std::string(rows.Text(0)), static_cast<std::uint32_t>(rows.Int(1)));
                       checked("baseline");
                   }}});
}

void ProgressCounts(benchmark::State& state) {
    CKestrix& kestrix = ListedBins();
    RawSql raw(HandleOf(kestrix), RawSql::Fresh);
    // The three values stand for master clips, completed clips and unindexed clips, in the order
    // in which both sides fill their arrays. They follow from ListedBins: 100,000 clips, half of
    // them completed.
    const unsigned long expected[3] = {kListedBins, kListedBins / 2, kListedBins / 2};
    auto checked = [&](const unsigned long(&counts)[3], const char* who) {
        for (int i = 0; i < 3; ++i)
            if (counts[i] != expected[i]) throw std::runtime_error(std::string(who) + " counted wrong");
    };
    ReadOnlyCase(
        state, kestrix, "progress counts", 3, "counts",
        [&] {
            unsigned long counts[3] = {0, 0, 0};
            Check(kestrix, kestrix.GetNumMasterMobs(counts[0]), "GetNumMasterMobs");
            Check(kestrix, kestrix.GetNumIndexCompletedMobs(counts[1]), "GetNumIndexCompletedMobs");
            Check(kestrix, kestrix.GetNumUnindexedMobs(counts[2]), "GetNumUnindexedMobs");
            checked(counts, "the library");
        },
        {{"a", [&] {
              const int64 host = kestrix.GetHost();
              // The first count reads mob alone, while the other two join through binmob and so
              // count a clip once for each bin that holds it. The sums agree here because each
              // clip is in a single bin.
              unsigned long counts[3] = {
                  static_cast<std::uint32_t>(raw.Run("SELECT count(*) FROM mob WHERE mob.type = 7").Int(0)),
                  static_cast<std::uint32_t>(
                      raw.Run("SELECT count(*) FROM mob, bin, binmob, mobindexer WHERE mob.type = 7 AND "
                              "mob.mobindexerid NOT NULL AND (mob.id = binmob.mobid) AND (bin.id = binmob.binid) AND "
                              "(mob.mobindexerid = mobindexer.id) AND (bin.hostid IS NULL OR bin.hostid=?) AND "
                              "(mobindexer.statusid = 4)",
                              {host})
                          .Int(0)),
                  static_cast<std::uint32_t>(
                      raw.Run("SELECT count(*) FROM mob, bin, binmob WHERE mob.type = 7 AND (mob.mobindexerid IS NULL "
                              "OR mob.mobindexerid = 0) AND (mob.id = binmob.mobid) AND (bin.id = binmob.binid) AND "
                              "(bin.hostid IS NULL OR bin.hostid=?)",
                              {host})
                          .Int(0))};
              checked(counts, "the baseline");
          }}});
}

// ---- Full-text search ---------------------------------------------------------

const char* const kRankedSearch =
    "SELECT bin.name, ranked.score FROM (SELECT docid, rank(matchinfo(script), 1.0) AS score FROM script WHERE "
    "script MATCH ?) AS ranked JOIN bin ON bin.id = ranked.docid ORDER BY ranked.score DESC LIMIT 20";
// Joins the same tables but has no score, no order and no limit, so it returns every matching
// script, where the ranked statement stops at 20.
const char* const kUnrankedSearch =
    "SELECT bin.name FROM script JOIN bin ON bin.id = script.docid WHERE script MATCH ?";

// The last loop varies fastest, so the index is 100 * a + 5 * b + c: words[120] is "lo" + "sa"
// with no ending. Scripts makes low indexes the common words, so the order of the lists sets how
// frequent a word is.
std::vector<std::string> Vocabulary() {
    static const char* const syllables[] = {"ka", "lo", "mer",  "tin", "sa", "ro",  "vel", "dan",  "pi", "nor",
                                            "es", "ul", "ther", "gra", "fi", "mon", "ba",  "quen", "do", "ri"};
    std::vector<std::string> words;
    for (const char* a : syllables)
        for (const char* b : syllables)
            for (const char* c : {"", "n", "s", "ta", "ro"}) words.push_back(std::string(a) + b + c);
    return words;  // 2,000 words
}

// The queries: a frequent word, a word of middling frequency, and two words
// that must both occur.
const std::array<std::string, 3>& SearchTerms() {
    static const std::array<std::string, 3> terms = [] {
        const std::vector<std::string> words = Vocabulary();
        return std::array<std::string, 3>{words[3], words[120], words[40] + " " + words[400]};
    }();
    return terms;
}

// kScripts script bins of 400 words each, the words drawn with a skew so that
// a few are common and most are rare, written through the library.
CKestrix& Scripts() {
    static std::unique_ptr<CKestrix> kestrix = [] {
        const std::string path = ScratchPath("scripts.db");
        CopyDatabase(SchemaTemplate(), path);
        auto made = OpenIndexer(path);
        const std::vector<std::string> words = Vocabulary();
        // The fixed seed gives the same scripts in each run, so the number of matches and the
        // timings can be compared between runs.
        std::mt19937 random(7);
        std::uniform_real_distribution<double> uniform(0.0, 1.0);
        Check(*made, made->BeginTransaction(), "BeginTransaction");
        for (int i = 0; i < kScripts; ++i) {
            std::string text;
            for (int w = 0; w < 400; ++w) {
                const double u = uniform(random);
                // Cubing u pushes the choice towards the start of the list: u = 0.5 gives 0.125 *
                // 2000 = 250, so about half of all words come from the first 250. As u stays below
                // 1, the index stays inside the list.
                text += words[static_cast<std::size_t>(u * u * u * static_cast<double>(words.size()))];
                text += w % 12 == 11 ? ".\n" : " ";
            }
            int64 id = 0;
            Check(*made,
                  made->AddBin("Scripts/Scene " + std::to_string(i + 1) + ".bin", CKestrix::Script, 1700000000, id),
                  "AddBin");
            // The text is stored under the id that AddBin has just returned. The searches rely on
            // this link when they join script.docid to bin.id.
            Check(*made, made->AddScript(id, text), "AddScript");
        }
        Check(*made, made->Commit(), "Commit");
        return made;
    }();
    return *kestrix;
}

// The function rank is not built into SQLite's FTS3/4, so it must be registered on the connection.
// Both sides therefore search through the library's connection, the library side with Qt's query
// class and baseline (a) with the C interface.
void RankedSearch(benchmark::State& state) {
    CKestrix& kestrix = Scripts();
    RawSql raw(HandleOf(kestrix), RawSql::Fresh);
    const QString statement = QString::fromUtf8(kRankedSearch);
    std::vector<std::pair<std::string, double>> hits;
    std::vector<std::string> names;
    ReadOnlyCase(state, kestrix, "ranked search", static_cast<double>(SearchTerms().size()), "queries",
                 [&] {
                     for (const std::string& term : SearchTerms()) {
                         // A new query object for each term means the statement is prepared each
                         // time, as in baseline (a). Forward-only reading spares Qt from caching
                         // rows that are read once.
                         QSqlQuery query(kestrix.GetDatabase());
                         query.setForwardOnly(true);
                         if (!query.prepare(statement)) throw std::runtime_error("the search does not prepare");
                         query.addBindValue(QString::fromStdString(term));
                         if (!query.exec()) throw std::runtime_error("the search failed");
                         while (query.next())
                             hits.emplace_back(query.value(0).toString().toStdString(), query.value(1).toDouble());
                         // Emptying the list after each term lets this check apply to each search
                         // alone; otherwise hits of the first term would hide a later one that
                         // finds nothing.
                         if (hits.empty()) throw std::runtime_error("the search found nothing for " + term);
                         hits.clear();
                     }
                 },
                 {{"a",
                   [&] {
                       for (const std::string& term : SearchTerms()) {
                           auto rows = raw.Run(kRankedSearch, {term});
                           for (bool row = rows.HasRow(); row; row = rows.Next())
                               hits.emplace_back(std::string(rows.Text(0)), rows.Real(1));
                           hits.clear();
                       }
                   }},
                  {"unranked", [&] {
                       for (const std::string& term : SearchTerms()) {
                           auto rows = raw.Run(kUnrankedSearch, {term});
                           for (bool row = rows.HasRow(); row; row = rows.Next()) names.emplace_back(rows.Text(0));
                           names.clear();
                       }
                   }}});
    // The matches are counted after ReadOnlyCase has returned, so these extra queries appear
    // neither in the times nor in the compared statements.
    RawSql counter(HandleOf(kestrix), RawSql::Fresh);
    std::string matches;
    for (const std::string& term : SearchTerms())
        matches += (matches.empty() ? "" : ", ") + ("\"" + term + "\" ") +
                   std::to_string(counter.Run("SELECT count(*) FROM script WHERE script MATCH ?", {term}).Int(0));
    AddNote("Full-text search", "Ranked statement: `" + std::string(kRankedSearch) +
                                    "`; scripts matching each query: " + matches + " (of " + std::to_string(kScripts) +
                                    ").");
}

}  // namespace

void RegisterCatalogueBenchmarks() {
    auto manual = [](benchmark::internal::Benchmark* b, int iterations) {
        b->Iterations(iterations)->UseManualTime()->Unit(benchmark::kMillisecond);
    };
    // Takes a plain function pointer, to which the lambdas without captures below convert, and
    // copies it into the closure. The closure thus stays valid when the benchmarks run after this
    // function has returned.
    auto guarded = [](void (*body)(benchmark::State&)) {
        return [body](benchmark::State& state) { Guard(state, [&] { body(state); }); };
    };
    manual(benchmark::RegisterBenchmark("FindMobRefsTo/Chain1000",
                                        guarded([](benchmark::State& s) { FindMobRefsTo(s, true); })),
           20);
    manual(benchmark::RegisterBenchmark("FindMobRefsTo/FanIn10000",
                                        guarded([](benchmark::State& s) { FindMobRefsTo(s, false); })),
           20);
    // The deletions get few rounds: each one copies and opens two files of 100,000 mobs, and that
    // time passes although the reported figure leaves it out.
    manual(benchmark::RegisterBenchmark("DeleteUnreferencedMobs/50000of100000", guarded(&DeleteUnreferencedMobs)), 3);
    manual(benchmark::RegisterBenchmark("DeleteBins/500of1000bins_100000mobs", guarded(&DeleteBins)), 3);
    manual(benchmark::RegisterBenchmark("LoadBinDataMap/100000bins", guarded(&LoadBinDataMap)), 10);
    manual(benchmark::RegisterBenchmark("GetAllBins/100000bins", guarded(&GetAllBins)), 10);
    manual(benchmark::RegisterBenchmark("ProgressCounts/100000bins", guarded(&ProgressCounts)), 10);
    manual(benchmark::RegisterBenchmark("Search/Ranked/1000scripts", guarded(&RankedSearch)), 20);
}

}  // namespace bench
