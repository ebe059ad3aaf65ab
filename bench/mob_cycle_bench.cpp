// The mob-indexing cycle (FindNextMobToIndex, BeginIndexingMob, EndIndexingMob)
// on projects of growing size, at the start and when 90% of the master clips
// are done, with and without planner statistics (ANALYZE, also as taken at the
// start of the work, and on a project of master clips only), beside the same
// statements through SQLite's C interface. The query plans go to the notes.
#include "bench_cases.h"
#include "support.h"

#include <QSqlQuery>
#include <QVariant>

#include <cstdio>
#include <map>
#include <stdexcept>
#include <tuple>

namespace bench {
namespace {

// Picks one mob of type 7 that has no indexer entry, NULL and 0 both counting as none. Without an
// ORDER BY, which mob comes first follows from the plan SQLite chooses. RawCycle runs this query;
// the two below serve for the recorded plans alone.
const char* const kQueryA =
    "SELECT mob.smpteid, bin.name, bin.id FROM mob, bin, binmob WHERE mob.type = 7 AND (mob.mobindexerid IS NULL OR "
    "mob.mobindexerid = 0) AND (mob.id = binmob.mobid) AND (bin.id = binmob.binid) AND (bin.hostid IS NULL OR "
    "bin.hostid=?) LIMIT 1";
// Looks at mobs that have an entry. Unless an index delivers the starttime order, SQLite must
// collect the matches and sort them before LIMIT 1 can apply.
const char* const kQueryB =
    "SELECT mob.smpteid, bin.name, bin.id, mobindexer.statusid FROM mob, bin, binmob, mobindexer WHERE mob.type = 7 "
    "AND (mobindexer.id = mob.mobindexerid) AND (mobindexer.statusid IN (0, 4, 5, 6, 7)) AND (mob.id = binmob.mobid) "
    "AND (bin.id = binmob.binid) AND (bin.hostid IS NULL OR bin.hostid=?) ORDER BY mobindexer.starttime ASC LIMIT 1";
// Differs from query B in leaving out status 4, the one MarkDone writes. With 1,000 clips at 90%
// done, the 900 entries made there can match B but not C.
const char* const kQueryC =
    "SELECT mob.smpteid, bin.name, bin.id, mobindexer.statusid FROM mob, bin, binmob, mobindexer WHERE mob.type = 7 "
    "AND (mobindexer.id = mob.mobindexerid) AND (mobindexer.statusid IN (0, 5, 6, 7)) AND (mob.id = binmob.mobid) "
    "AND (bin.id = binmob.binid) AND (bin.hostid IS NULL OR bin.hostid=?) ORDER BY mobindexer.starttime ASC LIMIT 1";

const std::string kPatFile = "Bench/clip.pat";
constexpr int kClipsPerBin = 100;

// Completes the first donePercent of the master clips in id order, the order
// in which the cycle takes them when it walks mob_type_idx.
void MarkDone(RawSql& sql, int clips, int donePercent) {
    const int64 indexerId = sql.Run("SELECT max(id) FROM indexer").Int(0);
    // The ids are gathered before any write, so the updates below do not change mob while a select
    // is still walking it.
    std::vector<int64> ids;
    {
        // The division rounds down: 1,000 clips at 90% give LIMIT 900, and 0% gives LIMIT 0, which
        // leaves both loops with nothing to do.
        auto rows = sql.Run("SELECT id FROM mob WHERE type = 7 ORDER BY id LIMIT ?",
                            {int64{static_cast<long long>(clips) * donePercent / 100}});
        for (bool row = rows.HasRow(); row; row = rows.Next()) ids.push_back(rows.Int(0));
    }
    // One transaction holds all the rows; with a commit per statement, 100,000 clips at 90% would
    // take 180,000 commits.
    sql.Run("BEGIN");
    for (int64 mobId : ids) {
        // The patfile text is a temporary bound without a copy. It lives to the end of this full
        // expression, and Run has stepped the insert by then.
        sql.Run(
            "INSERT INTO mobindexer(mobid, indexerid, mobmodified, starttime, stoptime, patfile, statusid) "
            "VALUES(?, ?, 1700000000, '2024-01-01 10:00:00.000', '2024-01-01 10:00:05.000', ?, 4)",
            {mobId, indexerId, "Bench/" + std::to_string(mobId) + ".pat"});
        sql.Run("UPDATE mob SET mobindexerid = ? WHERE id = ?", {sql.LastInsertId(), mobId});
    }
    sql.Run("COMMIT");
}

// clips master clips in bins of 100 and, with others, a sub-clip (type 2)
// after every fourth clip and a sequence (type 1) after every tenth; the
// first donePercent of the clips completed. Built once per shape.
const std::string& CycleFixture(int clips, int donePercent, bool others) {
    static std::map<std::tuple<int, int, bool>, std::string> fixtures;
    // A map keeps its elements in place, so the reference returned stays valid while further
    // shapes are added.
    std::string& path = fixtures[{clips, donePercent, others}];
    if (!path.empty()) return path;
    const std::string file = ScratchPath("cycle-" + std::to_string(clips) + "-" + std::to_string(donePercent) +
                                         (others ? "" : "-masters") + ".db");
    CopyDatabase(SchemaTemplate(), file);
    {
        // The connection closes at the end of this block, before a caller copies the file, because
        // CopyDatabase takes the main database file alone. sql is declared after kestrix and so
        // finalizes its statements first.
        auto kestrix = OpenIndexer(file);
        RawSql sql(HandleOf(*kestrix), RawSql::Reused);
        sql.Run("BEGIN");
        int64 binId = 0;
        for (int i = 0; i < clips; ++i) {
            // Starts a bin at clips 0, 100, 200 and so on, which makes 10 bins for 1,000 clips.
            // The other mobs go into the current bin too.
            if (i % kClipsPerBin == 0) {
                const std::string name = "Bins/Reel " + std::to_string(i / kClipsPerBin + 1) + ".bin";
                sql.Run("INSERT INTO bin(name, type, modified) VALUES(?, 0, 1700000000)", {name});
                binId = sql.LastInsertId();
            }
            char smpte[72];
            // Prefix, index in 16 hex digits and suffix make 32 + 16 + 8 = 56 characters, which
            // fit the buffer with the terminator. For i = 26 the middle part is 000000000000001a.
            std::snprintf(smpte, sizeof smpte, "060a2b340101010101010f0013000000%016x7f7f2a80", i);
            const std::string name = "Clip " + std::to_string(i + 1);
            sql.Run("INSERT INTO mob(smpteid, type, name, modified) VALUES(?, 7, ?, 1700000000)",
                    {std::string_view(smpte), name});
            sql.Run("INSERT INTO binmob(binid, mobid, name, modified) VALUES(?, ?, ?, 1700000000)",
                    {binId, sql.LastInsertId(), name});
            // Both extra kinds can follow one clip: i = 19 meets 19 % 4 == 3 and 19 % 10 == 9. The
            // differing suffixes keep the three smpteids apart. 1,000 clips gain 250 mobs of type
            // 2 and 100 of type 1.
            if (others && i % 4 == 3) {
                std::snprintf(smpte, sizeof smpte, "060a2b340101010101010f0013000000%016x7f7f2c80", i);
                sql.Run("INSERT INTO mob(smpteid, type, name, modified) VALUES(?, 2, ?, 1700000000)",
                        {std::string_view(smpte), "Sub-clip " + std::to_string(i)});
                sql.Run("INSERT INTO binmob(binid, mobid, name, modified) VALUES(?, ?, 'Sub-clip', 1700000000)",
                        {binId, sql.LastInsertId()});
            }
            if (others && i % 10 == 9) {
                std::snprintf(smpte, sizeof smpte, "060a2b340101010101010f0013000000%016x7f7f2b80", i);
                sql.Run("INSERT INTO mob(smpteid, type, name, modified) VALUES(?, 1, ?, 1700000000)",
                        {std::string_view(smpte), "Sequence " + std::to_string(i)});
                sql.Run("INSERT INTO binmob(binid, mobid, name, modified) VALUES(?, ?, 'Sequence', 1700000000)",
                        {binId, sql.LastInsertId()});
            }
        }
        sql.Run("COMMIT");
        // Comes after COMMIT because MarkDone opens a transaction of its own, and SQLite refuses a
        // BEGIN inside another.
        MarkDone(sql, clips, donePercent);
    }
    // Set last, so a build that throws leaves the entry empty and the next call starts over.
    path = file;
    return path;
}

// ---- Query plans ------------------------------------------------------------

// query name -> plan text -> the cases that got it
std::map<std::string, std::map<std::string, std::vector<std::string>>>& Plans() {
    // Filled by RecordPlans while the benchmarks run and read by AddMobCycleNotes. With the plan
    // text as key, cases that got the same plan share one entry.
    static std::map<std::string, std::map<std::string, std::vector<std::string>>> plans;
    return plans;
}

// Asks over the library's own connection, so the answer reflects the indexes and statistics that
// this connection sees.
std::string PlanOf(CKestrix& kestrix, const char* sql) {
    QSqlQuery query(kestrix.GetDatabase());
    query.setForwardOnly(true);
    if (!query.prepare(QStringLiteral("EXPLAIN QUERY PLAN ") + QString::fromUtf8(sql)))
        throw std::runtime_error("EXPLAIN QUERY PLAN failed to prepare");
    query.addBindValue(QVariant(static_cast<qlonglong>(kestrix.GetHost())));
    if (!query.exec()) throw std::runtime_error("EXPLAIN QUERY PLAN failed");
    std::map<int, int> depth;  // node id -> depth
    std::string plan;
    while (query.next()) {
        const int id = query.value(0).toInt();
        const int parent = query.value(1).toInt();
        // SQLite reports a parent before its children, so the parent's depth is known here. A node
        // with parent 0 gets depth 0, its child 1 and the child's child 2, indented four spaces
        // further than the root.
        depth[id] = parent == 0 ? 0 : depth[parent] + 1;
        plan += "    " + std::string(static_cast<std::size_t>(depth[id]) * 2, ' ') + "`" +
                query.value(3).toString().toStdString() + "`\n";
    }
    return plan;
}

void RecordPlans(CKestrix& kestrix, const std::string& label) {
    const std::pair<const char*, const char*> queries[] = {
        {"A (never indexed)", kQueryA}, {"B (re-index completed)", kQueryB}, {"C (retry failed)", kQueryC}};
    for (const auto& query : queries) Plans()[query.first][PlanOf(kestrix, query.second)].push_back(label);
}

// ---- The cycle --------------------------------------------------------------

// The statements of the library's cycle, with its decisions.
void RawCycle(RawSql& sql, int64 hostId, int64 indexerId) {
    std::string smpteid;
    {
        auto next = sql.Run(kQueryA, {hostId});
        if (!next.HasRow()) throw std::runtime_error("raw cycle: no master clip left to index");
        // Copied into a string, because the view that Text returns points into the statement,
        // which ends with this block.
        smpteid = next.Text(0);
    }
    int64 mobId = 0;
    int64 modified = 0;
    {
        auto mob = sql.Run("SELECT id, type, name, modified, mobindexerid FROM mob WHERE smpteid = ?",
                           {std::string_view(smpteid)});
        if (!mob.HasRow()) throw std::runtime_error("raw cycle: the mob is missing");
        mobId = mob.Int(0);
        modified = StoredTime(static_cast<std::uint32_t>(mob.Int(3)));
    }
    int64 entryId = 0;
    {
        // Reads a column that the select above already fetched, to keep the sequence equal to the
        // library's, which CompareCycleStatements compares one by one.
        auto entry = sql.Run("SELECT mobindexerid FROM mob WHERE id = ?", {mobId});
        if (entry.HasRow()) entryId = entry.Int(0);
    }
    // Query A offers mobs whose link is NULL or 0, so a positive id contradicts the selection and
    // stops the run.
    if (entryId > 0) throw std::runtime_error("raw cycle: the mob has an entry already");
    // Placeholders count in text order: indexer, modified time, status and the still empty patfile
    // from the select list, then the mob id of the WHERE. RawCycle opens no transaction, so this
    // insert and the two updates commit one by one and the measured time includes three commits.
    sql.Run(
        "INSERT INTO mobindexer(mobid, indexerid, mobModified, starttime, statusid, patfile) SELECT id, ?, ?, "
        "strftime('%Y-%m-%d %H:%M:%f', 'now'), ?, ? FROM mob WHERE id = ?",
        {indexerId, modified, int64{CKestrix::Indexing}, std::string_view(""), mobId});
    entryId = sql.LastInsertId();
    sql.Run("UPDATE mob SET mobindexerid = ? WHERE id = ?", {entryId, mobId});
    sql.Run(
        "UPDATE mobindexer SET statusid = ?, stoptime = strftime('%Y-%m-%d %H:%M:%f', 'now'), patfile = ? WHERE "
        "id = ?",
        {int64{CKestrix::Completed}, std::string_view(kPatFile), entryId});
}

// Takes the clip that the last cycle completed back to never indexed, so that
// every iteration meets the same state.
void UndoLastCycle(sqlite3* db) {
    RawSql sql(db, RawSql::Fresh);
    // Expects that a cycle has just added an entry. The highest id is taken to be that one;
    // without a cycle it would be an entry of the fixture.
    const int64 entryId = sql.Run("SELECT max(id) FROM mobindexer").Int(0);
    sql.Run("BEGIN");
    // NULL makes the mob match query A again, and the delete below brings the number of entries
    // back to what the case started with.
    sql.Run("UPDATE mob SET mobindexerid = NULL WHERE mobindexerid = ?", {entryId});
    sql.Run("DELETE FROM mobindexer WHERE id = ?", {entryId});
    // Emptied whole, so that rows a round may leave here do not pile up over the iterations.
    sql.Run("DELETE FROM patcleanup");
    sql.Run("COMMIT");
}

// Returns the time of the full cycle, search included, and gives the search alone through
// findSeconds. The smpteid found goes on to BeginIndexingMob; EndIndexingMob is given no mob and
// relies on the Begin call before it on the same object.
double LibraryCycle(CKestrix& kestrix, double& findSeconds) {
    return SecondsOf([&] {
        std::string smpteid, binName;
        int64 binId = 0;
        CKestrix::IndexerStatus status = CKestrix::NoStatus;
        findSeconds = SecondsOf([&] {
            Check(kestrix, kestrix.FindNextMobToIndex(nullptr, smpteid, binName, binId, status, false, false),
                  "FindNextMobToIndex");
        });
        Check(kestrix, kestrix.BeginIndexingMob(smpteid, false), "BeginIndexingMob");
        Check(kestrix, kestrix.EndIndexingMob(CKestrix::Completed, kPatFile), "EndIndexingMob");
    });
}

// None skips ANALYZE and Fresh runs it on the final state. TakenAtStart runs it at 0% done and
// completes the clips afterwards, so the statistics describe a state that has since changed.
enum class Statistics { None, Fresh, TakenAtStart };

// Cases are written as brace lists in this field order. CycleKey uses all five fields; a field
// left out of the key would let two cases overwrite each other's figures.
struct CycleCase {
    int clips;
    int donePercent;
    Statistics statistics;
    bool others;              // mobs of other types beside the master clips
    bool queueIndex = false;  // the kestrix tool's work queue index mob (type, mobindexerid)
};

// Links MobCycle, which records under this key, with AddMobCycleNotes, which looks it up. {1000,
// 90, Fresh, true} gives cycle.analyze.90.1000, and with others false it gives
// cycle.analyze.masters.90.1000.
std::string CycleKey(const CycleCase& c) {
    const char* statistics = c.statistics == Statistics::None    ? "nostats"
                             : c.statistics == Statistics::Fresh ? "analyze"
                                                                 : "stale";
    return std::string("cycle.") + statistics + (c.others ? "." : ".masters.") + (c.queueIndex ? "queue." : "") +
           std::to_string(c.donePercent) + "." + std::to_string(c.clips);
}

std::string CycleLabel(const CycleCase& c) {
    const char* statistics = c.statistics == Statistics::None    ? " without statistics"
                             : c.statistics == Statistics::Fresh ? " with ANALYZE"
                                                                 : " with ANALYZE taken at the start";
    return std::to_string(c.clips) + " clips " + std::to_string(c.donePercent) + "% done" + statistics +
           (c.others ? "" : ", master clips only") + (c.queueIndex ? ", with the work queue index" : "");
}

void RunAnalyze(CKestrix& kestrix) {
    QSqlQuery query(kestrix.GetDatabase());
    if (!query.exec(QStringLiteral("ANALYZE"))) throw std::runtime_error("ANALYZE failed");
}

// Times the library's cycle and the raw one on a single connection to a private copy of the
// fixture. The setup order decides what is measured: index, ANALYZE, completed clips for the stale
// case, and then the plans.
void MobCycle(benchmark::State& state, const CycleCase& c) {
    const std::string path = ScratchPath("cycle-run.db");
    const bool stale = c.statistics == Statistics::TakenAtStart;
    // The stale case copies the fixture at 0%, because its clips must be completed after ANALYZE
    // has run.
    CopyDatabase(CycleFixture(c.clips, stale ? 0 : c.donePercent, c.others), path);
    auto kestrix = OpenIndexer(path);
    sqlite3* db = HandleOf(*kestrix);
    // Added ahead of ANALYZE, so that the statistics cover this index too.
    if (c.queueIndex) AddWorkQueueIndex(db);
    if (c.statistics != Statistics::None) RunAnalyze(*kestrix);
    if (stale) {
        RawSql sql(db, RawSql::Reused);
        MarkDone(sql, c.clips, c.donePercent);
    }
    RecordPlans(*kestrix, CycleLabel(c));
    const int64 indexerId = RawSql(db, RawSql::Fresh).Run("SELECT max(id) FROM indexer").Int(0);
    Timings timings;
    double findTotal = 0.0;
    RawSql raw(db, RawSql::Fresh);
    int round = 0;
    for (auto _ : state) {
        double find = 0.0;
        double library = 0.0;
        // Round 0 starts with the library, round 1 with the raw cycle, and so on. Both undo their
        // work outside the timed call, so the next one meets the same state.
        InTurn(round++,
               {[&] {
                    library = LibraryCycle(*kestrix, find);
                    UndoLastCycle(db);
                },
                [&] {
                    timings.baselines["a"].push_back(SecondsOf([&] { RawCycle(raw, kestrix->GetHost(), indexerId); }));
                    UndoLastCycle(db);
                }});
        timings.library.push_back(library);
        findTotal += find;
        // Only the library's time counts as the iteration; the raw cycle and the undo steps stay
        // out of it.
        state.SetIterationTime(library);
    }
    ReportRates(state, timings, 1.0, "cycles");
    const double iterations = static_cast<double>(state.iterations());
    state.counters["find_ms"] = findTotal / iterations * 1e3;
    RecordFigure(CycleKey(c), timings.Library() / iterations);
    RecordFigure(CycleKey(c) + ".find", findTotal / iterations);
}

// Checks once that baseline (a) runs what the library runs in one cycle.
void CompareCycleStatements() {
    // Two files with equal contents, so that the first cycle cannot change what the second one
    // finds.
    const std::string libraryPath = ScratchPath("trace-cycle-library.db");
    const std::string rawPath = ScratchPath("trace-cycle-a.db");
    CopyDatabase(CycleFixture(1000, 0, true), libraryPath);
    CopyDatabase(CycleFixture(1000, 0, true), rawPath);
    auto library = OpenIndexer(libraryPath);
    auto owner = OpenIndexer(rawPath);
    std::vector<std::string> libraryStatements, rawStatements;
    {
        StatementTrace trace(HandleOf(*library));
        double find = 0.0;
        LibraryCycle(*library, find);
        libraryStatements = trace.Statements();
    }
    {
        RawSql sql(HandleOf(*owner), RawSql::Fresh);
        // Read before the trace starts, since this query is not part of the cycle.
        const int64 indexerId = sql.Run("SELECT max(id) FROM indexer").Int(0);
        StatementTrace trace(HandleOf(*owner));
        RawCycle(sql, owner->GetHost(), indexerId);
        rawStatements = trace.Statements();
    }
    NoteStatementComparison("mob cycle", libraryStatements, rawStatements);
}

}  // namespace

void RegisterMobCycleBenchmarks() {
    benchmark::RegisterBenchmark("Check/MobCycleStatements",
                                 [](benchmark::State& state) {
                                     Guard(state, [&] {
                                         for (auto _ : state) CompareCycleStatements();
                                     });
                                 })
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    std::vector<std::pair<std::string, CycleCase>> cases;
    // Gives 2 x 2 x 2 x 3 = 24 cases, with others true throughout, under names such as
    // MobCycle/QueueIndex/NoStats/Done90/10000.
    for (const bool queueIndex : {false, true}) {
        for (const Statistics statistics : {Statistics::None, Statistics::Fresh}) {
            for (int donePercent : {0, 90}) {
                for (int clips : {1000, 10000, 100000}) {
                    const std::string name = std::string("MobCycle/") + (queueIndex ? "QueueIndex/" : "") +
                                             (statistics == Statistics::None ? "NoStats" : "Analyze") + "/" +
                                             (donePercent == 0 ? "Start" : "Done90") + "/" + std::to_string(clips);
                    cases.push_back({name, {clips, donePercent, statistics, true, queueIndex}});
                }
            }
        }
    }
    for (int clips : {1000, 100000}) {
        cases.push_back(
            {"MobCycle/AnalyzeAtStart/Done90/" + std::to_string(clips), {clips, 90, Statistics::TakenAtStart, true}});
        cases.push_back(
            {"MobCycle/Analyze/Done90/MastersOnly/" + std::to_string(clips), {clips, 90, Statistics::Fresh, false}});
    }
    for (const auto& entry : cases) {
        const CycleCase c = entry.second;
        // True for two cases: 100,000 clips at 90% done without statistics, and with those taken
        // at the start, both without the queue index. They run 20 iterations instead of 60.
        const bool slow =
            c.clips == 100000 && c.donePercent == 90 && c.statistics != Statistics::Fresh && !c.queueIndex;
        // c is captured by value, because the lambda is called after this loop has ended.
        // UseManualTime goes with the SetIterationTime call in MobCycle.
        benchmark::RegisterBenchmark(entry.first.c_str(),
                                     [c](benchmark::State& state) { Guard(state, [&] { MobCycle(state, c); }); })
            ->Iterations(slow ? 20 : 60)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
}

// Call it after the benchmarks have run; until then there are no plans or figures to report.
void AddMobCycleNotes() {
    for (const auto& query : Plans()) {
        for (const auto& plan : query.second) {
            std::string cases;
            for (const std::string& label : plan.second) cases += (cases.empty() ? "" : "; ") + label;
            AddNote("EXPLAIN QUERY PLAN of the selection queries",
                    "Query " + query.first + ", for " + cases + ":\n" + plan.first);
        }
    }
    struct Comparison {
        const char* label;
        CycleCase small;
        CycleCase large;
        double limit;  // the most the cycle may grow from the small project to the large; 0: none
    };
    const Comparison comparisons[] = {
        {"with ANALYZE, start", {1000, 0, Statistics::Fresh, true}, {100000, 0, Statistics::Fresh, true}, 2.0},
        {"with ANALYZE, 90% done", {1000, 90, Statistics::Fresh, true}, {100000, 90, Statistics::Fresh, true}, 2.0},
        {"with ANALYZE, 90% done, master clips only",
         {1000, 90, Statistics::Fresh, false},
         {100000, 90, Statistics::Fresh, false},
         2.0},
        {"with ANALYZE taken at the start, 90% done",
         {1000, 90, Statistics::TakenAtStart, true},
         {100000, 90, Statistics::TakenAtStart, true},
         0},
        {"without statistics, start", {1000, 0, Statistics::None, true}, {100000, 0, Statistics::None, true}, 0},
        {"without statistics, 90% done", {1000, 90, Statistics::None, true}, {100000, 90, Statistics::None, true}, 0},
        {"work queue index, without statistics, start",
         {1000, 0, Statistics::None, true, true},
         {100000, 0, Statistics::None, true, true},
         1.2},
        {"work queue index, without statistics, 90% done",
         {1000, 90, Statistics::None, true, true},
         {100000, 90, Statistics::None, true, true},
         1.2},
        {"work queue index, with ANALYZE, start",
         {1000, 0, Statistics::Fresh, true, true},
         {100000, 0, Statistics::Fresh, true, true},
         1.2},
        {"work queue index, with ANALYZE, 90% done",
         {1000, 90, Statistics::Fresh, true, true},
         {100000, 90, Statistics::Fresh, true, true},
         1.2},
    };
    for (const Comparison& comparison : comparisons) {
        // Figure gives -1 for a key that was not recorded, for example when a filter left the case
        // out. Such pairs are skipped below, which also keeps a zero cycle time out of the
        // division.
        const double small = Figure(CycleKey(comparison.small));
        const double large = Figure(CycleKey(comparison.large));
        const double smallFind = Figure(CycleKey(comparison.small) + ".find");
        const double largeFind = Figure(CycleKey(comparison.large) + ".find");
        if (small <= 0.0 || large <= 0.0) continue;
        // Stays empty for a limit of 0. Growth from 2 ms to 3 ms is x1.50, which is ABOVE a limit
        // of 1.2 and within one of 2.0.
        char verdict[32] = "";
        if (comparison.limit > 0)
            std::snprintf(verdict, sizeof verdict, ", %s %.1fx", large / small <= comparison.limit ? "within" : "ABOVE",
                          comparison.limit);
        char line[320];
        std::snprintf(line, sizeof line,
                      "%s: cycle %.3f ms at 1,000 clips, %.3f ms at 100,000 (x%.2f%s); of which "
                      "FindNextMobToIndex %.3f ms and %.3f ms (x%.2f)",
                      comparison.label, small * 1e3, large * 1e3, large / small, verdict, smallFind * 1e3,
                      largeFind * 1e3, largeFind / smallFind);
        AddNote("Cycle time per master clip, 100,000 against 1,000 clips", line);
    }
}

}  // namespace bench
