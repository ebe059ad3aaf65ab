// Opening and closing the connection of a CKestrix object.
#include "connection/internal.h"
#include "sqlite_ext/database_view.h"
#include "sqlite_ext/shared_storage.h"

#include <QByteArray>
#include <QDir>
#include <QFileInfo>
#include <QPluginLoader>
#include <QSqlDriver>
#include <QSqlDriverCreatorBase>
#include <QSqlDriverPlugin>

#include <sqlite3.h>

#include <atomic>
#include <mutex>
#include <stdexcept>

namespace {

const char* const kDriverName = "MarlixSearchDriver";
const char* const kMemoryDatabase = ":memory:";

std::once_flag g_driverRegistration;
std::atomic<int> g_connectionCounter{0};

// Qt 6 ships its SQLite driver only as a plugin; every driver the library
// makes, and the one it offers by name to the rest of the process, comes
// from there.
QSqlDriver* CreateSqliteDriver() {
    QPluginLoader loader(QStringLiteral("sqldrivers/qsqlite"));
    auto* plugin = qobject_cast<QSqlDriverPlugin*>(loader.instance());
    return plugin ? plugin->create(QStringLiteral("QSQLITE")) : nullptr;
}

class SqliteDriverCreator : public QSqlDriverCreatorBase {
public:
    QSqlDriver* createObject() const override { return CreateSqliteDriver(); }
};

bool IsValidDatabaseName(const QString& path) {
    return !path.startsWith(QLatin1Char(':')) || path == QLatin1String(kMemoryDatabase);
}

// The driver opens an SQLite URI so that the file layer can be chosen. The
// path's bytes are percent-encoded, so SQLite still receives them unchanged.
QString DatabaseUri(const std::string& utf8Path, CKestrix::FileSystem fileSystem) {
    if (utf8Path == kMemoryDatabase) return QLatin1String(kMemoryDatabase);
    const QByteArray bytes(utf8Path.data(), static_cast<qsizetype>(utf8Path.size()));
    // An absolute path gets an empty authority, so "//x" stays a path.
    QString uri =
        QLatin1String(bytes.startsWith('/') ? "file://" : "file:") + QString::fromLatin1(bytes.toPercentEncoding("/"));
    if (fileSystem == CKestrix::DotFileSystem) uri += QLatin1String("?vfs=") + QLatin1String(kestrix::kDotFileVfsName);
    return uri;
}

}  // namespace

CKestrix::CKestrix(const std::string& utf8Path, FileSystem fileSystem)
    : m_phoneticDataDirectoryName(QStringLiteral("PhoneticData")),
      m_fileSystem(DefaultFileSystem),
      m_schemaInitialized(false),
      m_transactionCount(0),
      m_hostId(0),
      m_indexerId(0),
      m_binId(0),
      m_binIndexerId(0),
      m_mobId(0),
      m_binMobId(0),
      m_binMobsDeleted(false),
      m_mobIndexerId(0),
      m_busyHandler(nullptr) {
    try {
        OpenDatabase(utf8Path, fileSystem);
    } catch (...) {
        // No destructor runs for an object whose constructor threw.
        CloseDatabase();
        throw;
    }
}

CKestrix::~CKestrix() { CloseDatabase(); }

void CKestrix::OpenDatabase(const std::string& utf8Path, FileSystem fileSystem) {
    if (utf8Path.empty()) throw std::invalid_argument("CKestrix::CKestrix: utf8Path is uninitialized");

    std::call_once(g_driverRegistration,
                   [] { QSqlDatabase::registerSqlDriver(QLatin1String(kDriverName), new SqliteDriverCreator); });

    const QString path = QString::fromUtf8(utf8Path.data(), static_cast<qsizetype>(utf8Path.size()));
    if (!IsValidDatabaseName(path))
        throw std::runtime_error(QStringLiteral("Invalid database name: \"%1\"").arg(path).toUtf8().toStdString());

    // Storage that cannot hold a shared database is refused before anything
    // is opened, locked or created on it.
    if (fileSystem == DotFileSystem && path != QLatin1String(kMemoryDatabase)) {
        const std::string refusal =
            kestrix::SharedStorageRefusal(utf8Path.c_str(), kestrix::CachesMayBeStale(utf8Path.c_str()));
        if (!refusal.empty()) {
            m_lastError =
                QSqlError(QString(), QString::fromStdString(refusal), QSqlError::ConnectionError, QStringLiteral("-1"));
            throw std::runtime_error(refusal);
        }
    }

    const QString connectionName = path + QString::number(++g_connectionCounter);
    kestrix::RegisterDotFileVfs();
    m_fileSystem = fileSystem == DotFileSystem ? DotFileSystem : DefaultFileSystem;

    QSqlDriver* driver = CreateSqliteDriver();
    if (!driver) throw std::runtime_error("CKestrix::CKestrix: the Qt SQLite driver plugin (QSQLITE) is not available");
    m_database = QSqlDatabase::addDatabase(driver, connectionName);
    m_database.setDatabaseName(DatabaseUri(utf8Path, m_fileSystem));
    m_database.setConnectOptions(
        QStringLiteral("QSQLITE_OPEN_URI;QSQLITE_BUSY_TIMEOUT=5000;QSQLITE_NO_USE_EXTENDED_RESULT_CODES"));

    if (!m_database.open()) {
        const QString sqliteMessage = m_database.lastError().databaseText();
        m_lastError = QSqlError(QString(), sqliteMessage, QSqlError::ConnectionError, QStringLiteral("-1"));
        m_database = QSqlDatabase();
        QSqlDatabase::removeDatabase(connectionName);
        throw std::runtime_error(
            (sqliteMessage + QLatin1String(": \"") + path + QLatin1Char('"')).toUtf8().toStdString());
    }

    sqlite3* handle = GetSqliteHandle();
    // Error numbers are SQLite's primary codes (5 busy, 19 constraint, ...).
    sqlite3_extended_result_codes(handle, 0);
    sqlite3_busy_timeout(handle, 5000);
    m_database.setDatabaseName(path);
    // A new file may hold another schema than the one this object last saw.
    m_schemaInitialized = false;

    m_databaseRoot = path == QLatin1String(kMemoryDatabase) ? QString() : QFileInfo(path).absoluteDir().absolutePath();
    if (m_fileSystem == DotFileSystem) {
        // Applies only to a file without tables yet; the outcome does not matter.
        QSqlQuery pageSize(m_database);
        pageSize.exec(QStringLiteral("PRAGMA page_size = 32768"));
    }
    kestrix::RegisterSqliteExtensions(handle, this);
    if (!EnableForeignKeys(true)) throw std::runtime_error(m_lastError.text().toUtf8().toStdString());
}

void CKestrix::CloseDatabase() {
    if (!m_database.isOpen()) {
        if (m_database.isValid()) {
            const QString connectionName = m_database.connectionName();
            m_database = QSqlDatabase();
            QSqlDatabase::removeDatabase(connectionName);
        }
        return;
    }
    if (InTransaction())
        qCWarning(kestrix::LogCategory) << "CloseDatabase: " << m_database.databaseName()
                                        << "has a pending transaction that should have been committed or rolled back.";
    m_database.close();
    const QString connectionName = m_database.connectionName();
    m_database = QSqlDatabase();
    QSqlDatabase::removeDatabase(connectionName);
    m_databaseRoot = QLatin1String("");
    m_busyHandler = nullptr;
    m_transactionCount = 0;
    m_fileSystem = DefaultFileSystem;
}

void CKestrix::ChangeDatabaseName(const std::string& utf8Path, FileSystem fileSystem) {
    CloseDatabase();
    OpenDatabase(utf8Path, fileSystem);
}

QSqlDatabase CKestrix::GetDatabase() { return m_database; }

CKestrix::FileSystem CKestrix::GetFileSystem() const { return m_fileSystem; }

sqlite3* CKestrix::GetSqliteHandle() const {
    if (!m_database.isValid() || !m_database.driver()) return nullptr;
    const QVariant handle = m_database.driver()->handle();
    if (!handle.isValid() || qstrcmp(handle.typeName(), "sqlite3*") != 0) return nullptr;
    return *static_cast<sqlite3* const*>(handle.constData());
}
