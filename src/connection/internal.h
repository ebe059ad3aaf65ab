// Internal helpers shared by the library's source files; not installed.
#ifndef KESTRIX_CONNECTION_INTERNAL_H
#define KESTRIX_CONNECTION_INTERNAL_H

#include <kestrix/kestrix.h>

#include <QLoggingCategory>
#include <QSqlError>
#include <QSqlQuery>
#include <QString>
#include <QVariant>

#include <cstdint>
#include <string>
#include <vector>

struct sqlite3;

namespace kestrix {

// The one logging category of the library's warnings and critical messages,
// "kestrix", so that a host can filter them (QT_LOGGING_RULES="kestrix.warning=false").
Q_DECLARE_LOGGING_CATEGORY(LogCategory)

// Texts cross the interface as UTF-8. One that is not valid UTF-8, or that
// holds a NUL character, could only be stored as another text (two such bin
// names would become one): it is refused with std::invalid_argument.
QString FromUtf8(const std::string& text);
inline std::string ToUtf8(const QString& text) { return text.toUtf8().toStdString(); }

// Bound values. Times are 32-bit counts of seconds bound as signed 32-bit
// integers (2^32 - 1 is stored as -1) and read back as unsigned 32 bits.
inline QVariant IdValue(std::int64_t id) { return QVariant(static_cast<qlonglong>(id)); }
inline QVariant Int32Value(long value) { return QVariant(static_cast<qint32>(value)); }
inline QVariant TimeValue(unsigned long seconds) {
    return QVariant(static_cast<qint32>(static_cast<quint32>(seconds)));
}
inline unsigned long ReadTime(const QVariant& value) { return static_cast<quint32>(value.toLongLong()); }
inline std::int64_t ReadId(const QVariant& value) { return value.toLongLong(); }

// "1,2,3": the decimal id list of an IN (...) clause.
QString JoinIds(const std::vector<std::int64_t>& ids);

// The SQL-layer error number: SQLite's result code, or -1 when there is none.
long ErrorNumber(const QSqlError& error);

// Name of the change-marker file layer and its one-time registration; the
// result tells whether the layer is available.
extern const char* const kDotFileVfsName;
bool RegisterDotFileVfs();
// Why the storage of the database at path cannot hold a database shared
// between machines, naming the mount and the reason; empty when nothing this
// machine can see rules it out (sqlite_ext/shared_storage.h).
std::string SharedOpenRefusal(const char* path);

// File control of the layer: stores in a const char* its last failure in
// words (which file, what went wrong, the system error), or null.
extern const int kDotFileFailureControl;

// error with the layer's words on the failure added to SQLite's bare text
// ("disk I/O error") when the error is the layer's; error itself otherwise.
QSqlError WithStorageCause(const QSqlError& error, sqlite3* db);

// The folder that the ".pat" paths of owner's database resolve under: the
// phonetic data directory beside it, absolute and cleaned (the working
// directory for a database without a root).
QString PhoneticDataFolder(const CKestrix& owner);

// A running mob entry of another indexer is stale, and deleted by anyone's
// clean-up, once it is older than this many seconds.
constexpr long kStaleMobEntrySeconds = 900;

// Registers rank() and remove_patfile() on a connection. Throws
// std::invalid_argument for a null handle.
bool RegisterSqliteExtensions(sqlite3* db, CKestrix* owner);

}  // namespace kestrix

// Switches foreign-key enforcement to `wanted` for its lifetime and puts the
// previous setting back on every way out, keeping the error the enclosing
// operation recorded.
class CKestrix::ForeignKeyScope {
public:
    ForeignKeyScope(const CKestrix* owner, bool wanted);
    ~ForeignKeyScope();
    ForeignKeyScope(const ForeignKeyScope&) = delete;
    ForeignKeyScope& operator=(const ForeignKeyScope&) = delete;

private:
    const CKestrix* m_owner;
    bool m_wanted;
    bool m_previous;
};

#endif  // KESTRIX_CONNECTION_INTERNAL_H
