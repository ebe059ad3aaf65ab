// Database settings kept as SQLite pragmas, the pragma readers and the
// statement-list runner that the schema builds on.
#include "connection/internal.h"

#include <QSqlQuery>

#include <sqlite3.h>

#include <limits>

long CKestrix::GetInteger64Result(const char* sql, int64& result) const {
    ClearLastError();
    QSqlQuery query(m_database);
    const long code = RunStatementCode(query, QString::fromLatin1(sql));
    if (code != 0) return code;
    // A statement that ran but gave no row: result is untouched and no error is recorded, so only
    // the code shows it.
    if (!query.next()) return -3;
    result = query.value(0).toLongLong();
    return 0;
}

long CKestrix::GetIntegerResult(const char* sql, long& result) const {
    int64 value = 0;
    const long code = GetInteger64Result(sql, value);
    // Keeps the low 32 bits and reads them as signed, whatever the width of long: 4294967295
    // becomes -1. On failure result is not written.
    if (code == 0) result = static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
    return code;
}

long CKestrix::GetSchemaVersion(long& version) const { return GetIntegerResult("PRAGMA schema_version", version); }

long CKestrix::GetUserVersion(long& version) const { return GetIntegerResult("PRAGMA user_version", version); }

long CKestrix::SetUserVersion(long version) const {
    ClearLastError();
    QSqlQuery query(m_database);
    return RunStatementCode(query, QStringLiteral("PRAGMA user_version = %1").arg(static_cast<std::int32_t>(version)));
}

// Translates mebibytes into pages, the unit of a positive cache_size: 64 with pages of 4096 bytes
// is 67108864 / 4096 = 16384 pages.
bool CKestrix::SetCacheSize(int mebibytes) {
    long pageSize = 0;
    if (GetIntegerResult("PRAGMA page_size", pageSize) != 0 || pageSize <= 0) return false;
    // The byte count must fit a signed 32-bit integer; refuse rather than wrap.
    const std::int64_t bytes = static_cast<std::int64_t>(mebibytes) * 1048576;
    // 2047 is the largest size accepted, at 2146435072 bytes; 2048 would be 2147483648, one too
    // many. A negative count must not get through either, since SQLite reads a negative cache_size
    // as kibibytes.
    if (mebibytes < 0 || bytes > std::numeric_limits<std::int32_t>::max()) return false;
    QSqlQuery query(m_database);
    if (RunStatement(query, QStringLiteral("PRAGMA cache_size = %1").arg(bytes / pageSize))) return true;
    ClearLastError();  // a refused cache size is not an error of the database
    return false;
}

bool CKestrix::EnableForeignKeys(bool enable) const {
    ClearLastError();
    QSqlQuery query(m_database);
    return RunStatement(query, enable ? QStringLiteral("PRAGMA foreign_keys = 1") : QStringLiteral("PRAGMA foreign_keys = 0"));
}

bool CKestrix::ForeignKeysEnabled(bool& enabled) const {
    long value = 0;
    if (GetIntegerResult("PRAGMA foreign_keys", value) != 0) return false;
    enabled = value > 0;
    return true;
}

bool CKestrix::SetDatabaseChunkSize(long bytes) {
    sqlite3* handle = GetSqliteHandle();
    // A memory database has no file to grow in chunks. The plain name can be compared because
    // OpenDatabase puts it back in place of the URI after opening.
    if (!handle || m_database.databaseName() == QLatin1String(":memory:")) return false;
    int chunkSize = static_cast<int>(bytes);
    return sqlite3_file_control(handle, nullptr, SQLITE_FCNTL_CHUNK_SIZE, &chunkSize) == SQLITE_OK;
}

// Stops at the first failure and undoes nothing: earlier statements stay in effect unless the
// caller has wrapped the list in a transaction.
bool CKestrix::ExecuteSQLStringList(const QStringList& statements) {
    ClearLastError();
    for (const QString& statement : statements) {
        // What follows the last ';' of a split script is a lone line break.
        if (statement.size() <= 1) continue;
        QSqlQuery query(m_database);
        if (!RunStatement(query, statement)) return false;
    }
    return true;
}

CKestrix::ForeignKeyScope::ForeignKeyScope(const CKestrix* owner, bool wanted)
    : m_owner(owner), m_wanted(wanted), m_previous(false) {
    m_owner->ForeignKeysEnabled(m_previous);
    if (m_wanted != m_previous) m_owner->EnableForeignKeys(m_wanted);
}

CKestrix::ForeignKeyScope::~ForeignKeyScope() {
    if (m_wanted == m_previous) return;
    // EnableForeignKeys begins by clearing the last error. Without this copy a failed operation
    // would look like a success to GetLastError once the scope has ended.
    const QSqlError operationError = m_owner->m_lastError;
    m_owner->EnableForeignKeys(m_previous);
    m_owner->m_lastError = operationError;
}
