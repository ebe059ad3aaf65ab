/*
 * Opens a project's database and gives the commands one way to run SQL on it and to report what
 * went wrong. The constructor checks the path, opens the connection and, except in Create mode,
 * insists on the current schema version. Query(), Number() and Column() turn a failed statement
 * into a DatabaseError that carries SQLite's code, and Fail() does the same for the library's own
 * calls; ExitCodeOf() maps such codes to exit codes. One busy handler, m_busy, serves each
 * connection that Open() makes, so its settings outlast Reopen().
 */
#include "project/project.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <QSqlDriver>
#include <QSqlError>

namespace kestrix_cli {
namespace {

// Qt's SQLite driver appends its own words to SQLite's message ("file is not
// a database Unable to fetch row"); the user is told SQLite's part only.
QString WithoutDriverText(const QString& text) {
    // Anchored at the end, so that the same words inside SQLite's own message stay: "file is not a
    // database Unable to fetch row" becomes "file is not a database".
    static const QRegularExpression driverText(QStringLiteral(
        "\\s*\\b(Unable to (fetch row|execute statement|execute multiple statements at a time|bind parameters|"
        "reset statement|begin transaction|commit transaction|rollback transaction|open database)|"
        "Error (opening|closing) database|Parameter count mismatch|No query)$"));
    QString stripped = text.trimmed();
    stripped.remove(driverText);
    // A text made up of the driver's words alone, such as "No query", would leave nothing; it is
    // then shown whole.
    return stripped.isEmpty() ? text.trimmed() : stripped;
}

}  // namespace

int ExitCodeOf(long sqliteCode) {
    // The low byte of an extended code is its primary code: 517 (SQLITE_BUSY_SNAPSHOT) is 0x205
    // and gives 5, so it counts as locked like a plain SQLITE_BUSY.
    switch (sqliteCode & 0xff) {
        case 5:  // SQLITE_BUSY
        case 6:  // SQLITE_LOCKED
            return kExitLocked;
        case 3:   // SQLITE_PERM
        case 8:   // SQLITE_READONLY
        case 10:  // SQLITE_IOERR
        case 13:  // SQLITE_FULL
        case 14:  // SQLITE_CANTOPEN
        case 15:  // SQLITE_PROTOCOL
            return kExitStorage;
        case 26:  // SQLITE_NOTADB
            return kExitNoProject;
        default:
            return kExitFailure;
    }
}

DatabaseOptions ReadDatabaseOptions(const CommandLine& commandLine, const QString& path) {
    DatabaseOptions options;
    options.path = path;
    options.shared = commandLine.IsSet(QStringLiteral("shared"));
    SetVerbose(commandLine.IsSet(QStringLiteral("verbose")));
    // A marker beside the file means that others take their locks through
    // it: a plain open would lock past them and write while they do. So the
    // marker decides, and the user is told once.
    const QFileInfo marker(path + QStringLiteral(".dbsync"));
    // isSymLink() also finds a marker that is a link to a missing target, for which exists() is
    // false.
    if (!options.shared && !path.isEmpty() && (marker.exists() || marker.isSymLink())) {
        options.shared = true;
        static bool told = false;
        if (!told)
            WriteError(QStringLiteral("\"%1\" has a change marker beside it (\"%2\"), so it is opened as with --shared.")
                           .arg(path, marker.fileName()));
        told = true;
    }
    // The option is given in seconds: 30 becomes 30000 milliseconds.
    options.lockTimeoutMilliseconds =
        ParseNumber(commandLine.Value(QStringLiteral("lock-timeout")), QStringLiteral("lock-timeout"), 0) * 1000;
    return options;
}

Project::Project(const DatabaseOptions& options, Mode mode)
    : m_options(options), m_busy(options.lockTimeoutMilliseconds, options.shared) {
    if (m_options.path.isEmpty()) throw UsageError(QStringLiteral("The database path is empty."));
    const QFileInfo file(m_options.path);
    // Checked before Open(), because opening a missing path with SQLite creates a file: a mistyped
    // name would leave an empty database behind.
    if (mode == Mode::Existing && !file.exists())
        throw CommandError(
            QStringLiteral("There is no database at \"%1\"; create one with \"kestrix init %1\".").arg(m_options.path),
            kExitNoProject);
    if (file.isDir())
        throw CommandError(QStringLiteral("\"%1\" is a directory, not a database file.").arg(m_options.path),
                           kExitNoProject);
    if (m_options.shared && m_options.turnstileAfterMilliseconds > 0)
        m_busy.UseTurnstile(m_options.path, m_options.turnstileAfterMilliseconds);
    Open();
    // A new file still has version 0, which the checks below would refuse; bringing the schema up
    // is left to the caller.
    if (mode == Mode::Create) return;

    long version = 0;
    const long read = m_db->GetUserVersion(version);
    // Comes before the result is looked at, so that the turnstile is let go whether the read
    // worked, failed, or found a version that is refused below.
    m_busy.LockSettled();
    if (read != 0) Fail(QStringLiteral("Cannot read the schema version of \"%1\"").arg(m_options.path));
    if (version == 0)
        throw CommandError(QStringLiteral("\"%1\" holds no search database yet; create it with \"kestrix init %1\".")
                               .arg(m_options.path),
                           kExitNoProject);
    if (version < kCurrentSchemaVersion)
        throw CommandError(
            QStringLiteral("\"%1\" holds schema version %2; upgrade it to version %3 with \"kestrix init %1\".")
                .arg(m_options.path)
                .arg(version)
                .arg(kCurrentSchemaVersion),
            kExitNoProject);
    if (version > kCurrentSchemaVersion)
        throw CommandError(QStringLiteral("\"%1\" holds schema version %2, which is newer than this tool (version %3).")
                               .arg(m_options.path)
                               .arg(version)
                               .arg(kCurrentSchemaVersion),
                           kExitNoProject);
}

void Project::Open() {
    // The old connection is closed before the new one is opened. If opening throws, m_db stays
    // empty, and the methods that go through it must not be called.
    m_db.reset();
    Trace(QStringLiteral("opening \"%1\"%2")
              .arg(m_options.path, m_options.shared ? QStringLiteral(" on shared storage") : QString()));
    try {
        m_db = std::make_unique<CKestrix>(ToUtf8(m_options.path),
                                          m_options.shared ? CKestrix::DotFileSystem : CKestrix::DefaultFileSystem);
    } catch (const std::exception& error) {
        throw CommandError(QStringLiteral("Cannot open the database \"%1\": %2").arg(m_options.path, error.what()),
                           kExitStorage);
    }
    // The handler belongs to the connection's settings, so each new connection needs it installed
    // again.
    m_db->SetBusyHandler(&m_busy);
}

// The handle is borrowed from the current connection: it must not be closed by the caller, nor
// used after Reopen(). The type name is checked first because the cast from the variant's raw data
// would accept anything.
sqlite3* Project::Connection() {
    const QVariant handle = m_db->GetDatabase().driver()->handle();
    // Qt's SQLite driver hands out its sqlite3* under this type name.
    if (!handle.isValid() || qstrcmp(handle.typeName(), "sqlite3*") != 0) return nullptr;
    return *static_cast<sqlite3* const*>(handle.data());
}

void Project::SetIndexer(const IndexerName& name) {
    try {
        const bool registered = m_db->SetIndexer(ToUtf8(name.Text()));
        m_busy.LockSettled();
        if (!registered) Fail(QStringLiteral("Cannot register the indexer \"%1\"").arg(name.Text()));
    } catch (const std::invalid_argument& error) {
        throw UsageError(FromUtf8(error.what()));
    }
    // Reached only when the registration worked, so Reopen() repeats a name that was accepted
    // before.
    m_indexer = name;
}

void Project::UseHost(const QString& name) {
    // Looked up first, so that an unknown name ends with its own message and kExitNegative instead
    // of reaching SetHost().
    if (Number(QStringLiteral("SELECT count(*) FROM host WHERE name = ?"), {name}) == 0)
        throw CommandError(QStringLiteral("There is no host named \"%1\" in the database.").arg(name), kExitNegative);
    if (!m_db->SetHost(ToUtf8(name))) Fail(QStringLiteral("Cannot select the host \"%1\"").arg(name));
}

QString Project::LastErrorText() const {
    std::string text;
    const long code = m_db->GetLastError(&text);
    if (code == 0) return QStringLiteral("no error was recorded");
    const QString message = WithoutDriverText(FromUtf8(text));
    Trace(QStringLiteral("the library reported error %1: %2").arg(code).arg(FromUtf8(text).trimmed()));
    return message;
}

// To be called right after the library call that failed, as it reports whatever error the library
// recorded last.
void Project::Fail(const QString& what) const {
    throw DatabaseError(what + QStringLiteral(": ") + LastErrorText(), m_db->GetLastError(nullptr));
}

// Values are bound in order to the "?" marks. The result can be read forwards once, and a SELECT
// that is not read to its end keeps its read lock until the query is finished or destroyed.
QSqlQuery Project::Query(const QString& sql, const QVariantList& values, const QString& what) {
    QSqlQuery query(m_db->GetDatabase());
    query.setForwardOnly(true);
    bool ok = query.prepare(sql);
    if (ok) {
        for (const QVariant& value : values) query.addBindValue(value);
        ok = query.exec();
    }
    if (!ok) {
        CheckQuery(query, what);
        // Reached when the driver failed without recording an error, for which CheckQuery()
        // returns; otherwise a failed query would be handed back as a good one.
        throw DatabaseError(what + QStringLiteral(": the driver gave no reason"), 0);
    }
    return query;
}

void Project::CheckQuery(const QSqlQuery& query, const QString& what) {
    const QSqlError error = query.lastError();
    if (!error.isValid()) return;
    throw DatabaseError(QStringLiteral("%1: %2").arg(what, WithoutDriverText(error.text())),
                        error.nativeErrorCode().toInt());
}

long long Project::Number(const QString& sql, const QVariantList& values) {
    QSqlQuery query = Query(sql, values);
    // No row and a NULL both give 0, so a caller that must tell them from a real 0 needs Query().
    return query.next() ? query.value(0).toLongLong() : 0;
}

QStringList Project::Column(const QString& sql, const QVariantList& values) {
    QSqlQuery query = Query(sql, values);
    QStringList texts;
    while (query.next()) texts << query.value(0).toString();
    // Without this, an error halfway through the rows would pass for a shorter list.
    CheckQuery(query, QStringLiteral("Cannot read every row"));
    return texts;
}

std::optional<Project::Mob> Project::FindMob(const QString& smpteid) {
    Mob mob;
    std::string name;
    unsigned long modified = 0;
    if (!m_db->FindMob(ToUtf8(smpteid), mob.type, name, modified, mob.id, nullptr)) {
        // The library returns false both for a mob that is not there and for a failed lookup; a
        // recorded error tells them apart, so an empty result means not found.
        if (m_db->GetLastError(nullptr) != 0) Fail(QStringLiteral("Cannot look up mob \"%1\"").arg(smpteid));
        return std::nullopt;
    }
    mob.name = FromUtf8(name);
    return mob;
}

QString Project::PatFilePath(const QString& stored) const {
    const QString directory = m_db->GetPhoneticDataDirectoryName();
    return m_db->DBPathToNativePath(stored, &directory);
}

void Project::Reopen() {
    Open();
    // The registration was made through the connection just replaced, so it is repeated on the new
    // one.
    if (m_indexer) SetIndexer(*m_indexer);
}

}  // namespace kestrix_cli
