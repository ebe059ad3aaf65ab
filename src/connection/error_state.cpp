// The last-error state and the one statement runner every operation uses.
#include "connection/internal.h"

#include <QSqlQuery>

#include <sqlite3.h>

// Qt carries the native code as text: "5" becomes 5, while an empty or non-numeric code becomes
// -1.
long kestrix::ErrorNumber(const QSqlError& error) {
    bool ok = false;
    const long number = error.nativeErrorCode().toLong(&ok);
    return ok ? number : -1;
}

QSqlError kestrix::WithStorageCause(const QSqlError& error, sqlite3* db) {
    // The comparison relies on primary result codes, which OpenDatabase selects. An extended code
    // such as 266, a read error, would not equal SQLITE_IOERR, which is 10.
    if (!db || kestrix::ErrorNumber(error) != SQLITE_IOERR) return error;
    const char* cause = nullptr;
    // A file layer that does not know this control answers with something other than SQLITE_OK, so
    // its errors pass through unchanged.
    if (sqlite3_file_control(db, "main", kDotFileFailureControl, &cause) != SQLITE_OK || !cause) return error;
    // Type and native code are carried over, so ErrorNumber gives the same number for the extended
    // error.
    return QSqlError(error.driverText(), error.databaseText() + QLatin1String(": ") + QString::fromUtf8(cause),
                     error.type(), error.nativeErrorCode());
}

void CKestrix::ClearLastError() const { m_lastError = QSqlError(); }

void CKestrix::SetLastError(QSqlQuery& query) const {
    m_lastError = kestrix::WithStorageCause(query.lastError(), GetSqliteHandle());
    // A query on a closed connection can fail without an error of its own;
    // a failure must never read as "nothing found".
    if (!m_lastError.isValid())
        m_lastError = QSqlError(QStringLiteral("The database connection is not open"), QString(),
                                QSqlError::ConnectionError, QStringLiteral("-1"));
}

// 0 means no error and leaves text untouched. An error without a number gives -1, so callers must
// test for non-zero, not for a positive value.
long CKestrix::GetLastError(std::string* text) const {
    if (!m_lastError.isValid()) return 0;
    if (text) *text = kestrix::ToUtf8(m_lastError.text());
    return kestrix::ErrorNumber(m_lastError);
}

bool CKestrix::HadDatabaseLockedError() const {
    if (!m_lastError.isValid()) return false;
    const long number = kestrix::ErrorNumber(m_lastError);
    // SQLITE_BUSY (another connection holds the lock) and SQLITE_LOCKED (a conflict within the
    // connection or a shared cache).
    return number == 5 || number == 6;
}

// The result tells the failing step: -1 for prepare, -2 for execution. GetInteger64Result passes
// both on and adds -3.
long CKestrix::RunStatementCode(QSqlQuery& query, const QString& sql, std::initializer_list<QVariant> values) const {
    // Must be set before execution. It spares the driver from caching rows, so callers can only
    // step through a result with next().
    query.setForwardOnly(true);
    if (!query.prepare(sql)) {
        SetLastError(query);
        return -1;
    }
    for (const QVariant& value : values) query.addBindValue(value);
    if (!query.exec()) {
        SetLastError(query);
        return -2;
    }
    return 0;
}

bool CKestrix::RunStatement(QSqlQuery& query, const QString& sql, std::initializer_list<QVariant> values) const {
    return RunStatementCode(query, sql, values) == 0;
}

bool CKestrix::RowsEnded(QSqlQuery& query) const {
    if (!query.lastError().isValid()) return true;
    SetLastError(query);
    return false;
}

QString kestrix::JoinIds(const std::vector<std::int64_t>& ids) {
    QString list;
    for (std::int64_t id : ids) {
        if (!list.isEmpty()) list += QLatin1Char(',');
        list += QString::number(id);
    }
    return list;
}
