// Shared pieces of the benchmarks: scratch files, raw SQLite access beside the
// library on the same files, timing, and the notes printed after the table.
#pragma once

#include <kestrix/kestrix.h>

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace bench {

using int64 = std::int64_t;

// ---- Files ----------------------------------------------------------------

// A directory for the run's databases on the disk that holds the temp dir
// (not a RAM disk, so commits pay for their syncs); removed at exit.
const std::string& ScratchDir();
std::string ScratchPath(const std::string& name);
// Copies a closed database file over `to`, dropping a stale journal and marker.
void CopyDatabase(const std::string& from, const std::string& to);
void RemoveDatabase(const std::string& path);

// A closed, empty database of the current schema, made once per kind of
// storage through the library (the change-marker layer gives it larger pages).
const std::string& SchemaTemplate(CKestrix::FileSystem fileSystem = CKestrix::DefaultFileSystem);

// ---- The library and its connection ---------------------------------------

// Opens the library on path and declares an indexer as an index service does
// (which also leaves foreign-key enforcement off, and runs the schema step).
// Adds the kestrix tool's work queue index, mob (type, mobindexerid), as
// its init, optimize and work commands do.
void AddWorkQueueIndex(sqlite3* db);

std::unique_ptr<CKestrix> OpenIndexer(const std::string& path,
                                      CKestrix::FileSystem fileSystem = CKestrix::DefaultFileSystem);
// SQLite's handle of the library's connection, reached through GetDatabase().
sqlite3* HandleOf(CKestrix& kestrix);
// Throws std::runtime_error naming the call and the library's last error.
void Check(CKestrix& kestrix, bool ok, const char* what);
// The time stored for a modified time: its 32 bits read as a signed number.
inline int64 StoredTime(unsigned long seconds) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(seconds));
}

// ---- Raw SQLite -------------------------------------------------------------

using Value = std::variant<std::nullptr_t, int64, double, std::string_view>;

// Runs statements through SQLite's C interface, either preparing every
// statement afresh (the library's rule) or keeping one prepared statement per
// SQL text and resetting it (the limit of what SQLite can do). Every failure
// throws std::runtime_error: a baseline that fails is a bug of the benchmark.
class RawSql {
public:
    enum Mode { Fresh, Reused };

    // The executed statement, stepped once; finished when it goes.
    class Result {
    public:
        Result(RawSql& owner, sqlite3_stmt* statement, bool kept);
        Result(Result&& other) noexcept;
        Result(const Result&) = delete;
        Result& operator=(const Result&) = delete;
        ~Result();

        bool HasRow() const { return m_hasRow; }
        bool Next();
        int64 Int(int column) const { return sqlite3_column_int64(m_statement, column); }
        double Real(int column) const { return sqlite3_column_double(m_statement, column); }
        std::string_view Text(int column) const;

    private:
        RawSql* m_owner;
        sqlite3_stmt* m_statement;
        bool m_kept;
        bool m_hasRow;
    };

    RawSql(sqlite3* db, Mode mode);
    ~RawSql();
    RawSql(const RawSql&) = delete;
    RawSql& operator=(const RawSql&) = delete;

    // sql must be a text that lives as long as this object (a literal): it
    // keys the statement kept in Reused mode.
    Result Run(const char* sql, std::initializer_list<Value> values = {});
    // A text made at run time; always prepared afresh.
    Result RunText(const std::string& sql, std::initializer_list<Value> values = {});
    int64 LastInsertId() const { return sqlite3_last_insert_rowid(m_db); }
    int Changes() const { return sqlite3_changes(m_db); }
    sqlite3* Handle() const { return m_db; }

private:
    Result Execute(sqlite3_stmt* statement, bool kept, std::initializer_list<Value> values, const char* sql);
    [[noreturn]] void Fail(const char* what, const char* sql) const;

    sqlite3* m_db;
    Mode m_mode;
    std::unordered_map<const char*, sqlite3_stmt*> m_kept;
};

// The same interface over Qt's SQL layer on the library's connection: a fresh
// forward-only QSqlQuery per statement, prepared and bound positionally, as
// the library runs its statements, without the library around it.
class QtSql {
public:
    class Result {
    public:
        explicit Result(QSqlQuery&& query);
        bool HasRow() const { return m_hasRow; }
        bool Next() { return m_hasRow = m_query.next(); }
        int64 Int(int column) const { return m_query.value(column).toLongLong(); }
        double Real(int column) const { return m_query.value(column).toDouble(); }
        std::string Text(int column) const { return m_query.value(column).toString().toStdString(); }

    private:
        QSqlQuery m_query;
        bool m_hasRow;
    };

    explicit QtSql(CKestrix& owner);
    // The texts are converted once each, as the library's are compiled in.
    Result Run(const char* sql, std::initializer_list<Value> values = {});
    int64 LastInsertId() const { return sqlite3_last_insert_rowid(m_handle); }
    int Changes() const { return sqlite3_changes(m_handle); }
    sqlite3* Handle() const { return m_handle; }

private:
    QSqlDatabase m_database;
    sqlite3* m_handle;
    std::unordered_map<const char*, QString> m_texts;
};

// Runs the foreign-key switch the library wraps around its deletions:
// read the setting, switch it on when off, and back at the end of the scope.
template <typename Sql>
class ForeignKeyScopeOf {
public:
    explicit ForeignKeyScopeOf(Sql& sql) : m_sql(sql), m_switched(false) {
        if (m_sql.Run("PRAGMA foreign_keys").Int(0) != 0) return;
        m_sql.Run("PRAGMA foreign_keys = 1");
        m_switched = true;
    }
    ~ForeignKeyScopeOf() {
        if (!m_switched) return;
        try {
            m_sql.Run("PRAGMA foreign_keys = 0");
        } catch (const std::exception& error) {
            std::fprintf(stderr, "%s\n", error.what());
        }
    }
    ForeignKeyScopeOf(const ForeignKeyScopeOf&) = delete;
    ForeignKeyScopeOf& operator=(const ForeignKeyScopeOf&) = delete;

private:
    Sql& m_sql;
    bool m_switched;
};

// Records the text of every statement that a connection starts (trigger and
// foreign-key programs left out), to check that a baseline runs what the
// library runs. Meant for statements prepared afresh.
class StatementTrace {
public:
    explicit StatementTrace(sqlite3* db);
    ~StatementTrace();
    const std::vector<std::string>& Statements() const { return m_statements; }

private:
    static int OnTrace(unsigned type, void* context, void* statement, void* text);
    sqlite3* m_db;
    sqlite3_stmt* m_running = nullptr;
    std::vector<std::string> m_statements;
};

// RemoveStalePatFiles as the library runs it: inside a transaction the
// queue waits for the commit. False when it was left for the commit.
template <typename Sql>
bool RemoveStalePatFilesOf(Sql& sql) {
    if (!sqlite3_get_autocommit(sql.Handle())) return false;
    sql.Run(
        "DELETE FROM patcleanup WHERE pat NOT IN (SELECT patfile FROM mobindexer WHERE statusid = 4 AND patfile IS "
        "NOT NULL)");
    return true;
}

// DeleteUnreferencedMobs as the library runs it: inside a foreign-key scope,
// the mob deletion and then the removal of the queued ".pat" files. True
// when that removal waits for the commit.
template <typename Sql>
bool DeleteUnreferencedMobsOf(Sql& sql) {
    ForeignKeyScopeOf<Sql> scope(sql);
    sql.Run(
        "DELETE FROM mob WHERE id IN (SELECT id FROM mob WHERE id NOT IN (SELECT DISTINCT binmob.mobid FROM binmob))");
    return !RemoveStalePatFilesOf(sql);
}

// Notes whether the library and baseline (a) ran the same statements in `what`.
void NoteStatementComparison(const std::string& what, const std::vector<std::string>& library,
                             const std::vector<std::string>& baseline);

// ---- Timing and notes -------------------------------------------------------

template <typename F>
double SecondsOf(F&& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs each of runs once, starting with a different one every round, so that
// no side always meets the warmer (or colder) machine.
void InTurn(int round, const std::vector<std::function<void()>>& runs);

// The seconds of each iteration of a case that ran the library beside
// baselines on the same data.
struct Timings {
    std::vector<double> library;
    std::map<std::string, std::vector<double>> baselines;  // short name -> seconds
    double Library() const;
    double Baseline(const std::string& name) const;
    // The median over the iterations of library / baseline: one slow moment
    // of a noisy machine moves it less than a ratio of sums.
    double Ratio(const std::string& name) const;
};
// Sets the counters: the library's rate, each baseline's rate, and the
// ratios lib/<baseline> of the times (above 1: the library is slower).
void ReportRates(benchmark::State& state, const Timings& timings, double itemsPerIteration, const char* unit);

// Notes printed after the table, grouped by section in the order first used.
void AddNote(const std::string& section, const std::string& text);
// Figures kept for the checks printed after the table (time per item, seconds).
void RecordFigure(const std::string& key, double value);
double Figure(const std::string& key);  // -1 when not recorded
void PrintNotes();

// Runs one benchmark body and turns a thrown error into SkipWithError.
void Guard(benchmark::State& state, const std::function<void()>& body);

}  // namespace bench
