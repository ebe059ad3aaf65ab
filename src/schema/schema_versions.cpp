// Schema versions: creating a file at version 1, 2 or 3, upgrading files of
// versions 1 and 2 in place, and the fixed rows of the status table.
#include "connection/internal.h"
#include "schema/schema_statements.h"

#include <QSqlQuery>

#include <exception>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

struct StatusRow {
    CKestrix::IndexerStatus id;
    const char* name;
};

const StatusRow kStatusRows[] = {
    {CKestrix::Idle, "idle"},           {CKestrix::Indexing, "indexing"}, {CKestrix::Pausing, "pausing"},
    {CKestrix::Completed, "completed"}, {CKestrix::Aborted, "aborted"},   {CKestrix::Failed, "failed"},
    {CKestrix::Offline, "offline"},
};

// Version 1 bins had no host: the column comes with a named constraint.
const char* const kAddBinHostColumn =
    "ALTER TABLE bin\n"
    "ADD COLUMN\n"
    "hostid INTEGER\n"
    "CONSTRAINT other_bin_hostid\n"
    "REFERENCES host(id)\n"
    "ON DELETE SET NULL\n"
    "ON UPDATE CASCADE";

QString ExceptionText(const std::exception_ptr& exception) {
    try {
        std::rethrow_exception(exception);
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("CKestrix::UpgradeSchemaSchema1To2: unknown exception");
    }
}

}  // namespace

// One per CREATE TABLE, CREATE INDEX and CREATE TRIGGER, and four for the
// full-text table with its three shadow tables.
long CKestrix::InitialSchemaVersion1() { return 38; }

long CKestrix::InitialSchemaVersion2() { return InitialSchemaVersion1() + 1; }

long CKestrix::InitialSchemaVersion3() { return InitialSchemaVersion2() + 5; }

long CKestrix::InitialSchemaVersion() { return InitialSchemaVersion3(); }

bool CKestrix::EnsureSchema() { return m_schemaInitialized || InitializeSchema(); }

bool CKestrix::InitializeSchema() {
    ClearLastError();
    long version = 0;
    if (GetUserVersion(version) != 0) return false;
    switch (version) {
        case 3:
            m_schemaInitialized = true;
            return true;
        case 2:
            return UpgradeSchemaSchema2To3();
        case 1:
            return UpgradeSchemaSchema1To2() && UpgradeSchemaSchema2To3();
        case 0:
            return InitializeSchema3();
        default:
            // Written by a later schema: left alone. Every operation that needs
            // the schema fails with this error, never as if it found nothing.
            m_lastError = QSqlError(QStringLiteral("The database has schema version %1, newer than version 3 that "
                                                   "this library knows")
                                        .arg(version),
                                    QString(), QSqlError::StatementError, QStringLiteral("-1"));
            return false;
    }
}

bool CKestrix::InitializeSchema1() {
    return CreateSchema(
        1, InitialSchemaVersion1(),
        {&CKestrix::preference_v1, &CKestrix::bin_v1, &CKestrix::mob_v1, &CKestrix::mobref_v1, &CKestrix::binmob_v1,
         &CKestrix::bincolumn_v1, &CKestrix::columndata_v1, &CKestrix::status_v1, &CKestrix::indexer_v1,
         &CKestrix::mobindexer_v1, &CKestrix::binindexer_v1, &CKestrix::script_v1});
}

bool CKestrix::InitializeSchema2() {
    return CreateSchema(
        2, InitialSchemaVersion2(),
        {&CKestrix::preference_v1, &CKestrix::host_v2, &CKestrix::bin_v2, &CKestrix::mob_v1, &CKestrix::mobref_v1,
         &CKestrix::binmob_v1, &CKestrix::bincolumn_v1, &CKestrix::columndata_v1, &CKestrix::status_v1,
         &CKestrix::indexer_v2, &CKestrix::mobindexer_v1, &CKestrix::binindexer_v1, &CKestrix::script_v1});
}

bool CKestrix::InitializeSchema3() {
    return CreateSchema(3, InitialSchemaVersion3(),
                        {&CKestrix::preference_v1, &CKestrix::host_v2, &CKestrix::bin_v3, &CKestrix::mob_v1,
                         &CKestrix::mobref_v1, &CKestrix::binmob_v1, &CKestrix::bincolumn_v1, &CKestrix::columndata_v1,
                         &CKestrix::status_v1, &CKestrix::indexer_v2, &CKestrix::mobindexer_v1,
                         &CKestrix::binindexer_v1, &CKestrix::script_v1, &CKestrix::patcleanup_v3});
}

bool CKestrix::CreateSchema(long version, long initialSchemaVersion,
                            std::initializer_list<bool (CKestrix::*)()> members) {
    if (!ExecuteSQLStringList(kestrix::SchemaPreamble(version))) return false;
    // A creation that stops half-way must leave the file as it found it: a
    // second attempt would otherwise fail for good at the full-text table.
    bool countedOtherObjects = false;
    const bool created = RunInSavepoint(QStringLiteral("create_schema"), [&] {
        for (bool (CKestrix::*member)() : members)
            if (!(this->*member)()) return false;
        // Any other count means the file held schema objects before creation
        // began (or another connection changed it meanwhile): not a fresh schema.
        long schemaVersion = 0;
        if (GetSchemaVersion(schemaVersion) != 0) return false;
        if (schemaVersion != initialSchemaVersion) {
            countedOtherObjects = true;
            return false;
        }
        try {
            SetStatusData();
        } catch (const std::runtime_error& e) {
            qCCritical(kestrix::LogCategory)
                << "SetStatusData() failed:" << e.what() << ", file:" << __FILE__ << ", line:" << __LINE__;
            return false;
        }
        return SetUserVersion(version) == 0;
    });
    if (countedOtherObjects) {
        // Named against what a creation in an empty file makes, so that the
        // caller learns which of the file's objects are in the way.
        QStringList expected;
        try {
            CKestrix empty(":memory:", DefaultFileSystem);
            if (empty.CreateSchema(version, initialSchemaVersion, members)) expected = empty.SchemaObjects();
        } catch (const std::exception&) {
            // Without the comparison every object of the file is named.
        }
        QStringList others;
        for (const QString& object : SchemaObjects())
            if (!expected.contains(object)) others << object;
        const QString reason = others.isEmpty()
                                   ? QStringLiteral("the schema changed while it was being created")
                                   : QStringLiteral("the file holds objects that are not of the schema: %1")
                                         .arg(others.join(QStringLiteral(", ")));
        m_lastError = QSqlError(QStringLiteral("CKestrix::InitializeSchema%1: cannot create schema version %1: %2")
                                    .arg(version)
                                    .arg(reason),
                                QString(), QSqlError::StatementError, QStringLiteral("-1"));
    }
    if (!created) return false;
    m_schemaInitialized = true;
    return true;
}

QStringList CKestrix::SchemaObjects() const {
    QSqlQuery query(m_database);
    if (!RunStatement(query, QStringLiteral("SELECT type || ' ' || name FROM sqlite_master "
                                            "WHERE name NOT LIKE 'sqlite\\_%' ESCAPE '\\' ORDER BY type, name")))
        return {};
    QStringList objects;
    while (query.next()) objects << query.value(0).toString();
    return RowsEnded(query) ? objects : QStringList();
}

bool CKestrix::RunInSavepoint(const QString& name, const std::function<bool()>& work) {
    {
        QSqlQuery query(m_database);
        if (!RunStatement(query, QLatin1String("SAVEPOINT ") + name)) return false;
    }
    const auto rollBack = [&] {
        const QSqlError workError = m_lastError;
        ExecuteSQLStringList(
            {QLatin1String("ROLLBACK TO SAVEPOINT ") + name, QLatin1String("RELEASE SAVEPOINT ") + name});
        m_lastError = workError;
    };
    bool done = false;
    try {
        done = work() && ExecuteSQLStringList({QLatin1String("RELEASE SAVEPOINT ") + name});
    } catch (...) {
        rollBack();
        throw;
    }
    if (!done) rollBack();
    return done;
}

bool CKestrix::UpgradeSchemaSchema2To3() {
    ClearLastError();
    if (!bin_v3() || !patcleanup_v3()) return false;
    SetStatusData();
    if (SetUserVersion(3) != 0) return false;
    m_schemaInitialized = true;
    return true;
}

bool CKestrix::UpgradeSchemaSchema1To2() {
    ClearLastError();
    m_schemaInitialized = false;  // until the upgrade has succeeded
    // Enforcement must be off: with it on, the rename would point the log
    // tables at indexer_old, and dropping that table would delete every log
    // row by cascade. The pragma does nothing inside a transaction, so it is
    // switched before the savepoint opens, and within a caller's transaction
    // the file is left as it is.
    ForeignKeyScope foreignKeysOff(this, false);
    bool enforced = true;
    if (!ForeignKeysEnabled(enforced) || enforced) {
        if (!m_lastError.isValid())
            m_lastError = QSqlError(QStringLiteral("CKestrix::UpgradeSchemaSchema1To2: foreign keys cannot be "
                                                   "switched off inside a transaction"),
                                    QString(), QSqlError::TransactionError, QStringLiteral("-1"));
        return false;
    }
    // A half-done upgrade would leave a file that neither version can use, so
    // every failure rolls back to the untouched version-1 file.
    const int64 hostId = m_hostId;
    bool upgraded = false;
    try {
        upgraded = RunInSavepoint(QStringLiteral("upgrade_schema_1_to_2"), [this] { return UpgradeIndexersToHosts(); });
    } catch (...) {
        // A malformed old indexer name, for one: the failure must stay readable.
        if (!m_lastError.isValid())
            m_lastError = QSqlError(ExceptionText(std::current_exception()), QString(), QSqlError::UnknownError,
                                    QStringLiteral("-1"));
    }
    if (upgraded) {
        m_schemaInitialized = true;
        return true;
    }
    m_schemaInitialized = false;  // SetIndexer calls raised it
    m_hostId = hostId;
    return false;
}

bool CKestrix::UpgradeIndexersToHosts() {
    // The rename checks its new name against this connection's copy of the
    // schema, which notices another connection's changes only when a table is
    // read; read one first, and the savepoint keeps the schema steady after.
    {
        QSqlQuery query(m_database);
        if (!RunStatement(query, QStringLiteral("SELECT count(*) FROM sqlite_master"))) return false;
    }
    // SQLite would otherwise rewrite the references of binindexer and
    // mobindexer to name indexer_old; they must name the new indexer table.
    const bool renamed = ExecuteSQLStringList({QStringLiteral("PRAGMA legacy_alter_table = ON"),
                                               QStringLiteral("ALTER TABLE indexer RENAME TO indexer_old")});
    const QSqlError renameError = m_lastError;
    const bool restored = ExecuteSQLStringList({QStringLiteral("PRAGMA legacy_alter_table = OFF")});
    if (!renamed) {
        m_lastError = renameError;
        return false;
    }
    if (!restored) return false;
    if (!host_v2() || !indexer_v2()) return false;

    std::vector<std::pair<int64, std::string>> indexers;
    {
        QSqlQuery query(m_database);
        if (!RunStatement(query, QStringLiteral("SELECT id, name FROM indexer_old ORDER BY id ASC"))) return false;
        while (query.next())
            indexers.emplace_back(kestrix::ReadId(query.value(0)), kestrix::ToUtf8(query.value(1).toString()));
        if (!RowsEnded(query)) return false;
    }
    // Every migrated indexer takes its old id back, so the log rows keep
    // referring to the same indexers.
    for (const auto& [oldId, name] : indexers) {
        m_schemaInitialized = true;  // SetIndexer must not start a schema step of its own
        int64 newId = 0;
        if (!SetIndexer(name, newId)) return false;
        if (newId == oldId) continue;
        QSqlQuery query(m_database);
        if (!RunStatement(query, QStringLiteral("UPDATE indexer SET id = ? WHERE id = ?"),
                          {kestrix::IdValue(oldId), kestrix::IdValue(newId)}))
            return false;
    }
    if (!ExecuteSQLStringList(
            {QStringLiteral("DROP TABLE IF EXISTS indexer_old"), QString::fromLatin1(kAddBinHostColumn)}))
        return false;
    return SetUserVersion(2) == 0;
}

void CKestrix::SetStatusData() {
    ClearLastError();
    for (const StatusRow& row : kStatusRows) {
        const QVariant id = kestrix::Int32Value(row.id);
        long code = 0;
        {
            QSqlQuery count(m_database);
            code = RunStatementCode(count, QStringLiteral("SELECT count(*) FROM status WHERE id = ?"), {id});
            // An existing row is kept, whatever its name.
            if (code == 0 && count.next() && count.value(0).toLongLong() != 0) continue;
        }
        if (code == 0) {
            QSqlQuery insert(m_database);
            code = RunStatementCode(insert, QStringLiteral("INSERT INTO status(id, name) VALUES(?, ?)"),
                                    {id, QString::fromLatin1(row.name)});
        }
        if (code == -1) throw std::runtime_error("CKestrix::SetStatusData - unable to prepare!");
        if (code != 0) throw std::runtime_error("CKestrix::SetStatusData - unable to exec!");
    }
}
