// The tables of the search database, one text per table holding its CREATE
// TABLE and CREATE INDEX statements, and the members that create them.
//
// A text is split at ';' into its statements, so neither the SQL comments nor
// any other part of a text may hold one; triggers end their bodies with ';'
// and are therefore kept whole beside their table. The SQL layer reads a colon
// followed by a letter as a named placeholder, even inside a comment, so the
// comments avoid that too.
#include "schema/schema_statements.h"

#include "connection/internal.h"

#include <initializer_list>

namespace {

// ---- Preambles ------------------------------------------------------------

const char* const kPreambleV1 = R"sql(-- Generic Search Schema version 0.6 (Oct 14, 2010)
PRAGMA page_size = 1024; -- Maximum page_size
PRAGMA recursive_triggers = 1;
)sql";

// A page size can be chosen only before the first table is written, and from this version on the
// library's default is used. With recursive_triggers on, rows that a REPLACE deletes also fire
// their delete triggers, which the script and pat file triggers depend on. The setting belongs to
// the connection and is not stored in the file.
const char* const kPreambleV2 = R"sql(-- Generic Search Schema version 0.7 (Nov 2, 2010)
PRAGMA recursive_triggers = 1;
)sql";

// The number in the comment is only text. The version that InitializeSchema reads back is the one
// CreateSchema sets through SetUserVersion, here 3.
const char* const kPreambleV3 = R"sql(-- Generic Search Schema version 0.8 (Dec 8, 2010)
PRAGMA recursive_triggers = 1;
)sql";

// ---- Tables ---------------------------------------------------------------

const char* const kPreference = R"sql(
-- Project preferences, free-form texts shared by every client of the project.
CREATE TABLE IF NOT EXISTS preference (
    key TEXT UNIQUE,     -- unique string identifier
    value TEXT NOT NULL  -- the preference value
);
)sql";

// With foreign keys enforced, deleting a host deletes its indexers and, through them, their log
// rows. Bins that named the host stay and get a NULL hostid, which the host filters of the counts
// treat as visible to every host.
const char* const kHost = R"sql(
-- Every host (machine) that works on the project.
CREATE TABLE IF NOT EXISTS host (
    id INTEGER PRIMARY KEY AUTOINCREMENT,  -- unique identifier within the database
    name TEXT UNIQUE                       -- unique host name
);
)sql";

// Version 1 had no host, so its bins carry no host column.
const char* const kBinTableV1 = R"sql(
-- Every bin of the project.
CREATE TABLE IF NOT EXISTS bin (
    id INTEGER PRIMARY KEY AUTOINCREMENT,  -- unique identifier within the database
    name TEXT NOT NULL,                    -- canonical project-relative path of the bin
    uid TEXT,                              -- the internal UUID the editor gives the bin
    type INTEGER NOT NULL,                 -- 0 for a bin, 1 for a script
    modified INTEGER NOT NULL,             -- modification time in seconds since 1970-01-01 UTC
    binindexerid INTEGER,                  -- the current binindexer.id of the bin, or NULL
    FOREIGN KEY (binindexerid) REFERENCES binindexer(id) ON DELETE SET NULL ON UPDATE CASCADE
);
)sql";

// bin and binindexer refer to each other: a deleted log row only clears binindexerid, while a
// deleted bin takes its log rows along. SQLite accepts a reference to a table that does not exist
// yet, so bin can be created before binindexer.
const char* const kBinTableV2 = R"sql(
-- Every bin of the project.
CREATE TABLE IF NOT EXISTS bin (
    id INTEGER PRIMARY KEY AUTOINCREMENT,  -- unique identifier within the database
    name TEXT NOT NULL,                    -- canonical project-relative path of the bin
    uid TEXT,                              -- the internal UUID the editor gives the bin
    type INTEGER NOT NULL,                 -- 0 for a bin, 1 for a script
    modified INTEGER NOT NULL,             -- modification time in seconds since 1970-01-01 UTC
    binindexerid INTEGER,                  -- the current binindexer.id of the bin, or NULL
    hostid INTEGER,                        -- host.id, set only for bins outside the project
    FOREIGN KEY (binindexerid) REFERENCES binindexer(id) ON DELETE SET NULL ON UPDATE CASCADE,
    FOREIGN KEY (hostid) REFERENCES host(id) ON DELETE SET NULL ON UPDATE CASCADE
);
)sql";

// Kept apart from the table so that both forms of bin share it. The unique index is the only thing
// that holds a path to one row, since the table text puts no such constraint on name.
const char* const kBinIndexes = R"sql(
CREATE UNIQUE INDEX IF NOT EXISTS bin_name_idx ON bin (name ASC);
CREATE INDEX IF NOT EXISTS bin_uid_idx ON bin (uid ASC);
CREATE INDEX IF NOT EXISTS bin_binindexerid_idx ON bin (binindexerid DESC);
)sql";

// A text of its own because versions 1 and 2 lack this index. Added to kBinIndexes it would raise
// their object counts to 39 and 40, and CreateSchema, which expects 38 and 39, would refuse to
// create them.
const char* const kBinTypeIndex = R"sql(
CREATE INDEX IF NOT EXISTS bin_type_idx ON bin (type ASC);
)sql";

// Deleting the log row that mobindexerid names sets the column to NULL, and the clip then counts
// as unindexed again. UNIQUE on smpteid still admits several rows whose smpteid is NULL.
const char* const kMob = R"sql(
-- Every mob (media object) of the project.
CREATE TABLE IF NOT EXISTS mob (
    id INTEGER PRIMARY KEY AUTOINCREMENT,  -- unique identifier within the database
    smpteid TEXT UNIQUE,                   -- the full SMPTE identifier
    name TEXT NOT NULL,                    -- name of the mob
    type INTEGER NOT NULL,                 -- the mob type of the editor, 7 for a master clip
    modified INTEGER NOT NULL,             -- modification time in seconds since 1970-01-01 UTC
    mobindexerid INTEGER,                  -- the current mobindexer.id of the mob, or NULL
    FOREIGN KEY (mobindexerid) REFERENCES mobindexer(id) ON DELETE SET NULL ON UPDATE CASCADE
);
CREATE INDEX IF NOT EXISTS mob_name_idx ON mob (name ASC);
CREATE INDEX IF NOT EXISTS mob_type_idx ON mob (type ASC);
CREATE INDEX IF NOT EXISTS mob_mobindexerid_idx ON mob (mobindexerid DESC);
)sql";

// The primary key allows one row for each pair of mobs, so a clip that uses another in several
// places has a single offset and duration for it. The row goes when either of the two mobs goes.
const char* const kMobRef = R"sql(
-- Every reference from one mob to another.
CREATE TABLE IF NOT EXISTS mobref (
    mobid INTEGER,                    -- mob.id of the referring mob
    refmobid INTEGER,                 -- mob.id of the referenced mob
    tracklist TEXT,                   -- the tracks, for example V1A1A2D1
    offsetinsecs INTEGER NOT NULL,    -- offset from the start of the clip (0 for a master clip)
    durationinsecs INTEGER NOT NULL,  -- duration from the offset
    PRIMARY KEY (mobid, refmobid),
    FOREIGN KEY (mobid) REFERENCES mob(id) ON DELETE CASCADE ON UPDATE CASCADE,
    FOREIGN KEY (refmobid) REFERENCES mob(id) ON DELETE CASCADE ON UPDATE CASCADE
);
CREATE INDEX IF NOT EXISTS mobref_mobid_idx ON mobref (mobid ASC);
CREATE INDEX IF NOT EXISTS mobref_refmobid_idx ON mobref (refmobid ASC);
)sql";

// No constraint covers (binid, mobid), so a mob may appear twice in one bin, and the host-filtered
// counts then count it twice. Deleting a bin removes these rows but leaves the mobs themselves.
const char* const kBinMob = R"sql(
-- One row for each appearance of a mob in a bin.
CREATE TABLE IF NOT EXISTS binmob (
    id INTEGER PRIMARY KEY AUTOINCREMENT,  -- unique identifier within the database
    binid INTEGER,                         -- bin.id of the bin
    mobid INTEGER,                         -- mob.id of the mob
    name TEXT,                             -- name of the mob in this bin
    modified INTEGER NOT NULL,             -- modification time in seconds since 1970-01-01 UTC
    FOREIGN KEY (binid) REFERENCES bin(id) ON DELETE CASCADE ON UPDATE CASCADE,
    FOREIGN KEY (mobid) REFERENCES mob(id) ON DELETE CASCADE ON UPDATE CASCADE
);
CREATE INDEX IF NOT EXISTS binmob_binid_idx ON binmob (binid ASC);
CREATE INDEX IF NOT EXISTS binmob_mobid_idx ON binmob (mobid ASC);
CREATE INDEX IF NOT EXISTS binmob_name_idx ON binmob (name ASC);
)sql";

// Uniqueness covers the pair: a system column (0, 'Name') and a custom column (1, 'Name') can both
// exist, while a second (0, 'Name') is refused.
const char* const kBinColumn = R"sql(
-- The bin columns of the project.
CREATE TABLE IF NOT EXISTS bincolumn (
    id INTEGER PRIMARY KEY AUTOINCREMENT,  -- unique identifier within the database
    custom INTEGER NOT NULL,               -- 0 for a system column, 1 for a custom one
    name TEXT NOT NULL,                    -- name of the bin column
    UNIQUE (custom, name)
);
CREATE INDEX IF NOT EXISTS bincolumn_name_idx ON bincolumn (name ASC);
)sql";

// At most one value for a column in each appearance of a mob. Values hang on binmob, not mob, so
// the same mob can differ from bin to bin, and deleting a bin clears them in two steps, through
// binmob.
const char* const kColumnData = R"sql(
-- The bin column values of every mob in every bin.
CREATE TABLE IF NOT EXISTS columndata (
    binmobid INTEGER,     -- binmob.id of the mob in its bin
    bincolumnid INTEGER,  -- bincolumn.id of the column
    value TEXT,           -- the value of the column
    UNIQUE (binmobid, bincolumnid),
    FOREIGN KEY (binmobid) REFERENCES binmob(id) ON DELETE CASCADE ON UPDATE CASCADE,
    FOREIGN KEY (bincolumnid) REFERENCES bincolumn(id) ON DELETE CASCADE ON UPDATE CASCADE
);
CREATE INDEX IF NOT EXISTS columndata_binmobid_idx ON columndata (binmobid ASC);
CREATE INDEX IF NOT EXISTS columndata_bincolumnid_idx ON columndata (bincolumnid ASC);
CREATE INDEX IF NOT EXISTS columndata_value_idx ON columndata (value ASC);
)sql";

// SetStatusData inserts these rows with explicit ids, because queries and triggers hold the
// literal 4 for completed. Deleting a status row would, by cascade, delete every log row that has
// it.
const char* const kStatus = R"sql(
-- The indexing states that the logs record.
CREATE TABLE IF NOT EXISTS status (
    id INTEGER PRIMARY KEY AUTOINCREMENT,  -- the status id
    name TEXT UNIQUE NOT NULL              -- short description of the status
);
)sql";

// Version 1 named an indexer by one text, hostName/indexerName.
const char* const kIndexerV1 = R"sql(
-- The indexers (index services) of the project.
CREATE TABLE IF NOT EXISTS indexer (
    id INTEGER PRIMARY KEY AUTOINCREMENT,  -- unique identifier within the database
    name TEXT UNIQUE NOT NULL              -- host name and index service name
);
)sql";

// The name alone is no longer unique, so services of the same name can run on different hosts.
const char* const kIndexerV2 = R"sql(
-- The indexers (index services) of the project.
CREATE TABLE IF NOT EXISTS indexer (
    id INTEGER PRIMARY KEY AUTOINCREMENT,  -- unique identifier within the database
    name TEXT NOT NULL,                    -- index service name
    hostid INTEGER NOT NULL,               -- host.id of the machine it runs on
    FOREIGN KEY (hostid) REFERENCES host(id) ON DELETE CASCADE ON UPDATE CASCADE
);
)sql";

// A mob may have many rows here, and mob.mobindexerid picks the current one. From version 3 on, a
// row with status 4 needs a patfile: the triggers copy it into patcleanup.pat, which is NOT NULL,
// so a NULL there would make the delete or status change fail.
const char* const kMobIndexer = R"sql(
-- Log of every mob-indexing operation.
CREATE TABLE IF NOT EXISTS mobindexer (
    id INTEGER PRIMARY KEY AUTOINCREMENT,  -- unique identifier within the database
    mobid INTEGER NOT NULL,                -- mob.id of the indexed mob
    indexerid INTEGER NOT NULL,            -- indexer.id of the indexer at work
    mobmodified INTEGER NOT NULL,          -- mob.modified when indexing started
    starttime TEXT,                        -- start time as text, UTC date and time with milliseconds
    stoptime TEXT,                         -- stop time as text, UTC date and time with milliseconds
    patfile TEXT,                          -- canonical relative path of the phonetic pat file
    statusid INTEGER NOT NULL,             -- status.id of the outcome
    FOREIGN KEY (mobid) REFERENCES mob(id) ON DELETE CASCADE ON UPDATE CASCADE,
    FOREIGN KEY (indexerid) REFERENCES indexer(id) ON DELETE CASCADE ON UPDATE CASCADE,
    FOREIGN KEY (statusid) REFERENCES status(id) ON DELETE CASCADE ON UPDATE CASCADE
);
CREATE INDEX IF NOT EXISTS mobindexer_mobid_idx ON mobindexer (mobid ASC);
CREATE INDEX IF NOT EXISTS mobindexer_indexerid_idx ON mobindexer (indexerid ASC);
CREATE INDEX IF NOT EXISTS mobindexer_statusid_idx ON mobindexer (statusid ASC);
)sql";

// The counterpart of mobindexer for bins, without a file, so no trigger watches its rows.
// bin.binindexerid names the current row and becomes NULL when that row is deleted.
const char* const kBinIndexer = R"sql(
-- Log of every bin-indexing pass.
CREATE TABLE IF NOT EXISTS binindexer (
    id INTEGER PRIMARY KEY AUTOINCREMENT,  -- unique identifier within the database
    binid INTEGER,                         -- bin.id of the indexed bin
    indexerid INTEGER,                     -- indexer.id of the indexer at work
    binmodified INTEGER NOT NULL,          -- bin.modified when indexing started
    starttime TEXT,                        -- start time as text, UTC date and time
    stoptime TEXT,                         -- stop time as text, UTC date and time
    statusid INTEGER NOT NULL,             -- status.id of the outcome
    FOREIGN KEY (binid) REFERENCES bin(id) ON DELETE CASCADE ON UPDATE CASCADE,
    FOREIGN KEY (indexerid) REFERENCES indexer(id) ON DELETE CASCADE ON UPDATE CASCADE,
    FOREIGN KEY (statusid) REFERENCES status(id) ON DELETE CASCADE ON UPDATE CASCADE
);
CREATE INDEX IF NOT EXISTS binindexer_binid_idx ON binindexer (binid ASC);
CREATE INDEX IF NOT EXISTS binindexer_indexerid_idx ON binindexer (indexerid ASC);
CREATE INDEX IF NOT EXISTS binindexer_statusid_idx ON binindexer (statusid ASC);
)sql";

// A virtual table has no IF NOT EXISTS form: creation fails where it exists.
const char* const kScript = R"sql(
-- The full text of every script bin, one row (docid = bin.id) per script.
-- Its one column, content, holds the text of the script.
CREATE VIRTUAL TABLE script USING fts3(content TEXT);
)sql";

// Full-text tables take no foreign keys, so these keep script in step with bin.
const char* const kDeleteBinScript = R"sql(-- A deleted bin takes its script text with it.
CREATE TRIGGER IF NOT EXISTS delete_bin_script DELETE ON bin
BEGIN
    DELETE FROM script WHERE docid = old.id;
END)sql";

// docid is the only link between a script and its bin. Without this trigger the text would stay
// under the old id, where a later lookup by bin.id misses it.
const char* const kUpdateBinScriptDocid = R"sql(-- A bin that changes its id keeps its script text.
CREATE TRIGGER IF NOT EXISTS update_bin_script_docid UPDATE OF id ON bin
BEGIN
    UPDATE script SET docid = new.id WHERE docid = old.id;
END)sql";

// There is no foreign key to mobindexer on purpose of the queue: the entry has to outlive the log
// row that made it. RemoveUnnamedPatFiles reads these names too, so a queued file is not swept as
// unnamed.
const char* const kPatCleanup = R"sql(
-- Pat files whose deletion is deferred until their row is deleted.
CREATE TABLE IF NOT EXISTS patcleanup (
    id INTEGER PRIMARY KEY AUTOINCREMENT,  -- unique identifier within the database
    pat TEXT NOT NULL                      -- the pat file to remove, as mobindexer.patfile names it
);
)sql";

// A completed log row (status 4) owns a finished pat file; the file is queued
// when the row goes or changes its status, and removed with its queue row.
const char* const kSavePatfileOnDeleteMobIndexer = R"sql(-- A deleted completed log row queues its pat file.
CREATE TRIGGER IF NOT EXISTS save_patfile_ondelete_mobindexer DELETE ON mobindexer FOR EACH ROW
WHEN (OLD.statusid = 4)
BEGIN
    INSERT INTO patcleanup(pat) VALUES(old.patfile);
END)sql";

// The condition looks at the status before the update, so a row that moves to 4 from another
// status queues nothing. old.patfile is also the former value: a statement that clears patfile
// while changing the status still queues the right file.
const char* const kSavePatfileOnUpdateMobIndexer =
    R"sql(-- A completed log row that changes its status queues its pat file.
CREATE TRIGGER IF NOT EXISTS save_patfile_onupdate_mobindexer UPDATE OF statusid ON mobindexer FOR EACH ROW
WHEN (OLD.statusid = 4)
BEGIN
    INSERT INTO patcleanup(pat) VALUES(old.patfile);
END)sql";

// remove_patfile is not an SQLite built-in; the connection must register it, or the delete fails.
// If the function reports an error, the delete is undone and the row stays queued. A rollback
// brings back the row but not the file.
const char* const kRemovePatfileOnDeletePatCleanup = R"sql(-- Deleting a queue row removes its pat file first.
CREATE TRIGGER IF NOT EXISTS remove_patfile_ondelete_patcleanup BEFORE DELETE ON patcleanup FOR EACH ROW
BEGIN
    SELECT remove_patfile(OLD.pat);
END)sql";

// The statements of the texts in order, each text split at ';', followed by
// the whole trigger statements.
QStringList Statements(std::initializer_list<const char*> texts, std::initializer_list<const char*> triggers = {}) {
    QStringList statements;
    // A comment goes with the statement that follows it: in kPreambleV1 the text after the first
    // ';' opens the second piece. SkipEmptyParts drops only pieces without characters, so the
    // newline after a last ';' remains as a piece.
    for (const char* text : texts) statements << QString::fromUtf8(text).split(QLatin1Char(';'), Qt::SkipEmptyParts);
    // Splitting a trigger would cut it at the ';' inside BEGIN and END and leave two broken
    // statements.
    for (const char* trigger : triggers) statements << QString::fromUtf8(trigger);
    return statements;
}

}  // namespace

QStringList kestrix::SchemaPreamble(long version) {
    switch (version) {
        case 1:
            return Statements({kPreambleV1});
        case 2:
            return Statements({kPreambleV2});
        case 3:
            return Statements({kPreambleV3});
        default:
            return {};
    }
}

// The suffix of these members is the schema version that introduced that form of the table. Later
// versions reuse a member while its table is unchanged, so an added statement alters the object
// count of every version that lists the member.
bool CKestrix::preference_v1() { return ExecuteSQLStringList(Statements({kPreference})); }

// One table and three indexes, 4 of the 38 objects of version 1.
bool CKestrix::bin_v1() { return ExecuteSQLStringList(Statements({kBinTableV1, kBinIndexes})); }

bool CKestrix::mob_v1() { return ExecuteSQLStringList(Statements({kMob})); }

bool CKestrix::mobref_v1() { return ExecuteSQLStringList(Statements({kMobRef})); }

bool CKestrix::binmob_v1() { return ExecuteSQLStringList(Statements({kBinMob})); }

bool CKestrix::bincolumn_v1() { return ExecuteSQLStringList(Statements({kBinColumn})); }

bool CKestrix::columndata_v1() { return ExecuteSQLStringList(Statements({kColumnData})); }

// Creates the table empty. CreateSchema fills it through SetStatusData once all members have run.
bool CKestrix::status_v1() { return ExecuteSQLStringList(Statements({kStatus})); }

// Only a creation at version 1 uses this form. UpgradeIndexersToHosts reads such a table, renamed
// to indexer_old, and splits nothing itself: it hands each name to SetIndexer.
bool CKestrix::indexer_v1() { return ExecuteSQLStringList(Statements({kIndexerV1})); }

// Used by all three versions: the table refers to indexer by name, so it fits either form of that
// table.
bool CKestrix::mobindexer_v1() { return ExecuteSQLStringList(Statements({kMobIndexer})); }

bool CKestrix::binindexer_v1() { return ExecuteSQLStringList(Statements({kBinIndexer})); }

// Must run after the bin member, since a trigger can be created only on an existing table. It adds
// 6 objects: the full-text table, its three shadow tables and two triggers. A second run fails at
// the virtual table, so the upgrades do not call it.
bool CKestrix::script_v1() {
    return ExecuteSQLStringList(Statements({kScript}, {kDeleteBinScript, kUpdateBinScriptDocid}));
}

// The one additional object of version 2, 38 + 1 = 39; its bin and indexer tables replace the
// older forms one for one.
bool CKestrix::host_v2() { return ExecuteSQLStringList(Statements({kHost})); }

// On a file that already has a bin table this changes nothing, so it cannot add hostid to a
// version 1 file; the upgrade does that with ALTER TABLE.
bool CKestrix::bin_v2() { return ExecuteSQLStringList(Statements({kBinTableV2, kBinIndexes})); }

// The old indexer table must be renamed away first, or IF NOT EXISTS would silently keep it in its
// old form.
bool CKestrix::indexer_v2() { return ExecuteSQLStringList(Statements({kIndexerV2})); }

// Serves both creation and upgrade: in an empty file it makes the table and four indexes, while in
// a version 2 file the existing objects are passed over and only bin_type_idx is added.
bool CKestrix::bin_v3() { return bin_v2() && ExecuteSQLStringList(Statements({kBinTypeIndex})); }

// Needs mobindexer to exist, because two of the triggers are set on it. One table and three
// triggers, with bin_type_idx from bin_v3, make the 5 objects that version 3 adds: 39 + 5 = 44.
// Every statement has IF NOT EXISTS, so an upgrade that stopped after this step can run it again.
bool CKestrix::patcleanup_v3() {
    return ExecuteSQLStringList(
        Statements({kPatCleanup},
                   {kSavePatfileOnDeleteMobIndexer, kSavePatfileOnUpdateMobIndexer, kRemovePatfileOnDeletePatCleanup}));
}
