/// @file kestrix.h
/// @brief The one class of the Kestrix library, CKestrix, with its nested types.
///
/// Kestrix keeps the search database of one media-editing project in a single
/// SQLite file that the editor and index services on several machines share.
///
/// @par Results of every operation that runs SQL
/// - `true`: success; GetLastError() returns 0.
/// - `false` and GetLastError() returns 0: nothing found or nothing to do (a
///   missing row, an up-to-date bin, no mob to index).
/// - `false` and GetLastError() returns non-zero: failure; the failing
///   statement's error is kept until the next operation clears it.
///
/// Members whose contract says otherwise (the integer codes of the database
/// settings, "error untouched") say so in their own documentation.
///
/// @par Exceptions
/// Misuse (empty or malformed arguments, calls out of order) throws a standard
/// exception before any database work; its message starts with the operation:
/// std::invalid_argument for empty or malformed names, std::out_of_range for
/// ids and types outside their range, std::logic_error and std::runtime_error
/// for calls out of order. Names and texts are UTF-8: one that is not, or that
/// holds a NUL character, throws std::invalid_argument rather than being
/// stored as another text. Failures of the database itself never throw, except
/// in the constructor, ChangeDatabaseName() and UpgradeSchemaSchema2To3().
///
/// @par Threads and processes
/// One object is used by one thread at a time; it holds no lock of its own and
/// runs no thread. Objects of other threads, processes and machines on the same
/// file are ordered by SQLite's file locking alone (see FileSystem).
///
/// @par Value ranges
/// `long` and `unsigned long` values are stored in 32 bits: modification times
/// are seconds since 1970-01-01 UTC from 0 to 4294967295 (only the low 32 bits
/// of a larger value are kept), mob types and versions are signed 32-bit
/// values, and counts are read back as unsigned 32-bit values. Row ids are
/// 64-bit (CKestrix::int64); 0 or less means "none".
///
/// @par Qt types at the interface
/// QSqlDatabase (GetDatabase()), QString (paths), QMap (GetHostBins()),
/// QSqlQuery (ReadLock); every other name and text is a UTF-8 std::string.
#ifndef KESTRIX_KESTRIX_H
#define KESTRIX_KESTRIX_H

#include <kestrix/version.h>

#include <QMap>
#include <QSqlDatabase>
#include <QSqlError>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

/// Makes a declaration visible outside the shared library while it is built;
/// empty for its users.
#if defined(KESTRIX_BUILDING_LIBRARY)
#define KESTRIX_EXPORT __attribute__((visibility("default")))
#else
#define KESTRIX_EXPORT
#endif

class QSqlQuery;
struct sqlite3;

/// @brief One connection to the search database of a project.
///
/// A host application constructs one object per database file it uses. See
/// kestrix.h for the conventions of results, exceptions, threads and value
/// ranges that every member follows.
class KESTRIX_EXPORT CKestrix {
public:
    /// Row ids: SQLite rowids, starting at 1.
    using int64 = std::int64_t;

    /// Kind of storage that holds the database. Any value other than
    /// DotFileSystem is treated, and stored, as DefaultFileSystem.
    enum FileSystem {
        DefaultFileSystem = 0,  ///< SQLite's own file layer: local storage.
        /// Storage shared between machines: every lock is carried by an
        /// exclusive open of the marker file "<database>.dbsync", whose
        /// modification time changes whenever the database is written.
        DotFileSystem = 1
    };

    /// Kind of a bin.
    enum BinType {
        Bin = 0,    ///< A bin of mobs.
        Script = 1  ///< A script bin, whose text is searchable.
    };

    /// Outcome of an indexing pass or operation: the ids of the rows of the
    /// status table, stored as plain integers.
    enum IndexerStatus {
        NoStatus = 0,   ///< No log entry.
        Idle = 1,       ///< Not working.
        Indexing = 2,   ///< Running.
        Pausing = 3,    ///< Paused by its indexer.
        Completed = 4,  ///< Finished with success.
        Aborted = 5,    ///< Stopped before its end.
        Failed = 6,     ///< Finished with a failure.
        Offline = 7     ///< The media was not reachable.
    };

    /// One bin as LoadBinDataMap() reports it.
    struct BinData {
        int64 id = 0;                ///< Row id of the bin.
        std::string name;            ///< Canonical project-relative (or, with a host, absolute) path.
        BinType type = Bin;          ///< Kind of the bin.
        unsigned long modified = 0;  ///< Modification time, seconds since 1970 (32 bits).
        int64 hostId = 0;            ///< Host of an absolute bin; 0 for a bin without host.
    };

    /// A mob that refers to another, as FindMobRefsTo() reports it.
    struct MobIDOffsetSecsPair {
        int64 mobId = 0;              ///< The referring mob.
        double offsetInSecs = 0.0;    ///< Offset of the reference, in seconds.
        double durationInSecs = 0.0;  ///< Duration of the reference, in seconds.
    };

    /// A completed mob index entry and its ".pat" file.
    struct MobIDFilePair {
        int64 mobId = 0;      ///< The master clip.
        std::string patFile;  ///< Relative to the phonetic data directory.
    };

    /// What ClaimMobsToIndex() and FinishIndexingMobs() claim: up to count
    /// master clips, chosen as FindNextMobToIndex() chooses one (never-indexed
    /// ones first; with the flags also failed, aborted and offline ones, or
    /// completed ones, oldest first).
    struct MobClaimRequest {
        std::size_t count = 1;          ///< The most clips to claim; 0 claims none.
        bool retryFailed = false;       ///< As FindNextMobToIndex()'s retryFailed.
        bool reindexCompleted = false;  ///< As FindNextMobToIndex()'s reindexCompleted.
        std::set<std::string> skip;     ///< SMPTE ids not to claim (those the caller has had).
    };

    /// One master clip claimed: its own running (Indexing) entry in the
    /// mob-indexer log, of this object's indexer.
    struct MobClaim {
        int64 entryId = 0;                  ///< The entry; names the claim in MobOutcome and RefreshMobClaims().
        int64 mobId = 0;                    ///< The master clip.
        std::string smpteid;                ///< Its SMPTE id.
        std::string mobName;                ///< Its name.
        std::string binName;                ///< One bin of this host or without host that holds it.
        int64 binId = 0;                    ///< That bin's id.
        IndexerStatus previous = NoStatus;  ///< The entry's status before the claim; NoStatus: it had none.
        /// The ".pat" file this claim's program is to write, relative to the
        /// phonetic data directory: "<mob id>-<8 hex digits>.pat", new for
        /// every claim (reopening a completed entry queues its old file for
        /// removal, so a new one never takes its name). The running entry
        /// names it from the claim on, so that RemoveUnnamedPatFiles() leaves
        /// it alone for as long as the claim lives.
        std::string patFile;
    };

    /// The outcome of one claim, for FinishIndexingMobs().
    struct MobOutcome {
        int64 entryId = 0;                ///< MobClaim::entryId of the claim.
        IndexerStatus status = Failed;    ///< As EndIndexingMob()'s; NoStatus gives the clip back unworked.
        std::string patFile;              ///< As EndIndexingMob()'s; ignored unless completed (or Idle, Pausing).
        bool recorded = false;            ///< Out: the entry was still this indexer's claim and took the outcome.
    };

    /// Holds SQLite's shared lock on the database for as long as any copy
    /// lives; copies share one executed statement.
    class KESTRIX_EXPORT ReadLock {
    public:
        /// Holds nothing.
        ReadLock();
        /// Takes over the executed query, and with it the lock it holds.
        explicit ReadLock(QSqlQuery& query);
        /// Shares the lock of other.
        ReadLock(const ReadLock& other);
        /// Releases this lock (when no other copy holds it) and shares other's.
        ReadLock& operator=(const ReadLock& other);
        /// Releases the lock when no other copy holds it.
        ~ReadLock();

    private:
        std::shared_ptr<QSqlQuery> m_query;
    };

    /// Decides whether a statement that finds the database locked waits.
    /// Implemented by the caller; installed with SetBusyHandler().
    class KESTRIX_EXPORT BusyHandler {
    public:
        /// Called by SQLite while the database is locked.
        /// @param count calls so far for the current wait (0 first).
        /// @return true: wait and retry; false: give up, the statement fails
        ///         with the busy code 5.
        virtual bool OnBusy(int count) = 0;
        virtual ~BusyHandler();  ///< For the caller's derived classes.
    };

    /// Key function of LoadBinDataMap(): sets key for the bin (which it may
    /// change); false stops the load. context is the caller's pointer.
    using CreateKeyFunc = bool (*)(BinData& binData, std::string& key, void* context);

    /// @name Connection
    ///@{

    /// Opens (creating when missing) the database at utf8Path, or ":memory:".
    /// @throws std::invalid_argument for an empty path.
    /// @throws std::runtime_error for every failure to open.
    CKestrix(const std::string& utf8Path, FileSystem fileSystem);
    /// Closes the connection (CloseDatabase()).
    ~CKestrix();
    CKestrix(const CKestrix&) = delete;             ///< Not copyable: the object owns its connection.
    CKestrix& operator=(const CKestrix&) = delete;  ///< Not copyable.

    /// Closes the connection; warns when a transaction is still open (its work
    /// is discarded). Does nothing on a closed object. Never throws.
    void CloseDatabase();
    /// Closes, then opens utf8Path; throws as the constructor does.
    void ChangeDatabaseName(const std::string& utf8Path, FileSystem fileSystem);
    /// A second handle to the object's connection, for the caller's own
    /// queries (the SQL functions `rank` and `remove_patfile` are on it).
    QSqlDatabase GetDatabase();
    /// The kind of storage the database was opened with.
    FileSystem GetFileSystem() const;
    ///@}

    /// @name Errors
    ///@{

    /// The recorded error.
    /// @param text receives the error's full text in UTF-8 when not null; left
    ///        untouched when no error is recorded.
    /// @return 0 when no error is recorded; otherwise the error's number
    ///         (SQLite's result code, or -1 without one).
    long GetLastError(std::string* text) const;
    /// True when the recorded error is SQLite's busy (5) or locked (6) code.
    bool HadDatabaseLockedError() const;
    ///@}

    /// @name Transactions and read lock
    /// Begin*, Commit() and Rollback() throw std::logic_error when a
    /// transaction is already open (Begin*) or none is open (Commit(),
    /// Rollback()). False with the error when the statement fails; the
    /// transaction stays open unless SQLite has already rolled it back (after
    /// an I/O error), and a Rollback() of such a transaction is true. An
    /// explicit transaction runs with foreign keys on, so that deletions
    /// cascade.
    ///@{

    /// BEGIN: a deferred transaction.
    bool BeginTransaction();
    /// BEGIN EXCLUSIVE: no other connection reads or writes until it ends.
    bool BeginExclusiveTransaction();
    /// COMMIT. Removes the ".pat" files that the transaction queued; failing
    /// that, it still returns true, with a warning logged and the error kept.
    bool Commit();
    /// ROLLBACK.
    bool Rollback();
    /// True while an explicit transaction is open.
    bool InTransaction() const;
    /// Takes SQLite's shared lock into lock. Does not clear an earlier error;
    /// false with the error (lock unchanged) when the statement fails.
    bool GetReadLock(ReadLock& lock);
    ///@}

    /// @name Lock waiting
    /// A new connection waits up to 5000 ms on a locked database.
    ///@{

    /// Installs handler (not owned; kept alive by the caller), or removes
    /// handler and time-out when null. False when no connection is open.
    bool SetBusyHandler(BusyHandler* handler);
    /// Replaces the busy mechanism by a time-out of milliseconds (32 bits);
    /// 0 turns waiting off.
    void SetLockWaitTimeout(unsigned long milliseconds);
    /// Back-off schedule for BusyHandler::OnBusy(): 1, 2, 5, 10, 15, 20, 25,
    /// 25, 25, 50, 50, 100 ms for attempts 0 to 11, and 100 ms for every other
    /// attempt.
    static unsigned long GetDefaultTimeoutDelay(long attempt);
    ///@}

    /// @name Database settings
    /// The readers return the codes 0 success (output set), -1 preparing
    /// failed, -2 executing failed, -3 no row (no error); the output is left
    /// unchanged on a non-zero code. Versions are signed 32-bit values.
    ///@{

    /// SQLite's schema_version: changes with every change of the schema.
    long GetSchemaVersion(long& version) const;
    /// SQLite's user_version: the Kestrix schema version of the file.
    long GetUserVersion(long& version) const;
    /// Sets user_version; 0, -1 or -2.
    long SetUserVersion(long version) const;
    /// Page cache of the given mebibytes (0 to 2047). False when the page size
    /// cannot be read (error kept) or the cache statement fails (not kept).
    bool SetCacheSize(int mebibytes);
    /// Switches the connection's foreign-key enforcement on or off.
    bool EnableForeignKeys(bool enable) const;
    /// False with the error when the setting cannot be read.
    bool ForeignKeysEnabled(bool& enabled) const;
    /// Grows the file in steps of bytes; false for ":memory:" or no connection.
    bool SetDatabaseChunkSize(long bytes);
    ///@}

    /// @name Project paths
    ///@{

    /// Absolute directory of the database file with "/" separators; empty for
    /// ":memory:" and after closing.
    QString GetDatabaseRoot() const;
    /// Names the phonetic data directory beside the database ("PhoneticData"
    /// by default). False (nothing changed) for an empty name.
    bool SetPhoneticDataDirectoryName(const QString& name);
    /// The name of the phonetic data directory.
    QString GetPhoneticDataDirectoryName() const;
    /// A relative stored path is taken under the root (and subdirectory when
    /// given); an absolute one, or any path without root, is kept. Returned
    /// with native separators.
    QString DBPathToNativePath(const QString& path, const QString* subdirectory = nullptr) const;
    ///@}

    /// @name Version
    /// The version of the library loaded at run time; the macros of version.h
    /// give that of the headers a program was compiled with.
    ///@{

    /// "major.minor.patch", as KESTRIX_VERSION_STRING was when the library was built.
    static const char* GetLibraryVersion();
    /// The same as one number, as KESTRIX_VERSION_NUMBER was when the library was built.
    static long GetLibraryVersionNumber();
    ///@}

    /// @name Schema
    ///@{

    static long InitialSchemaVersion1();  ///< schema_version of a complete creation of version 1.
    static long InitialSchemaVersion2();  ///< schema_version of a complete creation of version 2.
    static long InitialSchemaVersion3();  ///< schema_version of a complete creation of version 3.
    static long InitialSchemaVersion();   ///< schema_version of a complete creation of the current version.
    /// Brings the file to version 3: creates it in a new file, upgrades
    /// versions 1 and 2, notes a current one. False for a later version (the
    /// file is left alone; error -1 naming the version) and for every failure
    /// (error kept).
    bool InitializeSchema();
    /// Creates version 1 in a new file. False with no error when the file
    /// held schema objects before.
    bool InitializeSchema1();
    /// Creates version 2 in a new file; as InitializeSchema1().
    bool InitializeSchema2();
    /// Creates version 3 in a new file; as InitializeSchema1().
    bool InitializeSchema3();
    /// Upgrades version 1 to 2 in place; a failed upgrade leaves the file untouched.
    bool UpgradeSchemaSchema1To2();
    /// Upgrades version 2 to 3 in place.
    /// @throws std::runtime_error when the status rows cannot be written.
    bool UpgradeSchemaSchema2To3();
    ///@}

    /// @name Hosts and indexers
    ///@{

    /// Finds or creates the host; sets id and the object's host.
    bool SetHost(const std::string& name, int64& id);
    /// Finds or creates the host and makes it the object's, once per object.
    /// @throws std::runtime_error when a host is set.
    /// @throws std::invalid_argument for an empty name.
    bool SetHost(const std::string& name);
    /// The object's host id; 0 when none is set.
    int64 GetHost() const;
    /// Finds or creates host and indexer of name "hostName/indexerName"; sets
    /// id (and the object's host).
    /// @throws std::invalid_argument for an empty or malformed name.
    bool SetIndexer(const std::string& name, int64& id);
    /// As above, once per object (std::runtime_error afterwards); also
    /// switches the connection's foreign-key enforcement off.
    bool SetIndexer(const std::string& name);
    ///@}

    /// @name Preferences
    ///@{

    /// Stores value under key.
    /// @throws std::invalid_argument for an empty key or value.
    bool SetPreference(const std::string& key, const std::string& value);
    /// False with no error (value untouched) for a missing key.
    bool GetPreference(const std::string& key, std::string& value);
    /// Stores the phonetic indexing language.
    bool SetIndexingLanguage(std::string& language);
    /// Reads the phonetic indexing language; as GetPreference().
    bool GetIndexingLanguage(std::string& language);
    ///@}

    /// @name Bins
    ///@{

    /// Creates a bin and sets id. Absolute names ("/x", "\x", "D:x") need a host.
    /// @throws std::invalid_argument for an absolute name without host.
    /// @throws std::out_of_range for a type other than Bin or Script.
    bool AddBin(const std::string& name, BinType type, unsigned long modified, int64& id);
    /// False with no error for a missing bin (id, binIndexerId, status 0).
    bool FindBin(const std::string& name, int64& id, BinType& type, unsigned long& modified,
                 int64& binIndexerId, IndexerStatus& status);
    /// Renames and retypes a bin and sets its modification time.
    /// @throws std::out_of_range for an id of 0 or less or a wrong type.
    bool UpdateBin(const int64& binid, const std::string& name, BinType type, unsigned long modified);
    /// Deletes the bin with what hangs on it, then every mob no bin holds.
    /// False with no error when no bin row was deleted; true with the error
    /// kept when only the pruning of mobs failed.
    bool DeleteBin(const int64& binid);
    /// As DeleteBin() for every bin of binIds; false with no error when
    /// binIds is empty.
    bool DeleteBins(const std::vector<int64>& binIds);
    /// Bins without host and of this host, name to modification time;
    /// existing keys are kept.
    bool GetAllBins(std::map<std::string, unsigned long>& bins);
    /// Bins of this host only, name to id; existing keys get the new id.
    bool GetHostBins(QMap<QString, int64>& bins);
    /// Replaces bins by every visible bin under the key createKeyFunc makes.
    /// False (no error touched) as soon as createKeyFunc returns false. Does
    /// not clear an earlier error.
    /// @throws std::invalid_argument for a null function.
    bool LoadBinDataMap(CreateKeyFunc createKeyFunc, void* context, std::map<std::string, BinData>& bins);
    ///@}

    /// @name Mobs and references
    /// Mob types are 0 to 2147483647 (std::out_of_range otherwise).
    ///@{

    /// Creates a mob and sets id.
    bool AddMob(const std::string& smpteid, long type, const std::string& name, unsigned long modified, int64& id);
    /// False with no error for a missing mob; status may be null.
    bool FindMob(const std::string& smpteid, long& type, std::string& name, unsigned long& modified, int64& id,
                 IndexerStatus* status);
    /// Sets type, name and modification time of the mob.
    bool UpdateMob(const int64& id, long type, const std::string& name, unsigned long modified);
    /// Appends every mob that refers to mobid, directly or through others.
    bool FindMobRefsTo(const int64& mobid, std::vector<MobIDOffsetSecsPair>& refs);
    ///@}

    /// @name Bin columns
    /// custom: a custom column of the user's, or a system column.
    ///@{

    /// False with no error for a missing column.
    bool FindBinColumn(bool custom, const std::string& bincolumnname, int64& id);
    /// Creates a column and sets id.
    bool AddBinColumn(bool custom, const std::string& bincolumnname, int64& id);
    /// Renames the column or changes its kind.
    bool UpdateBinColumn(const int64& id, bool custom, const std::string& bincolumnname);
    ///@}

    /// @name Scripts
    ///@{

    /// Stores the searchable text of a script bin.
    bool AddScript(const int64& binid, const std::string& text);
    /// Replaces the text of a script bin.
    bool UpdateScript(const int64& binid, const std::string& text);
    ///@}

    /// @name Bin indexing pass
    /// One pass records a bin's contents; wrap it in a transaction to write it
    /// at once. Calls out of order throw std::runtime_error.
    ///@{

    /// Opens a pass over the bin. False with no error: the bin is up to date.
    /// @throws std::runtime_error while a pass is open.
    bool BeginIndexingBin(const std::string& name, BinType type, unsigned long modified, bool force);
    /// Sets the text of the script bin of the pass. False without touching the
    /// error when no pass is open.
    bool SetScriptText(const std::string& text);
    /// Finds, updates or creates the mob and puts it into the bin of the pass.
    bool BeginAddMob(const std::string& smpteid, long type, const std::string& name, unsigned long modified);
    /// Stores a system column value of the mob being added.
    bool AddMobSystemColumn(const std::string& bincolumnname, const std::string& value);
    /// Stores a custom column value of the mob being added.
    bool AddMobCustomColumn(const std::string& bincolumnname, const std::string& value);
    /// Ends the mob being added; always true.
    bool EndAddMob();
    /// Records a reference from one mob to another (ids above 0).
    bool AddMobRef(const int64& fromMobid, const int64& toMobid, double offsetInSecs, double durationInSecs);
    /// Writes the outcome and closes the pass; false without touching the
    /// error when no pass is open. A finished re-index that dropped mobs then
    /// prunes every mob no bin holds; that failing, it is still true, with the
    /// error kept.
    bool EndIndexingBin(IndexerStatus status);
    bool IsIndexingBin() const;  ///< True while a pass is open.
    bool IsAddingMob() const;    ///< True between BeginAddMob() and EndAddMob().
    ///@}

    /// @name Mob indexing cycle and progress
    ///@{

    /// Finds the next master clip to index: never-indexed ones, and with
    /// retryFailed also failed, aborted and offline ones, with
    /// reindexCompleted also completed ones. hostId is not consulted; the
    /// object's host filters. False with no error when no master clip needs
    /// work.
    bool FindNextMobToIndex(const int64* hostId, std::string& smpteid, std::string& binName, int64& binId,
                            IndexerStatus& status, bool retryFailed, bool reindexCompleted);
    /// Claims the mob by opening its log entry. False with no error when the
    /// mob is missing or may not be claimed.
    bool BeginIndexingMob(const std::string& smpteid, bool reindex);
    /// Records the outcome and the ".pat" file (relative to the phonetic data
    /// directory). False without touching the error when no entry is open;
    /// false with no error when the entry was deleted meanwhile (nothing
    /// records the outcome).
    bool EndIndexingMob(IndexerStatus status, std::string patFile);
    /// Claims up to request.count master clips in one exclusive transaction
    /// of its own: each gets its own entry, opened as BeginIndexingMob()
    /// opens one, and claims replaces what it held. A completed clip (with
    /// reindexCompleted) is claimed alone: its claim queues its old ".pat"
    /// file for removal, and a clip given back unstarted would lose it. The object's open mob is
    /// not touched. A service that dies holds its claims until the clean-up
    /// finds them stale (CleanupMobIndexerEntries()); a long job keeps them
    /// with RefreshMobClaims().
    /// @return true: at least one clip claimed and committed; false with no
    ///         error: no clip needs work (looked at without a lock: nothing is
    ///         written, and the change marker keeps its time); false with the
    ///         error: nothing claimed, the transaction rolled back.
    /// @throws std::logic_error without an indexer (SetIndexer()) or inside a
    ///         transaction.
    bool ClaimMobsToIndex(const MobClaimRequest& request, std::vector<MobClaim>& claims);
    /// In one exclusive transaction of its own: records each outcome in its
    /// entry (NoStatus deletes the entry, and its clip is never-indexed again),
    /// then claims the next batch as ClaimMobsToIndex() does (none for
    /// next.count 0) into claims. An outcome whose entry is no longer this
    /// indexer's running claim (found stale and taken by another) records
    /// nothing and keeps recorded false.
    /// @return true: committed (recorded set for each outcome; claims may be
    ///         empty); false with the error: nothing recorded or claimed, the
    ///         claims of outcomes stay running.
    /// @throws std::logic_error as ClaimMobsToIndex(); std::out_of_range for an
    ///         outcome's entry id of 0 or less; std::invalid_argument for an
    ///         outcome of Indexing or a path that is not UTF-8; all before
    ///         any work.
    bool FinishIndexingMobs(std::vector<MobOutcome>& outcomes, const MobClaimRequest& next,
                            std::vector<MobClaim>& claims);
    /// The heartbeat of long jobs: moves the start time of every running entry
    /// of entryIds that is this indexer's to now, in one statement, so that no
    /// clean-up finds them stale.
    /// @return true: the statement ran (entries no longer this indexer's are
    ///         left alone); false with no error: entryIds is empty; false with
    ///         the error: it failed (a lock held too long), nothing changed.
    /// @throws std::logic_error without an indexer.
    bool RefreshMobClaims(const std::vector<int64>& entryIds);
    /// Every master clip of the database; count is 0 on failure.
    bool GetNumMasterMobs(unsigned long& count);
    /// Completed master clips, counted per bin of this host or without host
    /// that holds them; count is 0 on failure.
    bool GetNumIndexCompletedMobs(unsigned long& count);
    /// Never-indexed master clips, counted as GetNumIndexCompletedMobs() does.
    bool GetNumUnindexedMobs(unsigned long& count);
    /// Appends the names of the visible bins that hold a master clip without
    /// a completed entry, most recently modified first, and adds the SMPTE ids
    /// of every completed master clip to completed.
    bool FindBinsWithMobsToIndex(std::vector<std::string>& bins, std::set<std::string>& completed);
    /// Completed entries of mobIds with their ".pat" files; mobIds null: every
    /// completed entry with a path.
    bool FindMobIndexFiles(const std::vector<int64>* mobIds, std::vector<MobIDFilePair>& files);
    ///@}

    /// @name Log maintenance and pat files
    /// A ".pat" path is judged (its suffix, whether it lies inside the
    /// phonetic data directory) and removed exactly as SQLite delivers it to
    /// the `remove_patfile` function: SQLite keeps text as UTF-8, so a path
    /// bound as UTF-16 with a lone surrogate arrives re-encoded (the lone
    /// unit takes the one after it), and is judged in that form.
    ///@{

    /// Deletes aborted bin log entries, and running ones of this indexer or
    /// older than 5400 s of other indexers.
    bool CleanupBinIndexerEntries();
    /// Deletes aborted mob log entries, and running ones of this indexer or
    /// older than 900 s of other indexers.
    bool CleanupMobIndexerEntries();
    /// Deletes the mob log entries of ids. False (error untouched) for an
    /// empty list.
    bool DeleteMobIndexerEntries(const std::vector<int64>& ids);
    /// Deletes every queued ".pat" file; on failure every path stays queued.
    /// Inside a transaction nothing is deleted yet: a successful Commit()
    /// empties the queue (a rollback could not bring a removed file back).
    bool RemoveStalePatFiles();
    /// Removes the ".pat" files that nothing names and that no live claim can
    /// still be writing. Swept are regular files directly in the phonetic
    /// data directory (never a symbolic link, nothing below a subdirectory)
    /// whose names end in ".pat" and are valid UTF-8 (others cannot be
    /// compared with the stored texts and stay), that are the last path
    /// component, letter case aside, of no mob log entry's ".pat" path in
    /// any status and of no queued path, and that were last modified more
    /// than UnnamedPatFileAge() seconds ago. The work of a claim made as the
    /// mob-indexing cycle goes is younger than its claim, so such a file lies
    /// past the stale-claim time of its entry (900 s); an indexer that keeps
    /// a claim alive longer, by moving its start time on, must name the file
    /// in its running entry from the claim on. The names are read again and
    /// the files removed under one read lock, so that no commit names one
    /// meanwhile. Nothing is swept without a database root (":memory:"),
    /// without the directory, or when the directory is a symbolic link.
    /// @param removed when not null, gets the name of every file removed.
    /// @return false with the error when the log cannot be read; a file that
    ///         cannot be removed stays, with a warning logged.
    /// @throws std::logic_error inside a transaction, whose rollback could
    ///         bring back an entry that named a removed file.
    bool RemoveUnnamedPatFiles(std::vector<std::string>* removed = nullptr);
    /// The age in seconds past which RemoveUnnamedPatFiles() takes a file that
    /// nothing names: 3600, four times the stale-claim time, which leaves
    /// room for the clocks of the claiming machine, the file server and the
    /// machine that sweeps.
    static long UnnamedPatFileAge();
    /// Deletes every mob log entry, then the queued ".pat" files. True even
    /// when removing the files failed (warning logged, the error kept).
    bool ClearMobIndexerData();
    /// Deletes the mobs that no bin holds, with their ".pat" files. True even
    /// when removing the files failed (warning logged, the error kept).
    bool DeleteUnreferencedMobs();
    ///@}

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
    // After the last next() of a walk over rows: true when the rows ran out;
    // false, with the error recorded, when reading a row failed (a damaged
    // page ends the walk as the last row would).
    bool RowsEnded(QSqlQuery& query) const;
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
    // "type name" of every object in the file but SQLite's own, sorted;
    // empty when they cannot be read.
    QStringList SchemaObjects() const;
    // The steps of the 1-to-2 upgrade that its savepoint encloses.
    bool UpgradeIndexersToHosts();
    // Runs select with values; when it yields no row, runs insert with the
    // same values. id gets the row's id on success.
    bool FindOrInsertRow(const QString& select, const QString& insert, std::initializer_list<QVariant> values,
                         int64& id);
    bool CleanupIndexerEntries(const char* table, long staleAfterSeconds);
    // Opens the mob's entry for this indexer, naming patFile ("" for none):
    // reuses entryId when above 0, else creates one and sets entryId (already
    // when only the mob's link to it fails). False with the error on failure;
    // with no error when the mob is gone.
    bool OpenMobEntry(int64 mobId, unsigned long modified, int64& entryId, const QString& patFile);
    // The clips a batch would claim, with each mob's modification time.
    bool SelectMobsToClaim(const MobClaimRequest& request, std::vector<MobClaim>& candidates,
                           std::vector<unsigned long>& modified);
    // Selects and claims, appending to claims; inside a transaction.
    bool ClaimSelectedMobs(const MobClaimRequest& request, std::vector<MobClaim>& claims);
    // Runs work in an exclusive transaction: committed when it returns true,
    // rolled back (its error kept) when it or the commit fails.
    bool RunClaimTransaction(const std::function<bool()>& work);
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
