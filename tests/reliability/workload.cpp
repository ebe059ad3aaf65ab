/*
 * Makes predictable bin content, writes it through the indexing calls and reads it back with SQL,
 * so that tests can compare what should be stored with what is. MakePass derives the content from
 * a bin name and a generation, RunPass stores it, and Render and ReadPass turn the expected and
 * the stored content into text through the same line builders. RunCycle and RunCleanups drive mob
 * indexing and the clean-ups. The three Run functions return nothing on success and otherwise the
 * failed call with its error. They open no transaction, so the caller decides whether their work
 * is part of one.
 */
#include "reliability/workload.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>
#include <QVariant>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace kestrix_test {

// SQLite passes the number of earlier calls for the same lock, so 0 starts a new wait and clears
// the sum. Returning false lets the blocked call fail as busy. The limit is tested before the
// sleep, so the last delay may exceed it: with a limit of 1000, a sum of 990 and a delay of 100,
// the wait ends at 1090.
bool PacedBusyHandler::OnBusy(int count) {
    if (count == 0) m_waitedMs = 0;
    if (m_waitedMs >= m_limitMs) return false;
    const unsigned long delay = CKestrix::GetDefaultTimeoutDelay(count);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    m_waitedMs += static_cast<long>(delay);
    return true;
}

// Uses neither clock nor random numbers, so equal arguments give equal content. Three own mobs at
// generation 8 get the types 7, 2 and 7, the duration "8:00" and the comment "take 8". They are
// chained by two references at offset 8, lasting 2.5 and 3.5.
PassContent MakePass(const std::string& bin, CKestrix::BinType type, unsigned long generation, int ownMobs,
                     const std::vector<std::string>& shared) {
    PassContent pass;
    pass.bin = bin;
    pass.type = type;
    pass.modified = generation;
    const std::string gen = std::to_string(generation);
    auto addMob = [&](const std::string& smpteid, long mobType) {
        // The name contains the bin, so a shared mob is called something different in each bin
        // that holds it, such as "urn:shared:2 in writer0/b0 #8". A mix-up between bins then shows
        // in the comparison.
        MobContent mob{smpteid, mobType, smpteid + " in " + bin + " #" + gen, generation, {}};
        mob.columns.push_back({false, "Name", mob.name});
        mob.columns.push_back({false, "Duration", std::to_string(generation % 97) + ":00"});
        // Odd generations lack this column, so a pass that follows an even one has to remove the
        // old value.
        if (generation % 2 == 0) mob.columns.push_back({true, "Comment", "take " + gen});
        pass.mobs.push_back(mob);
    };
    for (int i = 0; i < ownMobs; ++i) addMob("urn:" + bin + ":" + std::to_string(i), i % 2 == 0 ? 7 : 2);
    // Shared mobs go after the bin's own, because the references below address the own mobs by
    // index. They must not make references themselves: ReadPass collects references by mob, so
    // those would turn up in the text of other bins too.
    for (const std::string& smpteid : shared) addMob(smpteid, 7);
    // The test i + 1 < ownMobs keeps both ends among the bin's own mobs; with none or one there is
    // no reference.
    for (int i = 0; i + 1 < ownMobs; ++i)
        pass.refs.push_back({pass.mobs[i].smpteid, pass.mobs[i + 1].smpteid, double(generation % 50), 2.5 + i});
    if (type == CKestrix::Script) pass.scriptText = "Scene " + gen + ": the script of " + bin + ", take " + gen;
    return pass;
}

namespace {

// Seventeen significant digits are enough to tell any two different doubles apart, so a value
// changed in storage cannot look the same as the expected one.
QString Number(double value) { return QString::number(value, 'g', 17); }

QString MobLine(const QString& smpteid, long type, const QString& name, unsigned long modified, QStringList columns) {
    // The SELECT in ReadPass sets no order, so the columns are sorted here for both sides. The
    // list is the function's own copy.
    columns.sort();
    return QStringLiteral("mob %1 type %2 name '%3' modified %4 columns [%5]")
        .arg(smpteid)
        .arg(type)
        .arg(name)
        .arg(modified)
        .arg(columns.join(QLatin1Char(';')));
}

QString ColumnText(bool custom, const QString& name, const QString& value) {
    // The star keeps a custom column apart from a system column of the same name, as in
    // "*Comment=take 8" and "Duration=8:00".
    return QStringLiteral("%1%2=%3").arg(custom ? QStringLiteral("*") : QString(), name, value);
}

QString RefLine(const QString& from, const QString& to, double offset, double duration) {
    return QStringLiteral("ref %1 -> %2 at %3 for %4").arg(from, to, Number(offset), Number(duration));
}

QString Join(const QString& head, QStringList mobs, QStringList refs, const QString& script) {
    mobs.sort();
    refs.sort();
    QStringList lines{head};
    lines << mobs << refs;
    // A null string means that the bin has no script and leaves the line out. An empty string that
    // is not null still gives the line "script ''".
    if (!script.isNull()) lines << QStringLiteral("script '%1'").arg(script);
    return lines.join(QLatin1Char('\n'));
}

}  // namespace

std::string Render(const PassContent& pass) {
    QStringList mobs;
    for (const MobContent& mob : pass.mobs) {
        QStringList columns;
        for (const ColumnValue& column : mob.columns)
            columns << ColumnText(column.custom, QString::fromStdString(column.name),
                                  QString::fromStdString(column.value));
        mobs << MobLine(QString::fromStdString(mob.smpteid), mob.type, QString::fromStdString(mob.name), mob.modified,
                        columns);
    }
    QStringList refs;
    for (const Reference& ref : pass.refs)
        refs << RefLine(QString::fromStdString(ref.from), QString::fromStdString(ref.to), ref.offsetInSecs,
                        ref.durationInSecs);
    const QString head = QStringLiteral("bin %1 type %2 modified %3")
                             .arg(QString::fromStdString(pass.bin))
                             .arg(int(pass.type))
                             .arg(pass.modified);
    // The null QString() for a bin that is no script matches the untouched `script` in ReadPass.
    return Join(head, mobs, refs, pass.type == CKestrix::Script ? QString::fromStdString(pass.scriptText) : QString())
        .toStdString();
}

// Gives an empty text for a missing bin and a text starting with "ERROR: " for a failed query.
// Neither can equal a result of Render, which starts with "bin ", so a plain comparison reports
// both. The head line here must keep the format that Render uses.
std::string ReadPass(CKestrix& db, const std::string& bin) {
    const QSqlDatabase connection = db.GetDatabase();
    QSqlQuery binRow(connection);
    binRow.prepare(QStringLiteral("SELECT id, type, modified FROM bin WHERE name = ?"));
    binRow.addBindValue(QString::fromStdString(bin));
    if (!binRow.exec()) return "ERROR: " + binRow.lastError().text().toStdString();
    if (!binRow.next()) return "";
    const qlonglong binId = binRow.value(0).toLongLong();
    const int type = binRow.value(1).toInt();
    // The cast keeps the low 32 bits, so a time stored as a negative signed number comes back
    // unsigned: -1 reads as 4294967295.
    const unsigned long modified = static_cast<quint32>(binRow.value(2).toLongLong());
    binRow.finish();

    QStringList mobs;
    QSqlQuery mobRows(connection);
    // Name and time come from binmob, not mob, because a mob shared by several bins has its own
    // name and time in each.
    mobRows.prepare(
        QStringLiteral("SELECT binmob.id, mob.smpteid, mob.type, binmob.name, binmob.modified "
                       "FROM binmob JOIN mob ON mob.id = binmob.mobid WHERE binmob.binid = ?"));
    mobRows.addBindValue(binId);
    if (!mobRows.exec()) return "ERROR: " + mobRows.lastError().text().toStdString();
    while (mobRows.next()) {
        QStringList columns;
        QSqlQuery columnRows(connection);
        columnRows.prepare(
            QStringLiteral("SELECT bincolumn.custom, bincolumn.name, columndata.value FROM columndata "
                           "JOIN bincolumn ON bincolumn.id = columndata.bincolumnid "
                           "WHERE columndata.binmobid = ?"));
        columnRows.addBindValue(mobRows.value(0).toLongLong());
        if (!columnRows.exec()) return "ERROR: " + columnRows.lastError().text().toStdString();
        while (columnRows.next())
            columns << ColumnText(columnRows.value(0).toInt() != 0, columnRows.value(1).toString(),
                                  columnRows.value(2).toString());
        mobs << MobLine(mobRows.value(1).toString(), mobRows.value(2).toInt(), mobRows.value(3).toString(),
                        static_cast<quint32>(mobRows.value(4).toLongLong()), columns);
    }
    mobRows.finish();

    // The references that the bin's mobs make (only its own mobs make any).
    QStringList refs;
    QSqlQuery refRows(connection);
    refRows.prepare(
        QStringLiteral("SELECT m1.smpteid, m2.smpteid, mobref.offsetinsecs, mobref.durationinsecs FROM mobref "
                       "JOIN mob m1 ON m1.id = mobref.mobid JOIN mob m2 ON m2.id = mobref.refmobid "
                       "WHERE mobref.mobid IN (SELECT mobid FROM binmob WHERE binid = ?)"));
    refRows.addBindValue(binId);
    if (!refRows.exec()) return "ERROR: " + refRows.lastError().text().toStdString();
    while (refRows.next())
        refs << RefLine(refRows.value(0).toString(), refRows.value(1).toString(), refRows.value(2).toDouble(),
                        refRows.value(3).toDouble());
    refRows.finish();

    QString script;
    if (type == CKestrix::Script) {
        QSqlQuery scriptRow(connection);
        scriptRow.prepare(QStringLiteral("SELECT content FROM script WHERE docid = ?"));
        scriptRow.addBindValue(binId);
        if (!scriptRow.exec()) return "ERROR: " + scriptRow.lastError().text().toStdString();
        // Marks a script bin without a script row, which would otherwise look like a bin of
        // another type.
        script = scriptRow.next() ? scriptRow.value(0).toString() : QStringLiteral("<none>");
    }
    const QString head =
        QStringLiteral("bin %1 type %2 modified %3").arg(QString::fromStdString(bin)).arg(type).arg(modified);
    return Join(head, mobs, refs, script).toStdString();
}

std::string Describe(const CallFailure& failure) {
    // Error 0 is a false that left no error behind. RunCycle also uses -1, for a file it could not
    // write.
    if (failure.error == 0) return failure.call + " returned false without an error";
    return failure.call + " failed with " + std::to_string(failure.error) + ": " + failure.text;
}

namespace {

// The failure of a call that returned false.
CallFailure Failed(CKestrix& db, const std::string& call) {
    CallFailure failure{call, 0, {}};
    // The error is copied here because the calls that ClosePass makes afterwards may replace it.
    failure.error = db.GetLastError(&failure.text);
    return failure;
}

// Closes in the reverse order of opening, the mob before its bin. A pass can fail before the bin
// is open or between two mobs, hence both tests. Results are not reported; a caller can ask
// IsIndexingBin() whether the pass is closed.
void ClosePass(CKestrix& db) {
    if (db.IsAddingMob()) db.EndAddMob();
    if (db.IsIndexingBin()) db.EndIndexingBin(CKestrix::Failed);
}

// Stops at the first failed call and leaves the pass open, for RunPass to close.
std::optional<CallFailure> PassCalls(CKestrix& db, const PassContent& pass, bool force) {
    if (!db.BeginIndexingBin(pass.bin, pass.type, pass.modified, force)) return Failed(db, "BeginIndexingBin");
    for (const MobContent& mob : pass.mobs) {
        if (!db.BeginAddMob(mob.smpteid, mob.type, mob.name, mob.modified)) return Failed(db, "BeginAddMob");
        for (const ColumnValue& column : mob.columns) {
            const bool added = column.custom ? db.AddMobCustomColumn(column.name, column.value)
                                             : db.AddMobSystemColumn(column.name, column.value);
            if (!added) return Failed(db, column.custom ? "AddMobCustomColumn" : "AddMobSystemColumn");
        }
        db.EndAddMob();
    }
    // References come after all mobs because both ends are looked up by smpteid and must exist by
    // then.
    for (const Reference& ref : pass.refs) {
        CKestrix::int64 ids[2] = {0, 0};
        const std::string* ends[2] = {&ref.from, &ref.to};
        for (int i = 0; i < 2; ++i) {
            long type = 0;
            std::string name;
            unsigned long modified = 0;
            // A mob that is not found gives a failure with error 0. The pass has just added it, so
            // that is no normal outcome here.
            if (!db.FindMob(*ends[i], type, name, modified, ids[i], nullptr)) return Failed(db, "FindMob");
        }
        if (!db.AddMobRef(ids[0], ids[1], ref.offsetInSecs, ref.durationInSecs)) return Failed(db, "AddMobRef");
    }
    // The script text has to be set while the pass is open, hence before EndIndexingBin.
    if (pass.type == CKestrix::Script && !db.SetScriptText(pass.scriptText)) return Failed(db, "SetScriptText");
    if (!db.EndIndexingBin(CKestrix::Completed)) return Failed(db, "EndIndexingBin");
    return std::nullopt;
}

}  // namespace

std::optional<CallFailure> RunPass(CKestrix& db, const PassContent& pass, bool force) {
    std::optional<CallFailure> failure = PassCalls(db, pass, force);
    if (failure) ClosePass(db);
    return failure;
}

// Gives 0 for a missing bin as well as for a failed call; the last error tells which.
CKestrix::int64 FindBinId(CKestrix& db, const std::string& name) {
    CKestrix::int64 id = 0;
    CKestrix::BinType type = CKestrix::Bin;
    unsigned long modified = 0;
    CKestrix::int64 entry = 0;
    CKestrix::IndexerStatus status = CKestrix::NoStatus;
    return db.FindBin(name, id, type, modified, entry, status) ? id : 0;
}

// RunCycle writes to this path and PatFilesOwned lists it, so the file on disk and the one derived
// from the entry agree.
QString PatFilePath(CKestrix& db, const std::string& patFile) {
    const QString directory = db.GetPhoneticDataDirectoryName();
    return db.DBPathToNativePath(QString::fromStdString(patFile), &directory);
}

// On success `indexed` holds the smpteid of the recorded mob, or is empty if there was nothing to
// record. After a failure the entry may still be open in the object, and the caller has to end it
// or replace the object.
std::optional<CallFailure> RunCycle(CKestrix& db, const std::string& patFile, CKestrix::IndexerStatus end,
                                    std::string* indexed) {
    indexed->clear();
    std::string smpteid;
    std::string binName;
    CKestrix::int64 binId = 0;
    CKestrix::IndexerStatus status = CKestrix::NoStatus;
    if (!db.FindNextMobToIndex(nullptr, smpteid, binName, binId, status, true, false)) {
        if (db.GetLastError(nullptr) == 0) return std::nullopt;
        return Failed(db, "FindNextMobToIndex");
    }
    if (!db.BeginIndexingMob(smpteid, false)) {
        // Another indexer took it, or it went: nothing to do this time.
        if (db.GetLastError(nullptr) == 0) return std::nullopt;
        return Failed(db, "BeginIndexingMob");
    }
    const QString path = PatFilePath(db, patFile);
    if (end == CKestrix::Completed) {
        QDir().mkpath(QFileInfo(path).absolutePath());
        // Written before EndIndexingMob, so that an entry is not marked Completed ahead of its
        // file. The block closes the file before that call.
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) ||
            file.write(QByteArray::fromStdString("phonetic data of " + smpteid)) < 0)
            return CallFailure{"writing " + path.toStdString(), -1, file.errorString().toStdString()};
    }
    if (!db.EndIndexingMob(end, patFile)) {
        // Nothing recorded this file, so it must not stay behind. After a Failed end there is none
        // and the removal does nothing.
        QFile::remove(path);
        // Without an error: the entry went meanwhile, nothing was recorded.
        if (db.GetLastError(nullptr) == 0) return std::nullopt;
        return Failed(db, "EndIndexingMob");
    }
    *indexed = smpteid;
    return std::nullopt;
}

// Stops at the first clean-up that fails, so the later ones wait for the next call.
std::optional<CallFailure> RunCleanups(CKestrix& db) {
    if (!db.CleanupBinIndexerEntries()) return Failed(db, "CleanupBinIndexerEntries");
    if (!db.CleanupMobIndexerEntries()) return Failed(db, "CleanupMobIndexerEntries");
    if (!db.RemoveStalePatFiles()) return Failed(db, "RemoveStalePatFiles");
    // These two report a failed file removal only through the last error.
    if (!db.DeleteUnreferencedMobs() || db.GetLastError(nullptr) != 0) return Failed(db, "DeleteUnreferencedMobs");
    return std::nullopt;
}

QStringList PatFilesOnDisk(CKestrix& db) {
    QStringList files;
    // Paths are made absolute, with native separators, just as in PatFilesOwned, because the test
    // compares the two lists as text. A missing directory gives an empty list.
    const QString root = QDir(db.GetDatabaseRoot()).filePath(db.GetPhoneticDataDirectoryName());
    QDirIterator it(root, {QStringLiteral("*.pat")}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) files << QDir::toNativeSeparators(QFileInfo(it.next()).absoluteFilePath());
    files.sort();
    return files;
}

QStringList PatFilesOwned(CKestrix& db) {
    QStringList files;
    std::vector<CKestrix::MobIDFilePair> entries;
    // The error is returned as an entry that equals no path on disk, so a comparison with the disk
    // fails instead of passing on an empty list.
    if (!db.FindMobIndexFiles(nullptr, entries)) return {QStringLiteral("ERROR: FindMobIndexFiles failed")};
    for (const CKestrix::MobIDFilePair& entry : entries)
        files << QDir::toNativeSeparators(QFileInfo(PatFilePath(db, entry.patFile)).absoluteFilePath());
    files.sort();
    return files;
}

int EnvironmentNumber(const char* name, int fallback) {
    const char* text = std::getenv(name);
    if (!text || !*text) return fallback;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    // The whole text must be a positive number: "45" gives 45, while "45s", "0" and "-5" give the
    // fallback.
    return (*end == '\0' && value > 0) ? int(value) : fallback;
}

std::string FileSystemName(const ::testing::TestParamInfo<CKestrix::FileSystem>& info) {
    // GoogleTest adds this to the test name and accepts letters, digits and underscores there.
    return info.param == CKestrix::DotFileSystem ? "Dot" : "Default";
}

}  // namespace kestrix_test
