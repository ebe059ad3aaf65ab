// Kestrix: the search database of one media-editing project, kept in a single
// SQLite file that the editor and index services on several machines share.
//
// Conventions of every operation that runs SQL:
//   true                    success; GetLastError() returns 0.
//   false, GetLastError()==0  nothing found or nothing to do (a missing row,
//                           an up-to-date bin, no mob to index).
//   false, GetLastError()!=0  failure; the failing statement's error is kept.
// Misuse (empty or malformed arguments, calls out of order) throws a standard
// exception before any database work; the message starts with the operation.
// Names and texts are UTF-8: one that is not, or that holds a NUL character,
// throws std::invalid_argument rather than being stored as another text.
// One object is used by one thread at a time.
#ifndef KESTRIX_KESTRIX_H
#define KESTRIX_KESTRIX_H

#include <QMap>
#include <QSqlDatabase>
#include <QSqlError>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#if defined(KESTRIX_BUILDING_LIBRARY)
#define KESTRIX_EXPORT __attribute__((visibility("default")))
#else
#define KESTRIX_EXPORT
#endif

class QSqlQuery;
struct sqlite3;

class KESTRIX_EXPORT CKestrix {
public:
    using int64 = std::int64_t;

    // Kind of storage that holds the database. Any value other than
    // DotFileSystem is treated, and stored, as DefaultFileSystem.
    enum FileSystem {
        DefaultFileSystem = 0,  // SQLite's own file layer
        DotFileSystem = 1       // shared storage: locks carried by "<db>.dbsync"
    };

    enum BinType { Bin = 0, Script = 1 };

    // Ids of the rows of the status table; stored as plain integers.
    enum IndexerStatus {
        NoStatus = 0,  // no log entry
        Idle = 1,
        Indexing = 2,
        Pausing = 3,
        Completed = 4,
        Aborted = 5,
        Failed = 6,
        Offline = 7
    };

    struct BinData {
        int64 id = 0;
        std::string name;
        BinType type = Bin;
        unsigned long modified = 0;
        int64 hostId = 0;  // 0 for a bin without host
    };

    struct MobIDOffsetSecsPair {
        int64 mobId = 0;  // the referring mob
        double offsetInSecs = 0.0;
        double durationInSecs = 0.0;
    };

    struct MobIDFilePair {
        int64 mobId = 0;
        std::string patFile;  // relative to the phonetic data directory
    };

    // Holds SQLite's shared lock on the database for as long as any copy
    // lives; copies share one executed statement.
    class KESTRIX_EXPORT ReadLock {
    public:
        ReadLock();  // holds nothing
        explicit ReadLock(QSqlQuery& query);  // takes over the executed query
        ReadLock(const ReadLock& other);
        ReadLock& operator=(const ReadLock& other);
        ~ReadLock();

    private:
        std::shared_ptr<QSqlQuery> m_query;
    };

    // Implemented by the caller; installed with SetBusyHandler.
    class KESTRIX_EXPORT BusyHandler {
    public:
        // count: calls so far for the current wait (0 first). True: wait and
        // retry; false: give up, the statement fails with the busy code 5.
        virtual bool OnBusy(int count) = 0;
        virtual ~BusyHandler();
    };

    using CreateKeyFunc = bool (*)(BinData& binData, std::string& key, void* context);

    // ---- Connection -------------------------------------------------------

    // Opens (creating when missing) the database at utf8Path, or ":memory:".
    // Throws std::invalid_argument for an empty path and std::runtime_error
    // for every failure to open.
    CKestrix(const std::string& utf8Path, FileSystem fileSystem);
    ~CKestrix();
    CKestrix(const CKestrix&) = delete;
    CKestrix& operator=(const CKestrix&) = delete;

    // Closes the connection; warns when a transaction is still open (its work
    // is discarded). Does nothing on a closed object. Never throws.
    void CloseDatabase();
    // Closes, then opens utf8Path; throws as the constructor does.
    void ChangeDatabaseName(const std::string& utf8Path, FileSystem fileSystem);
    // A second handle to the object's connection, for the caller's own queries.
    QSqlDatabase GetDatabase();
    FileSystem GetFileSystem() const;

    // ---- Errors -----------------------------------------------------------

    // 0 when no error is recorded (text left untouched); otherwise the error's
    // number (SQLite's result code, or -1 without one) and its full text in
    // UTF-8 when text is not null.
    long GetLastError(std::string* text) const;
    // True when the recorded error is SQLite's busy (5) or locked (6) code.
    bool HadDatabaseLockedError() const;

    // ---- Transactions and read lock ---------------------------------------

    // Throw std::logic_error when a transaction is already open (Begin*) or
    // none is open (Commit, Rollback). False with the error when the statement
    // fails; the transaction stays open unless SQLite has already rolled it
    // back (after an I/O error), and a Rollback of such a transaction is true.
    // An explicit transaction runs with foreign keys on, so that deletions
    // cascade. A Commit removes the ".pat" files that the transaction queued;
    // failing that, it still returns true, with a warning logged and the
    // error kept.
    bool BeginTransaction();
    bool BeginExclusiveTransaction();
    bool Commit();
    bool Rollback();
    bool InTransaction() const;
    // Takes SQLite's shared lock into lock. Does not clear an earlier error;
    // false with the error (lock unchanged) when the statement fails.
    bool GetReadLock(ReadLock& lock);

    // ---- Lock waiting -----------------------------------------------------

    // Installs handler (not owned; kept alive by the caller), or removes
    // handler and time-out when null. False when no connection is open.
    bool SetBusyHandler(BusyHandler* handler);
    // Replaces the busy mechanism by a time-out; 0 turns waiting off.
    void SetLockWaitTimeout(unsigned long milliseconds);
    // Back-off schedule for OnBusy: 1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50,
    // 100 ms for attempts 0 to 11, and 100 ms for every other attempt.
    static unsigned long GetDefaultTimeoutDelay(long attempt);

    // ---- Database settings ------------------------------------------------

    // Codes: 0 success (output set), -1 preparing failed, -2 executing failed,
    // -3 no row (no error). The output is left unchanged on a non-zero code.
    long GetSchemaVersion(long& version) const;
    long GetUserVersion(long& version) const;
    long SetUserVersion(long version) const;  // 0, -1 or -2
    // Page cache of the given mebibytes (0 to 2047). False when the page size
    // cannot be read (error kept) or the cache statement fails (not kept).
    bool SetCacheSize(int mebibytes);
    bool EnableForeignKeys(bool enable) const;
    // False with the error when the setting cannot be read.
    bool ForeignKeysEnabled(bool& enabled) const;
    // Grows the file in steps of bytes; false for ":memory:" or no connection.
    bool SetDatabaseChunkSize(long bytes);

    // ---- Project paths ----------------------------------------------------

    // Absolute directory of the database file with "/" separators; empty for
    // ":memory:" and after closing.
    QString GetDatabaseRoot() const;
    // False (nothing changed) for an empty name.
    bool SetPhoneticDataDirectoryName(const QString& name);
    QString GetPhoneticDataDirectoryName() const;
    // A relative stored path is taken under the root (and subdirectory when
    // given); an absolute one, or any path without root, is kept. Returned
    // with native separators.
    QString DBPathToNativePath(const QString& path, const QString* subdirectory = nullptr) const;

    // ---- Schema -----------------------------------------------------------

    // schema_version that a complete creation of each version yields.
    static long InitialSchemaVersion1();
    static long InitialSchemaVersion2();
    static long InitialSchemaVersion3();
    static long InitialSchemaVersion();
    // Brings the file to version 3: creates it in a new file, upgrades
    // versions 1 and 2, notes a current one. False for a later version (the
    // file is left alone; error -1 naming the version) and for every failure
    // (error kept).
    bool InitializeSchema();
    // Create versions 1, 2 or 3 in a new file. False with no error when the
    // file held schema objects before.
    bool InitializeSchema1();
    bool InitializeSchema2();
    bool InitializeSchema3();
    // In-place upgrades. A failed 1-to-2 upgrade leaves the file untouched.
    bool UpgradeSchemaSchema1To2();
    // Throws std::runtime_error when the status rows cannot be written.
    bool UpgradeSchemaSchema2To3();

    // ---- Hosts and indexers -----------------------------------------------

    // Finds or creates the host; sets id and the object's host.
    bool SetHost(const std::string& name, int64& id);
    // Once per object: throws std::runtime_error when a host is set, and
    // std::invalid_argument for an empty name.
    bool SetHost(const std::string& name);
    int64 GetHost() const;
    // name is "hostName/indexerName"; finds or creates host and indexer, sets
    // id (and the object's host). Throws std::invalid_argument for an empty
    // or malformed name.
    bool SetIndexer(const std::string& name, int64& id);
    // Once per object (std::runtime_error afterwards); also switches the
    // connection's foreign-key enforcement off.
    bool SetIndexer(const std::string& name);

    // ---- Preferences ------------------------------------------------------

    // Throws std::invalid_argument for an empty key or value.
    bool SetPreference(const std::string& key, const std::string& value);
    // False with no error (value untouched) for a missing key.
    bool GetPreference(const std::string& key, std::string& value);
    bool SetIndexingLanguage(std::string& language);
    bool GetIndexingLanguage(std::string& language);

    // ---- Bins -------------------------------------------------------------

    // Absolute names ("/x", "\x", "D:x") need a host (std::invalid_argument
    // otherwise); std::out_of_range for a type other than Bin or Script.
    bool AddBin(const std::string& name, BinType type, unsigned long modified, int64& id);
    // False with no error for a missing bin (id, binIndexerId, status 0).
    bool FindBin(const std::string& name, int64& id, BinType& type, unsigned long& modified,
                 int64& binIndexerId, IndexerStatus& status);
    bool UpdateBin(const int64& binid, const std::string& name, BinType type, unsigned long modified);
    // Deletes the bins with what hangs on them, then every mob no bin holds.
    // False with no error when no bin row was deleted or binIds is empty.
    bool DeleteBin(const int64& binid);
    bool DeleteBins(const std::vector<int64>& binIds);
    // Bins without host and of this host; existing keys are kept.
    bool GetAllBins(std::map<std::string, unsigned long>& bins);
    // Bins of this host only; existing keys get the new id.
    bool GetHostBins(QMap<QString, int64>& bins);
    // Replaces bins by every visible bin under the key createKeyFunc makes.
    // False (no error touched) as soon as createKeyFunc returns false. Does not
    // clear an earlier error. Throws std::invalid_argument for a null function.
    bool LoadBinDataMap(CreateKeyFunc createKeyFunc, void* context, std::map<std::string, BinData>& bins);

    // ---- Mobs and references ----------------------------------------------

    bool AddMob(const std::string& smpteid, long type, const std::string& name, unsigned long modified, int64& id);
    // False with no error for a missing mob; status may be null.
    bool FindMob(const std::string& smpteid, long& type, std::string& name, unsigned long& modified, int64& id,
                 IndexerStatus* status);
    bool UpdateMob(const int64& id, long type, const std::string& name, unsigned long modified);
    // Appends every mob that refers to mobid, directly or through others.
    bool FindMobRefsTo(const int64& mobid, std::vector<MobIDOffsetSecsPair>& refs);

    // ---- Bin columns ------------------------------------------------------

    bool FindBinColumn(bool custom, const std::string& bincolumnname, int64& id);
    bool AddBinColumn(bool custom, const std::string& bincolumnname, int64& id);
    bool UpdateBinColumn(const int64& id, bool custom, const std::string& bincolumnname);

    // ---- Scripts ----------------------------------------------------------

    bool AddScript(const int64& binid, const std::string& text);
    bool UpdateScript(const int64& binid, const std::string& text);

    // ---- Bin indexing pass ------------------------------------------------

    // Opens a pass over the bin. False with no error: the bin is up to date.
    // Throws std::runtime_error while a pass is open.
    bool BeginIndexingBin(const std::string& name, BinType type, unsigned long modified, bool force);
    // False without touching the error when no pass is open.
    bool SetScriptText(const std::string& text);
    bool BeginAddMob(const std::string& smpteid, long type, const std::string& name, unsigned long modified);
    bool AddMobSystemColumn(const std::string& bincolumnname, const std::string& value);
    bool AddMobCustomColumn(const std::string& bincolumnname, const std::string& value);
    bool EndAddMob();  // always true
    bool AddMobRef(const int64& fromMobid, const int64& toMobid, double offsetInSecs, double durationInSecs);
    // Writes the outcome and closes the pass; false without touching the
    // error when no pass is open.
    bool EndIndexingBin(IndexerStatus status);
    bool IsIndexingBin() const;
    bool IsAddingMob() const;

    // ---- Mob indexing cycle and progress ----------------------------------

    // hostId is not consulted; the object's host filters. False with no error
    // when no master clip needs work.
    bool FindNextMobToIndex(const int64* hostId, std::string& smpteid, std::string& binName, int64& binId,
                            IndexerStatus& status, bool retryFailed, bool reindexCompleted);
    // False with no error when the mob is missing or may not be claimed.
    bool BeginIndexingMob(const std::string& smpteid, bool reindex);
    // False without touching the error when no entry is open; false with no
    // error when the entry was deleted meanwhile (nothing records the outcome).
    bool EndIndexingMob(IndexerStatus status, std::string patFile);
    bool GetNumMasterMobs(unsigned long& count);
    bool GetNumIndexCompletedMobs(unsigned long& count);
    bool GetNumUnindexedMobs(unsigned long& count);
    bool FindBinsWithMobsToIndex(std::vector<std::string>& bins, std::set<std::string>& completed);
    // mobIds null: every completed entry with a path.
    bool FindMobIndexFiles(const std::vector<int64>* mobIds, std::vector<MobIDFilePair>& files);

    // ---- Log maintenance and pat files ------------------------------------

    // Delete aborted entries, and running ones of this indexer or older than
    // 5400 s (bins) / 900 s (mobs) of other indexers.
    bool CleanupBinIndexerEntries();
    bool CleanupMobIndexerEntries();
    // False (error untouched) for an empty list.
    bool DeleteMobIndexerEntries(const std::vector<int64>& ids);
    // Deletes every queued ".pat" file; on failure every path stays queued.
    // Inside a transaction nothing is deleted yet: a successful Commit empties
    // the queue (a rollback could not bring a removed file back).
    bool RemoveStalePatFiles();
    // These two return true even when removing the files failed (warning
    // logged, the error kept).
    bool ClearMobIndexerData();
    bool DeleteUnreferencedMobs();

private:
    class ForeignKeyScope;
    friend class ForeignKeyScope;

    void OpenDatabase(const std::string& utf8Path, FileSystem fileSystem);
    sqlite3* GetSqliteHandle() const;

    void ClearLastError() const;
    void SetLastError(QSqlQuery& query) const;
    // Prepares sql on query (a fresh QSqlQuery of m_database), binds values
    // positionally and executes; on failure records the error, returns false.
    bool RunStatement(QSqlQuery& query, const QString& sql, std::initializer_list<QVariant> values = {}) const;
    // The same with the codes of the pragma readers: 0, -1 (prepare), -2 (execute).
    long RunStatementCode(QSqlQuery& query, const QString& sql, std::initializer_list<QVariant> values = {}) const;
    // The schema step: InitializeSchema unless this connection has done so.
    bool EnsureSchema();
    // Runs work inside a savepoint: kept when it returns true; rolled back,
    // with the error it recorded still readable, when it returns false or throws.
    bool RunInSavepoint(const QString& name, const std::function<bool()>& work);
    // Runs BEGIN (begins true), COMMIT or ROLLBACK and sets m_transactionCount
    // to whether the transaction is open afterwards; an explicit transaction
    // runs with foreign keys on.
    bool RunTransactionStatement(const char* sql, bool begins);

    long GetInteger64Result(const char* sql, int64& result) const;
    long GetIntegerResult(const char* sql, long& result) const;
    bool ExecuteSQLStringList(const QStringList& statements);

    static int BusyHandlerWrapper(void* handler, int count);

    bool preference_v1();
    bool bin_v1();
    bool mob_v1();
    bool mobref_v1();
    bool binmob_v1();
    bool bincolumn_v1();
    bool columndata_v1();
    bool status_v1();
    bool indexer_v1();
    bool mobindexer_v1();
    bool binindexer_v1();
    bool script_v1();
    bool host_v2();
    bool bin_v2();
    bool indexer_v2();
    bool bin_v3();
    bool patcleanup_v3();
    void SetStatusData();
    // Creation of schema version `version`: its preamble, then members in order.
    bool CreateSchema(long version, long initialSchemaVersion, std::initializer_list<bool (CKestrix::*)()> members);
    // The steps of the 1-to-2 upgrade that its savepoint encloses.
    bool UpgradeIndexersToHosts();
    // Runs select with values; when it yields no row, runs insert with the
    // same values. id gets the row's id on success.
    bool FindOrInsertRow(const QString& select, const QString& insert, std::initializer_list<QVariant> values,
                         int64& id);
    bool CleanupIndexerEntries(const char* table, long staleAfterSeconds);
    // Runs one DELETE on bin (foreign keys on); prunes the mobs left without bin.
    bool DeleteBinRows(const QString& sql, std::initializer_list<QVariant> values);

    bool AddMobColumn(bool custom, const std::string& bincolumnname, const std::string& value);
    // Runs a "SELECT count(*)" of the progress queries; count is 0 on failure.
    bool CountMasterMobs(const QString& sql, std::initializer_list<QVariant> values, unsigned long& count);

    QSqlDatabase m_database;
    QString m_databaseRoot;
    QString m_phoneticDataDirectoryName;
    mutable QSqlError m_lastError;
    FileSystem m_fileSystem;
    bool m_schemaInitialized;
    int m_transactionCount;
    int64 m_hostId;
    int64 m_indexerId;
    int64 m_binId;
    int64 m_binIndexerId;
    int64 m_mobId;
    int64 m_binMobId;
    bool m_binMobsDeleted;
    int64 m_mobIndexerId;
    BusyHandler* m_busyHandler;
    // The foreign-key setting to put back when the explicit transaction ends.
    bool m_foreignKeysOutsideTransaction = true;
    // RemoveStalePatFiles ran inside the explicit transaction; Commit runs it again.
    bool m_removePatFilesAfterCommit = false;
};

#endif  // KESTRIX_KESTRIX_H
