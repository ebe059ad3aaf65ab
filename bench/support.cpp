/*
 * Gives the benchmarks throw-away databases, ways to run SQL beside the library, and a place to
 * collect results. A database begins as a copy of a schema template and is opened through
 * OpenIndexer. HandleOf then lends out the SQLite handle of that connection for RawSql and
 * StatementTrace, so these must be gone before the CKestrix object is. Errors travel as exceptions
 * up to Guard, which marks the benchmark as failed. Figures and notes gather in function-local
 * statics without locking, so they belong to one thread, and PrintNotes writes the notes out at
 * the end.
 */
#include "support.h"

#include "project/maintenance.h"

#include <QDir>
#include <QSqlDriver>
#include <QSqlError>
#include <QTemporaryDir>
#include <QVariant>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <utility>

namespace bench {

namespace {

QTemporaryDir& Scratch() {
    // Created on first use under a unique name, with the X characters replaced. QTemporaryDir
    // deletes the directory and its contents when this static is destroyed at exit.
    static QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/kestrix-bench-XXXXXX"));
    if (!dir.isValid()) throw std::runtime_error("cannot create the scratch directory");
    return dir;
}

struct Notes {
    // Sections in the order of their first note; the map alone would sort them by name.
    std::vector<std::string> order;
    std::map<std::string, std::vector<std::string>> lines;
};

Notes& AllNotes() {
    static Notes notes;
    return notes;
}

// Qt hands SQLite named placeholders (":0", ":1") for the "?" it was
// given; both spell the same statement.
std::string NormalizePlaceholders(const std::string& sql) {
    std::string out;
    bool quoted = false;
    for (std::size_t i = 0; i < sql.size(); ++i) {
        const char c = sql[i];
        // A doubled quote inside a literal flips the flag twice and so leaves it as it was. Thus
        // id = :0 AND name = ':1' becomes id = ? AND name = ':1'.
        if (c == '\'') quoted = !quoted;
        const bool named = !quoted && c == ':' && i + 1 < sql.size() &&
                           (std::isalnum(static_cast<unsigned char>(sql[i + 1])) || sql[i + 1] == '_');
        if (!named) {
            out += c;
            continue;
        }
        out += '?';
        while (i + 1 < sql.size() && (std::isalnum(static_cast<unsigned char>(sql[i + 1])) || sql[i + 1] == '_')) ++i;
    }
    return out;
}

}  // namespace

// ---- Files ------------------------------------------------------------------

const std::string& ScratchDir() {
    static const std::string path = Scratch().path().toStdString();
    return path;
}

std::string ScratchPath(const std::string& name) { return ScratchDir() + "/" + name; }

void RemoveDatabase(const std::string& path) {
    // The side files must go too: SQLite could apply a leftover journal or WAL to a new database
    // of the same name. A file that does not exist is no error for remove.
    for (const char* suffix : {"", "-journal", "-wal", "-shm", ".dbsync"}) std::filesystem::remove(path + suffix);
}

void CopyDatabase(const std::string& from, const std::string& to) {
    // copy_file throws when the target exists. The source should have no open connection, since
    // changes still held in its WAL would not be copied.
    RemoveDatabase(to);
    std::filesystem::copy_file(from, to);
}

const std::string& SchemaTemplate(CKestrix::FileSystem fileSystem) {
    static std::map<CKestrix::FileSystem, std::string> templates;
    // One template per file system, built on first request. The path is set only after the library
    // object has closed the file, so a failed build is tried again on the next call.
    std::string& path = templates[fileSystem];
    if (path.empty()) {
        const std::string file =
            ScratchPath(fileSystem == CKestrix::DotFileSystem ? "schema-template-dot.db" : "schema-template.db");
        {
            CKestrix kestrix(file, fileSystem);
            Check(kestrix, kestrix.InitializeSchema(), "InitializeSchema");
        }
        std::filesystem::remove(file + ".dbsync");
        path = file;
    }
    return path;
}

// ---- The library ------------------------------------------------------------

std::unique_ptr<CKestrix> OpenIndexer(const std::string& path, CKestrix::FileSystem fileSystem) {
    auto kestrix = std::make_unique<CKestrix>(path, fileSystem);
    // Cases that look up the highest indexer id count on this step.
    Check(*kestrix, kestrix->SetIndexer("benchhost/indexer"), "SetIndexer");
    return kestrix;
}

sqlite3* HandleOf(CKestrix& kestrix) {
    const QSqlDatabase database = kestrix.GetDatabase();
    const QVariant handle = database.driver() ? database.driver()->handle() : QVariant();
    // The variant is cast by hand below, so its type name is checked first. The handle stays the
    // property of the connection: do not close it, and do not use it after the connection is
    // closed.
    if (!handle.isValid() || qstrcmp(handle.typeName(), "sqlite3*") != 0)
        throw std::runtime_error("the library's connection has no SQLite handle");
    return *static_cast<sqlite3* const*>(handle.constData());
}

void Check(CKestrix& kestrix, bool ok, const char* what) {
    if (ok) return;
    std::string text;
    const long code = kestrix.GetLastError(&text);
    throw std::runtime_error(std::string(what) + " failed (" + std::to_string(code) + "): " + text);
}

// ---- Raw SQLite -------------------------------------------------------------

RawSql::Result::Result(RawSql& owner, sqlite3_stmt* statement, bool kept)
    : m_owner(&owner), m_statement(statement), m_kept(kept), m_hasRow(false) {}

RawSql::Result::Result(Result&& other) noexcept
    : m_owner(other.m_owner),
      m_statement(std::exchange(other.m_statement, nullptr)),
      m_kept(other.m_kept),
      m_hasRow(other.m_hasRow) {}

RawSql::Result::~Result() {
    if (!m_statement) return;
    // A kept statement stays in the owner's map and is only reset, which ends its read and readies
    // it for the next Run; others are finalized here.
    if (m_kept)
        sqlite3_reset(m_statement);
    else
        sqlite3_finalize(m_statement);
}

// Do not call it again after it has returned false: a further step makes SQLite run the statement
// from the beginning. Fail throws, so that path needs no return value.
bool RawSql::Result::Next() {
    const int rc = sqlite3_step(m_statement);
    if (rc == SQLITE_ROW) return m_hasRow = true;
    if (rc == SQLITE_DONE) return m_hasRow = false;
    m_owner->Fail("step", sqlite3_sql(m_statement));
}

std::string_view RawSql::Result::Text(int column) const {
    // The text is fetched before its length, so that the byte count is that of the UTF-8 form. The
    // view lasts until the next step, reset or finalize; NULL gives an empty view.
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(m_statement, column));
    return text ? std::string_view(text, static_cast<std::size_t>(sqlite3_column_bytes(m_statement, column)))
                : std::string_view();
}

RawSql::RawSql(sqlite3* db, Mode mode) : m_db(db), m_mode(mode) {}

RawSql::~RawSql() {
    for (auto& kept : m_kept) sqlite3_finalize(kept.second);
}

RawSql::Result RawSql::Run(const char* sql, std::initializer_list<Value> values) {
    if (m_mode == Fresh) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(m_db, sql, -1, &statement, nullptr) != SQLITE_OK) Fail("prepare", sql);
        return Execute(statement, false, values, sql);
    }
    // A reference to the map slot: null on first use, filled by the prepare below, and reused
    // later. Two live results of the same SQL would share one statement, so the first must be gone
    // before the second Run.
    sqlite3_stmt*& statement = m_kept[sql];
    if (!statement && sqlite3_prepare_v2(m_db, sql, -1, &statement, nullptr) != SQLITE_OK) Fail("prepare", sql);
    return Execute(statement, true, values, sql);
}

RawSql::Result RawSql::RunText(const std::string& sql, std::initializer_list<Value> values) {
    // Skips the map in either mode, so SQL assembled at run time does not fill it.
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(m_db, sql.c_str(), static_cast<int>(sql.size()), &statement, nullptr) != SQLITE_OK)
        Fail("prepare", sql.c_str());
    return Execute(statement, false, values, sql.c_str());
}

RawSql::Result RawSql::Execute(sqlite3_stmt* statement, bool kept, std::initializer_list<Value> values,
                               const char* sql) {
    // Takes over the statement before binding, so that its destructor cleans up when a bind or the
    // first step throws.
    Result result(*this, statement, kept);
    int index = 0;
    for (const Value& value : values) {
        // SQLite numbers parameters from 1. Texts are bound without a copy and must outlive the
        // result if the caller goes on stepping. A reset does not clear bindings, so a kept
        // statement needs its full set of values on each run.
        ++index;
        int rc = SQLITE_OK;
        if (const auto* number = std::get_if<int64>(&value))
            rc = sqlite3_bind_int64(statement, index, *number);
        else if (const auto* real = std::get_if<double>(&value))
            rc = sqlite3_bind_double(statement, index, *real);
        else if (const auto* text = std::get_if<std::string_view>(&value))
            rc = sqlite3_bind_text(statement, index, text->data(), static_cast<int>(text->size()), SQLITE_STATIC);
        else
            rc = sqlite3_bind_null(statement, index);
        if (rc != SQLITE_OK) Fail("bind", sql);
    }
    // The first step happens here, so a plain write is done when Run returns and a select stands
    // on its first row.
    result.Next();
    return result;
}

void RawSql::Fail(const char* what, const char* sql) const {
    throw std::runtime_error(std::string("raw ") + what + " failed: " + sqlite3_errmsg(m_db) + " in \"" +
                             (sql ? sql : "") + "\"");
}

QtSql::Result::Result(QSqlQuery&& query) : m_query(std::move(query)), m_hasRow(false) { m_hasRow = m_query.next(); }

QtSql::QtSql(CKestrix& owner) : m_database(owner.GetDatabase()), m_handle(HandleOf(owner)) {}

QtSql::Result QtSql::Run(const char* sql, std::initializer_list<Value> values) {
    QString& text = m_texts[sql];
    // The conversion to QString is kept, so repeated runs do not pay for it again; the prepare
    // below is repeated each time.
    if (text.isEmpty()) text = QString::fromUtf8(sql);
    QSqlQuery query(m_database);
    query.setForwardOnly(true);
    if (!query.prepare(text)) throw std::runtime_error("Qt prepare failed: " + query.lastError().text().toStdString());
    for (const Value& value : values) {
        if (const auto* number = std::get_if<int64>(&value))
            query.addBindValue(QVariant(static_cast<qlonglong>(*number)));
        else if (const auto* real = std::get_if<double>(&value))
            query.addBindValue(QVariant(*real));
        else if (const auto* view = std::get_if<std::string_view>(&value))
            query.addBindValue(QVariant(QString::fromUtf8(view->data(), static_cast<qsizetype>(view->size()))));
        else
            query.addBindValue(QVariant());
    }
    if (!query.exec()) throw std::runtime_error("Qt exec failed: " + query.lastError().text().toStdString());
    return Result(std::move(query));
}

StatementTrace::StatementTrace(sqlite3* db) : m_db(db) {
    // A connection has one trace callback, so a second trace on it would replace this one. SQLite
    // keeps the this pointer, so the object must stay where it is until the destructor removes the
    // callback.
    sqlite3_trace_v2(m_db, SQLITE_TRACE_STMT | SQLITE_TRACE_PROFILE, &StatementTrace::OnTrace, this);
}

StatementTrace::~StatementTrace() { sqlite3_trace_v2(m_db, 0, nullptr, nullptr); }

int StatementTrace::OnTrace(unsigned type, void* context, void* statement, void* text) {
    auto* trace = static_cast<StatementTrace*>(context);
    auto* running = static_cast<sqlite3_stmt*>(statement);
    if (type == SQLITE_TRACE_PROFILE) {
        // The statement has finished, so its next start counts as a new entry even if the same
        // handle is used again.
        if (running == trace->m_running) trace->m_running = nullptr;
        return 0;
    }
    // Trigger and foreign-key programs report again while their statement
    // runs; only the start of a statement counts.
    const char* sql = static_cast<const char*>(text);
    // SQLite reports trigger programs as text that begins with two dashes; these are dropped along
    // with repeats from the statement still running.
    if (running == trace->m_running || !sql || std::string_view(sql).substr(0, 2) == "--") return 0;
    trace->m_running = running;
    trace->m_statements.push_back(NormalizePlaceholders(sql));
    return 0;
}

namespace {
// An empty text when the traces match, else their first difference.
std::string CompareTraces(const std::vector<std::string>& library, const std::vector<std::string>& baseline) {
    // Where one list is the beginning of the other, common is also the index of the first extra
    // statement: with 6 against 5, entry 5 is the sixth.
    const std::size_t common = std::min(library.size(), baseline.size());
    for (std::size_t i = 0; i < common; ++i) {
        if (library[i] != baseline[i])
            return "statement " + std::to_string(i + 1) + ": library \"" + library[i] + "\", baseline \"" +
                   baseline[i] + "\"";
    }
    if (library.size() == baseline.size()) return std::string();
    const bool libraryLonger = library.size() > baseline.size();
    return "library ran " + std::to_string(library.size()) + " statements, baseline " +
           std::to_string(baseline.size()) + "; next: \"" + (libraryLonger ? library : baseline)[common] + "\"";
}
}  // namespace

void NoteStatementComparison(const std::string& what, const std::vector<std::string>& library,
                             const std::vector<std::string>& baseline) {
    // A difference is written to the notes and does not fail the benchmark.
    const std::string difference = CompareTraces(library, baseline);
    AddNote("Statement sequences of the baselines",
            difference.empty()
                ? what + ": the library and baseline (a) ran the same " + std::to_string(library.size()) + " statements"
                : what + ": DIFFERENT, " + difference);
}

// ---- Timing and notes -------------------------------------------------------

void InTurn(int round, const std::vector<std::function<void()>>& runs) {
    // Shifts the starting point by one each round, so the advantage of running later is shared
    // out. Three runs in round 1 go in the order 1, 2, 0.
    for (std::size_t i = 0; i < runs.size(); ++i) runs[(i + static_cast<std::size_t>(round)) % runs.size()]();
}

namespace {
double Sum(const std::vector<double>& values) {
    double sum = 0.0;
    for (double value : values) sum += value;
    return sum;
}
}  // namespace

double Timings::Library() const { return Sum(library); }

double Timings::Baseline(const std::string& name) const { return Sum(baselines.at(name)); }

// Median of library time over baseline time, paired by round, so both lists need one entry per
// round. Ratios 1.1, 1.2 and 5.0 give 1.2, which one slow round hardly moves; an even count
// averages the middle two. Above 1 the library is slower.
double Timings::Ratio(const std::string& name) const {
    const std::vector<double>& baseline = baselines.at(name);
    std::vector<double> ratios;
    for (std::size_t i = 0; i < library.size() && i < baseline.size(); ++i) ratios.push_back(library[i] / baseline[i]);
    if (ratios.empty()) return 0.0;
    std::sort(ratios.begin(), ratios.end());
    const std::size_t middle = ratios.size() / 2;
    return ratios.size() % 2 ? ratios[middle] : (ratios[middle - 1] + ratios[middle]) / 2.0;
}

void ReportRates(benchmark::State& state, const Timings& timings, double itemsPerIteration, const char* unit) {
    const double items = itemsPerIteration * static_cast<double>(state.iterations());
    const std::string perSecond = std::string(unit) + "/s";
    state.counters[perSecond] = items / timings.Library();
    for (const auto& baseline : timings.baselines) {
        state.counters[baseline.first + "_" + perSecond] = items / timings.Baseline(baseline.first);
        state.counters["lib/" + baseline.first] = timings.Ratio(baseline.first);
    }
}

void AddNote(const std::string& section, const std::string& text) {
    Notes& notes = AllNotes();
    // Tested before operator[] below creates the entry, so a section enters the order once.
    if (!notes.lines.count(section)) notes.order.push_back(section);
    notes.lines[section].push_back(text);
}

namespace {
std::map<std::string, double>& Figures() {
    static std::map<std::string, double> figures;
    return figures;
}
}  // namespace

void RecordFigure(const std::string& key, double value) { Figures()[key] = value; }

double Figure(const std::string& key) {
    const auto found = Figures().find(key);
    // Measured times are not negative, so -1 cannot be mistaken for one.
    return found == Figures().end() ? -1.0 : found->second;
}

void PrintNotes() {
    const Notes& notes = AllNotes();
    for (const std::string& section : notes.order) {
        std::printf("\n## %s\n", section.c_str());
        for (const std::string& line : notes.lines.at(section)) std::printf("%s\n", line.c_str());
    }
    std::fflush(stdout);
}

void Guard(benchmark::State& state, const std::function<void()>& body) {
    // An exception leaves the body at once and reaches the report as its error text; the remaining
    // benchmarks can still run.
    try {
        body();
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
    }
}

void AddWorkQueueIndex(sqlite3* db) {
    // Takes the statement from the tool's own code, so the benchmark measures the index that the
    // tool defines.
    const std::string statement = kestrix_cli::WorkQueueIndexStatement().toStdString();
    RawSql(db, RawSql::Fresh).Run(statement.c_str());
}

}  // namespace bench
