// Opening a project's search database for one command, and the pieces every
// command needs around the CKestrix object: lock waiting, the indexer
// identity, error sentences with the library's text, and the caller's own
// queries on the object's connection.
#pragma once

#include "cli/cli.h"
#include "project/lock_wait.h"

#include <kestrix/kestrix.h>

#include <QSqlQuery>
#include <QString>
#include <QVariantList>

#include <memory>
#include <optional>

struct sqlite3;

namespace kestrix_cli {

// The schema version (user_version) that this tool reads and writes.
constexpr long kCurrentSchemaVersion = 3;

// The exit code for a failure with SQLite's result code: locked, the
// storage's refusal, a file that is no database, or any other failure.
int ExitCodeOf(long sqliteCode);

// A failure that the database reported; code is SQLite's result code (0
// when none was given).
class DatabaseError : public CommandError {
public:
    DatabaseError(const QString& sentence, long code) : CommandError(sentence, ExitCodeOf(code)), m_code(code) {}
    long Code() const { return m_code; }
    // SQLite's busy or locked code: another connection held the lock too long.
    bool Locked() const { return (m_code & 0xff) == 5 || (m_code & 0xff) == 6; }

private:
    long m_code;
};

struct DatabaseOptions {
    QString path;
    bool shared = false;
    qint64 lockTimeoutMilliseconds = 60000;
    // With shared and above 0: a wait that has lasted this long takes the
    // turnstile beside the database (project/turnstile.h), and the process
    // lets others' long waits go first. For the commands that write among
    // many: the saves of bins soon, the services only after long.
    qint64 turnstileAfterMilliseconds = 0;
};

// The database path and the --shared and --lock-timeout options of a command
// line that declared them.
DatabaseOptions ReadDatabaseOptions(const CommandLine& commandLine, const QString& path);

class Project {
public:
    enum class Mode {
        Create,   // create the file when missing; the caller brings the schema up
        Existing  // the file must exist and hold the current schema
    };

    // Throws CommandError naming the file and the reason.
    Project(const DatabaseOptions& options, Mode mode);
    Project(const Project&) = delete;
    Project& operator=(const Project&) = delete;

    CKestrix& Db() { return *m_db; }
    const DatabaseOptions& Options() const { return m_options; }
    PacedBusyHandler& BusyWait() { return m_busy; }

    // Registers the indexer (UsageError for a name the library refuses).
    void SetIndexer(const IndexerName& name);
    // Shows the bins of an existing host; CommandError when no such host.
    void UseHost(const QString& name);

    // The library's last error: SQLite's message without the driver's words.
    QString LastErrorText() const;
    // Throws DatabaseError "<what>: <the library's last error>".
    [[noreturn]] void Fail(const QString& what) const;

    // Runs the caller's own statement on the object's connection, forward
    // only; throws DatabaseError "<what>: <SQL error>" when it fails.
    QSqlQuery Query(const QString& sql, const QVariantList& values = {},
                    const QString& what = QStringLiteral("The query failed"));

    // The first column of the first row as a number (0 without a row), and
    // of every row as texts.
    long long Number(const QString& sql, const QVariantList& values = {});
    QStringList Column(const QString& sql, const QVariantList& values = {});
    // Throws DatabaseError "<what>: <SQL error>" for the query's last error, if any.
    static void CheckQuery(const QSqlQuery& query, const QString& what);

    struct Mob {
        CKestrix::int64 id = 0;
        long type = 0;
        QString name;
    };
    // The mob with that SMPTE id; nullopt when there is none. Throws
    // CommandError when the lookup fails.
    std::optional<Mob> FindMob(const QString& smpteid);

    // SQLite's own handle of the object's connection, for what Qt's driver
    // does not offer (a progress handler, the file under the connection);
    // null when the driver hands out none.
    sqlite3* Connection();

    // Native path of a ".pat" file named as the database stores it.
    QString PatFilePath(const QString& stored) const;

    // Replaces the connection by a fresh one with the same indexer, after a
    // failure left the object in a pass or a transaction it cannot close.
    void Reopen();

private:
    void Open();

    DatabaseOptions m_options;
    PacedBusyHandler m_busy;  // declared before m_db: it outlives the connection
    std::optional<IndexerName> m_indexer;
    std::unique_ptr<CKestrix> m_db;
};

}  // namespace kestrix_cli
