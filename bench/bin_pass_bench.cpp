// The bin-indexing pass, the library's typical write road, beside the same
// statements run through SQLite's C interface: (a) every statement prepared
// afresh, as the library must, and (b) prepared statements kept and reset,
// the limit of SQLite itself; and (qt) through Qt's SQL layer alone, which
// tells the library's own cost from Qt's.
#include "bench_cases.h"
#include "bin_pass.h"
#include "support.h"

#include <array>
#include <cstdio>
#include <stdexcept>

namespace bench {
namespace {

// Position matters: a name at index c goes with values[c] of a MobRecord, so these eight take
// values[0] to values[7]. A new name here also needs a longer values array and a new entry in
// MakeBin.
const std::array<std::string, 8> kSystemColumns = {"Name", "Start",  "End",           "Duration",
                                                   "Tape", "Tracks", "Creation Date", "Video"};
// These names follow the system columns in the values array, offset by eight: "Take" at index 2
// reads values[10].
const std::array<std::string, 4> kCustomColumns = {"Comments", "Scene", "Take", "Camera Roll"};

// The statements of the library's pass, in its order, with its decisions,
// through RawSql (baselines a and b) or QtSql (Qt's layer alone).
template <typename Sql>
class PassStatements {
public:
    PassStatements(Sql& sql, int64 indexerId) : m_sql(sql), m_indexerId(indexerId) {}

    // With transaction false the pass is RunPass alone, each statement committing for itself, and
    // the early return also skips the step that waits for the commit. With it true, the foreign
    // key setting found at the start is put back at the end.
    void Run(const BinRecord& bin, unsigned long modified, bool transaction) {
        if (!transaction) return RunPass(bin, modified);
        // The library runs explicit transactions with foreign keys enforced.
        const bool enforced = m_sql.Run("PRAGMA foreign_keys").Int(0) != 0;
        // This has to come before BEGIN, since SQLite ignores a change of foreign_keys while a
        // transaction is open. For the same reason the setting is put back after COMMIT.
        if (!enforced) m_sql.Run("PRAGMA foreign_keys = 1");
        m_sql.Run("BEGIN TRANSACTION");
        RunPass(bin, modified);
        m_sql.Run("COMMIT");
        if (!enforced) m_sql.Run("PRAGMA foreign_keys = 0");
        if (m_removeAfterCommit) RemoveStalePatFilesOf(m_sql);
    }

private:
    // The calls hand their results on through the members: BeginBin sets the bin and log ids,
    // AddMob sets the membership id, and AddColumn writes under that membership. AddColumn must
    // therefore follow the AddMob of its own mob, and the closing update needs the log id from
    // BeginBin.
    void RunPass(const BinRecord& bin, unsigned long modified) {
        BeginBin(bin.name, modified);
        for (const MobRecord& mob : bin.mobs) {
            AddMob(mob);
            for (std::size_t c = 0; c < kSystemColumns.size(); ++c) AddColumn(0, kSystemColumns[c], mob.values[c]);
            for (std::size_t c = 0; c < kCustomColumns.size(); ++c)
                AddColumn(1, kCustomColumns[c], mob.values[kSystemColumns.size() + c]);
            // The reference uses the id that MakeBin foretold, not the id AddMob found or
            // inserted, so the two must agree. The offset is derived from the target: a reference
            // to mob 2 gets 25.0 seconds.
            for (int64 ref : mob.refs)
                m_sql.Run(
                    "INSERT OR REPLACE INTO mobref(mobid, refmobid, offsetinsecs, durationinsecs) VALUES(?, ?, ?, ?)",
                    {mob.id, ref, 12.5 * static_cast<double>(ref), 4.0});
        }
        m_sql.Run("UPDATE binindexer SET statusid = ?, stoptime = datetime('now') WHERE id = ?",
                  {int64{CKestrix::Completed}, m_logId});
        // The clean-up runs only when BeginBin emptied a known bin; for a new bin the && stops
        // before the call. Its result is kept for Run, which acts on it after the commit.
        m_removeAfterCommit = m_binMobsDeleted && DeleteUnreferencedMobsOf(m_sql);
    }

    // Finds the bin by name or creates it, and opens its log entry. A known bin loses its
    // memberships here, so AddMob can insert them again; a new bin skips the log lookup, the
    // up-to-date check and the delete.
    void BeginBin(const std::string& name, unsigned long modified) {
        int64 logId = 0;
        int64 status = 0;
        bool known = false;
        unsigned long stored = 0;
        {
            auto bin = m_sql.Run("SELECT id, type, modified, binindexerid FROM bin WHERE name = ?", {name});
            if (bin.HasRow()) {
                known = true;
                m_binId = bin.Int(0);
                // The cast keeps the low 32 bits as an unsigned number, so a time stored as a
                // negative integer still compares correctly with the caller's time.
                stored = static_cast<std::uint32_t>(bin.Int(2));
                logId = bin.Int(3);
            }
        }
        if (known && logId > 0) {
            auto log = m_sql.Run("SELECT binindexer.statusid FROM binindexer WHERE binindexer.id = ?", {logId});
            if (log.HasRow()) status = log.Int(0);
        }
        m_binMobsDeleted = false;
        if (known) {
            // Unsigned 32-bit subtraction wraps, so a bin that is one hour older than the stored
            // time gives 4294963696, which is 2^32 - 3600. The test below thus accepts equal times
            // and times exactly one hour apart either way, while the re-index cases, one second
            // later, give 1 and go on.
            const std::uint32_t difference = static_cast<std::uint32_t>(modified - stored);
            const bool unchanged = difference == 0 || difference == 3600 || difference == 0xFFFFFFFFu - 3599;
            // A bin counts as up to date only if it has a log entry, its time is unchanged and the
            // last run was not aborted. The benchmarks must not get here, as a skipped pass would
            // be timed as if it had done the work, hence the exception.
            if (logId > 0 && unchanged && status != CKestrix::Aborted)
                throw std::runtime_error("raw pass: the bin is up to date");
            m_sql.Run("UPDATE bin SET name = ?, type = ?, modified = ? WHERE id = ?",
                      {name, int64{CKestrix::Bin}, StoredTime(modified), m_binId});
            ForeignKeyScopeOf<Sql> scope(m_sql);
            m_sql.Run("DELETE FROM binmob WHERE binid = ?", {m_binId});
            m_binMobsDeleted = true;
        } else {
            m_sql.Run("INSERT INTO bin(name, type, modified) VALUES(?, ?, ?)",
                      {name, int64{CKestrix::Bin}, StoredTime(modified)});
            m_binId = m_sql.LastInsertId();
        }
        // A bin that already has a log entry keeps it: the row is set back to indexing with an
        // empty stop time, and bin.binindexerid stays right as it is. Only a bin without one goes
        // on to the insert below.
        if (logId > 0) {
            m_sql.Run(
                "UPDATE binindexer SET indexerid = ?, binModified = ?, starttime = datetime('now'), stoptime = ?, "
                "statusid = ? WHERE id = ?",
                {m_indexerId, StoredTime(modified), std::string_view(""), int64{CKestrix::Indexing}, logId});
            m_logId = logId;
            return;
        }
        m_sql.Run(
            "INSERT INTO binindexer(binid, indexerid, binModified, starttime, statusid) VALUES(?, ?, ?, "
            "datetime('now'), ?)",
            {m_binId, m_indexerId, StoredTime(modified), int64{CKestrix::Indexing}});
        m_logId = m_sql.LastInsertId();
        // Bin and log entry point at each other, so a new pair takes three steps: insert the bin,
        // insert the log entry with the bin's id, then write the log entry's id back into the bin.
        m_sql.Run("UPDATE bin SET binindexerid = ? WHERE id = ?", {m_logId, m_binId});
    }

    // Looks the mob up by smpteid, so a mob known from another bin is reused and not inserted
    // twice. Whichever way the mob is found, the method ends with a new binmob row whose id
    // AddColumn needs.
    void AddMob(const MobRecord& mob) {
        int64 mobId = 0;
        unsigned long stored = 0;
        {
            auto found =
                m_sql.Run("SELECT id, type, name, modified, mobindexerid FROM mob WHERE smpteid = ?", {mob.smpteid});
            if (found.HasRow()) {
                mobId = found.Int(0);
                stored = static_cast<std::uint32_t>(found.Int(3));
            }
        }
        if (mobId > 0) {
            // Only a strictly newer time rewrites the mob row. In the re-index cases the bin's
            // time moves on by one second but the mobs keep theirs, so this update does not run
            // there.
            if (static_cast<std::uint32_t>(mob.modified) > stored)
                m_sql.Run("UPDATE mob SET name = ?, type = ?, modified = ? WHERE id = ?",
                          {mob.name, int64{mob.type}, StoredTime(mob.modified), mobId});
            if (m_binMobsDeleted) {
                ForeignKeyScopeOf<Sql> scope(m_sql);
                // BeginBin has already emptied the bin, so within a pass this matches a row only
                // if the same mob was added earlier in that pass. The statement still runs for
                // each known mob, as part of the sequence being compared.
                m_sql.Run("DELETE FROM binmob WHERE mobid = ? AND binid = ?", {mobId, m_binId});
                m_sql.Run("DELETE FROM mobref WHERE mobid = ?", {mobId});
            }
        } else {
            m_sql.Run("INSERT INTO mob(smpteid, type, name, modified) VALUES(?, ?, ?, ?)",
                      {mob.smpteid, int64{mob.type}, mob.name, StoredTime(mob.modified)});
            mobId = m_sql.LastInsertId();
        }
        // Selecting the id from mob, instead of binding it as a plain value, inserts nothing if
        // the mob has been deleted meanwhile. The change count of 0 then reveals it, and no column
        // values are written under a stale membership id.
        m_sql.Run("INSERT INTO binmob(binid, mobid, name, modified) SELECT ?, id, ?, ? FROM mob WHERE id = ?",
                  {m_binId, mob.name, StoredTime(mob.modified), mobId});
        if (m_sql.Changes() == 0) throw std::runtime_error("pass: the mob went before its membership");
        m_binMobId = m_sql.LastInsertId();
    }

    // The column's id is looked up again for each value and is not cached. In a new file the first
    // mob creates the 12 column rows; the mobs after it find them, at one SELECT and one INSERT
    // for each value.
    void AddColumn(int64 custom, const std::string& name, const std::string& value) {
        int64 columnId = 0;
        {
            auto found = m_sql.Run("SELECT id FROM bincolumn WHERE custom = ? AND name = ?", {custom, name});
            if (found.HasRow()) columnId = found.Int(0);
        }
        if (columnId <= 0) {
            m_sql.Run("INSERT INTO bincolumn(custom, name) VALUES(?, ?)", {custom, name});
            columnId = m_sql.LastInsertId();
        }
        m_sql.Run("INSERT INTO columndata(binmobid, bincolumnid, value) VALUES(?, ?, ?)",
                  {m_binMobId, columnId, value});
    }

    Sql& m_sql;
    int64 m_indexerId;
    int64 m_binId = 0;
    int64 m_logId = 0;
    // The id of the binmob row, not of the mob: column values belong to a mob's membership in one
    // bin.
    int64 m_binMobId = 0;
    // Set anew by BeginBin in each pass. It makes AddMob clear the old references of a known mob,
    // and it lets the clean-up at the end of RunPass run.
    bool m_binMobsDeleted = false;
    bool m_removeAfterCommit = false;
};

constexpr unsigned long kBinModified = 1700000000UL;
const char* const kBinName = "Project Bins/Scene 12.bin";

// Takes the highest indexer id in the file, so it must run after OpenIndexer; the callers here
// open the file first.
int64 IndexerIdOf(sqlite3* db) {
    RawSql sql(db, RawSql::Fresh);
    return sql.Run("SELECT max(id) FROM indexer").Int(0);
}

// A database that already holds the bin after one pass, for re-indexing.
std::string IndexedFixture(const BinRecord& bin) {
    // The mob count in the name keeps fixtures of different sizes apart. The connection closes
    // when the function returns, so callers copy a file that this connection no longer holds open.
    const std::string path = ScratchPath("indexed-" + std::to_string(bin.mobs.size()) + ".db");
    CopyDatabase(SchemaTemplate(), path);
    auto kestrix = OpenIndexer(path);
    LibraryPass(*kestrix, bin, kBinModified, true);
    return path;
}

// The label becomes the middle of the figure's key, such as "pass.reindex.1000", and
// AddBinPassNotes looks the figures up by these literal keys. A changed label or size must be
// changed there too.
struct PassCase {
    const char* label;
    bool transaction;
    bool reindex;
    CKestrix::FileSystem fileSystem;
};

// The library, (a), (b) and Qt's layer alone, each on its own copy of the
// same starting file; and the library again on a copy that has the tool's
// work queue index (idx), for the index's cost in a pass.
void BinPass(benchmark::State& state, PassCase pass) {
    const BinRecord bin = MakeBin(kBinName, static_cast<int>(state.range(0)));
    const std::string start = pass.reindex ? IndexedFixture(bin) : SchemaTemplate(pass.fileSystem);
    const unsigned long modified = pass.reindex ? kBinModified + 1 : kBinModified;
    const std::string libraryPath = ScratchPath("pass-library.db");
    const std::string freshPath = ScratchPath("pass-a.db");
    const std::string reusedPath = ScratchPath("pass-b.db");
    const std::string qtPath = ScratchPath("pass-qt.db");
    const std::string indexedPath = ScratchPath("pass-library-idx.db");
    Timings timings;
    int round = 0;
    for (auto _ : state) {
        // Each round starts from new copies, since a pass changes its file: a second pass over the
        // same one would find the bin known. Copying and opening happen outside the timed calls.
        for (const std::string* path : {&libraryPath, &freshPath, &reusedPath, &qtPath, &indexedPath})
            CopyDatabase(start, *path);
        auto library = OpenIndexer(libraryPath, pass.fileSystem);
        auto indexed = OpenIndexer(indexedPath, pass.fileSystem);
        AddWorkQueueIndex(HandleOf(*indexed));
        auto freshOwner = OpenIndexer(freshPath, pass.fileSystem);
        auto reusedOwner = OpenIndexer(reusedPath, pass.fileSystem);
        auto qtOwner = OpenIndexer(qtPath, pass.fileSystem);
        RawSql fresh(HandleOf(*freshOwner), RawSql::Fresh);
        RawSql reused(HandleOf(*reusedOwner), RawSql::Reused);
        QtSql qt(*qtOwner);
        PassStatements<RawSql> freshPass(fresh, IndexerIdOf(HandleOf(*freshOwner)));
        PassStatements<RawSql> reusedPass(reused, IndexerIdOf(HandleOf(*reusedOwner)));
        PassStatements<QtSql> qtPass(qt, IndexerIdOf(HandleOf(*qtOwner)));
        double libraryTime = 0.0;
        // Makes a closure that times one baseline. It copies name, because that parameter is gone
        // by the time the closure runs, while statements refers to an object of the surrounding
        // loop body.
        auto timed = [&](const char* name, auto& statements) {
            return [&, name] {
                timings.baselines[name].push_back(SecondsOf([&] { statements.Run(bin, modified, pass.transaction); }));
            };
        };
        InTurn(round++,
               {[&] { libraryTime = SecondsOf([&] { LibraryPass(*library, bin, modified, pass.transaction); }); },
                timed("a", freshPass), timed("b", reusedPass), timed("qt", qtPass), [&] {
                    timings.baselines["idx"].push_back(
                        SecondsOf([&] { LibraryPass(*indexed, bin, modified, pass.transaction); }));
                }});
        timings.library.push_back(libraryTime);
        state.SetIterationTime(libraryTime);
    }
    ReportRates(state, timings, static_cast<double>(bin.mobs.size()), "mobs");
    const std::string key = std::string("pass.") + pass.label + "." + std::to_string(bin.mobs.size());
    for (const char* baseline : {"a", "b", "qt", "idx"})
        RecordFigure(key + ".lib/" + baseline, timings.Ratio(baseline));
}

// Traces a small pass through the library and through baseline (a) and notes
// whether they ran the same statements.
void CompareStatementSequences() {
    const BinRecord bin = MakeBin(kBinName, 3);
    const std::string indexed = IndexedFixture(bin);
    for (bool reindex : {false, true}) {
        const std::string start = reindex ? indexed : SchemaTemplate();
        const unsigned long modified = reindex ? kBinModified + 1 : kBinModified;
        CopyDatabase(start, ScratchPath("trace-library.db"));
        CopyDatabase(start, ScratchPath("trace-a.db"));
        auto library = OpenIndexer(ScratchPath("trace-library.db"));
        auto owner = OpenIndexer(ScratchPath("trace-a.db"));
        RawSql sql(HandleOf(*owner), RawSql::Fresh);
        // The indexer id is read here, before the traces start, so that this extra SELECT does not
        // show up as a difference between the two sequences.
        PassStatements<RawSql> raw(sql, IndexerIdOf(HandleOf(*owner)));
        std::vector<std::string> libraryStatements, rawStatements;
        {
            StatementTrace trace(HandleOf(*library));
            LibraryPass(*library, bin, modified, true);
            libraryStatements = trace.Statements();
        }
        {
            StatementTrace trace(HandleOf(*owner));
            raw.Run(bin, modified, true);
            rawStatements = trace.Statements();
        }
        NoteStatementComparison(
            std::string("bin pass, ") + (reindex ? "re-index of a known bin" : "new bin") + ", 3 mobs",
            libraryStatements, rawStatements);
    }
}

}  // namespace

void AddBinPassNotes() {
    struct Line {
        const char* label;
        const char* key;
    };
    const Line lines[] = {{"new bin of 1,000 mobs in a transaction", "pass.transaction.1000"},
                          {"new bin of 10,000 mobs in a transaction", "pass.transaction.10000"},
                          {"re-index of a bin of 1,000 mobs in a transaction", "pass.reindex.1000"},
                          {"new bin of 5 mobs in autocommit, default storage", "pass.autocommit.default.5"},
                          {"new bin of 5 mobs in autocommit, change-marker layer", "pass.autocommit.dot.5"}};
    for (const Line& line : lines) {
        const std::string key = line.key;
        const double a = Figure(key + ".lib/a");
        if (a <= 0.0) continue;
        char text[256];
        // The limit is inclusive and tested before rounding: a ratio of 1.504 prints as 1.50 but
        // is marked ABOVE.
        std::snprintf(text, sizeof text, "%s: lib/a %.2f (%s 1.5), lib/b %.2f, lib/qt %.2f", line.label, a,
                      a <= 1.5 ? "within" : "ABOVE", Figure(key + ".lib/b"), Figure(key + ".lib/qt"));
        AddNote("Bin pass against the raw C interface (median of the per-iteration time ratios)", text);
        const double indexed = Figure(key + ".lib/idx");
        if (indexed <= 0.0) continue;
        // The figure is the time without the index over the time with it, so its inverse gives the
        // cost of the index: 0.98 gives 1 / 0.98 - 1, printed as +2.04%.
        std::snprintf(text, sizeof text, "%s: %+.2f%% with the work queue index (median of the per-iteration ratios)",
                      line.label, (1.0 / indexed - 1.0) * 100.0);
        AddNote("Bin pass on a file with the work queue index mob (type, mobindexerid)", text);
    }
}

void RegisterBinPassBenchmarks() {
    benchmark::RegisterBenchmark("Check/BinPassStatements",
                                 [](benchmark::State& state) {
                                     Guard(state, [&] {
                                         for (auto _ : state) CompareStatementSequences();
                                     });
                                 })
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    struct Registration {
        const char* name;
        PassCase pass;
        std::vector<int64_t> sizes;
        int iterations;
    };
    const Registration registrations[] = {
        {"BinPass/Transaction/NewBin", {"transaction", true, false, CKestrix::DefaultFileSystem}, {1000}, 10},
        {"BinPass/Transaction/NewBin", {"transaction", true, false, CKestrix::DefaultFileSystem}, {10000}, 3},
        {"BinPass/Transaction/Reindex", {"reindex", true, true, CKestrix::DefaultFileSystem}, {1000}, 6},
        {"BinPass/Autocommit/Default", {"autocommit.default", false, false, CKestrix::DefaultFileSystem}, {5}, 6},
        {"BinPass/Autocommit/ChangeMarker", {"autocommit.dot", false, false, CKestrix::DotFileSystem}, {5}, 6},
    };
    for (const Registration& r : registrations) {
        // The closure runs long after this function has returned and the registrations array is
        // gone, so it captures a copy of the case. The label inside stays valid because it points
        // to a string literal.
        const PassCase pass = r.pass;
        auto* b = benchmark::RegisterBenchmark(
            r.name, [pass](benchmark::State& state) { Guard(state, [&] { BinPass(state, pass); }); });
        for (int64_t size : r.sizes) b->Arg(size);
        b->Iterations(r.iterations)->UseManualTime()->Unit(benchmark::kMillisecond);
    }
}

BinRecord MakeBin(const std::string& name, int mobCount, int64 firstId) {
    BinRecord bin{name, {}};
    bin.mobs.resize(static_cast<std::size_t>(mobCount));
    for (int i = 0; i < mobCount; ++i) {
        MobRecord& mob = bin.mobs[static_cast<std::size_t>(i)];
        mob.id = firstId + i + 1;
        char smpte[80];
        // The counter i goes into the first 16 digits after the prefix, so the mobs of one bin
        // have distinct smpteids. The result has 64 characters and fits the buffer.
        std::snprintf(smpte, sizeof smpte, "060a2b340101010101010f0013000000%016llx%016llx",
                      0x5a1c3d2e8f4b0b8eULL + static_cast<unsigned long long>(i), 0x060e2b347f7f2a80ULL);
        mob.smpteid = smpte;
        mob.type = i % 4 == 3 ? 2 : 7;
        mob.name = "Clip " + std::to_string(i + 1) + " - Scene " + std::to_string(i / 12 + 1);
        mob.modified = 1700000000UL + static_cast<unsigned long>(i);
        // The order must match kSystemColumns followed by kCustomColumns. The seconds run from 10
        // to 59, which keeps them at two digits; mob i = 12 gets scene 2, take 1.
        mob.values = {mob.name,
                      "01:00:" + std::to_string(10 + i % 50) + ":00",
                      "01:00:" + std::to_string(10 + i % 50) + ":12",
                      "00:00:00:12",
                      "Tape " + std::to_string(i % 40),
                      "V1 A1-2",
                      "2023-11-14 22:13:20",
                      "HD 1080p25",
                      "take looked good, " + std::to_string(i),
                      std::to_string(i / 12 + 1),
                      std::to_string(i % 12 + 1),
                      "A" + std::to_string(i % 7)};
        // With firstId 0, mob 1 refers to itself twice, mob 2 to mobs 1 and 2, and mob 3 to mobs 2
        // and 1. No reference points forward, so its target is already stored when the pass writes
        // it.
        mob.refs = {mob.id > firstId + 1 ? mob.id - 1 : mob.id, mob.id > firstId + 2 ? mob.id - 2 : mob.id};
    }
    return bin;
}

// Makes the library calls that PassStatements imitates statement by statement. A change to the
// order or the arguments here needs the same change there, or CompareStatementSequences will note
// a difference and the ratios will compare unlike work.
void LibraryPass(CKestrix& kestrix, const BinRecord& bin, unsigned long modified, bool transaction) {
    if (transaction) Check(kestrix, kestrix.BeginTransaction(), "BeginTransaction");
    Check(kestrix, kestrix.BeginIndexingBin(bin.name, CKestrix::Bin, modified, false), "BeginIndexingBin");
    for (const MobRecord& mob : bin.mobs) {
        Check(kestrix, kestrix.BeginAddMob(mob.smpteid, mob.type, mob.name, mob.modified), "BeginAddMob");
        for (std::size_t c = 0; c < kSystemColumns.size(); ++c)
            Check(kestrix, kestrix.AddMobSystemColumn(kSystemColumns[c], mob.values[c]), "AddMobSystemColumn");
        for (std::size_t c = 0; c < kCustomColumns.size(); ++c)
            Check(kestrix, kestrix.AddMobCustomColumn(kCustomColumns[c], mob.values[kSystemColumns.size() + c]),
                  "AddMobCustomColumn");
        kestrix.EndAddMob();
        for (int64 ref : mob.refs)
            Check(kestrix, kestrix.AddMobRef(mob.id, ref, 12.5 * static_cast<double>(ref), 4.0), "AddMobRef");
    }
    Check(kestrix, kestrix.EndIndexingBin(CKestrix::Completed), "EndIndexingBin");
    if (transaction) Check(kestrix, kestrix.Commit(), "Commit");
}


}  // namespace bench
