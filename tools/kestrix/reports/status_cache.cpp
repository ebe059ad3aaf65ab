/*
 * Keeps a database's counted figures in a file of the user's cache folder, to be reused while the
 * database stays the same. The constructor derives a key from the database file's state, Load
 * returns the figures only when the kept key equals it, and Save writes them under it. When the
 * constructor makes no key it leaves m_file empty, and Load and Save then do nothing. A kept file
 * that cannot be used makes Load return nullopt, and a failed save is only traced.
 */
#include "reports/status_cache.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

#include <sqlite3.h>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>
#include <type_traits>

namespace kestrix_cli {
namespace {

// Raised whenever what is kept, or how the key is made, changes.
constexpr int kFormat = 1;
constexpr int kHeaderBytes = 100;
// The header's read and write versions: 1 for the rollback journal, 2 for WAL.
constexpr int kWriteVersionOffset = 18;
constexpr int kReadVersionOffset = 19;
// Bin names are the one part that grows; a file past this is not read.
constexpr qint64 kLargestFile = 64 * 1024 * 1024;

// Empty when neither XDG_CACHE_HOME nor HOME is set, which turns the cache off. With HOME=/home/u
// alone it is /home/u/.cache/kestrix/status.
QString CacheFolder() {
    QString base = qEnvironmentVariable("XDG_CACHE_HOME");
    if (base.isEmpty()) {
        const QString home = qEnvironmentVariable("HOME");
        if (home.isEmpty()) return QString();
        base = home + QStringLiteral("/.cache");
    }
    return base + QStringLiteral("/kestrix/status");
}

// Reads through SQLite's own file handle: opening the file a second time and closing it would drop
// the POSIX locks this process holds on it. A file shorter than the header makes xRead report a
// short read, and the result is empty.
QByteArray DatabaseHeader(Project& project) {
    sqlite3* connection = project.Connection();
    sqlite3_file* file = nullptr;
    if (!connection || sqlite3_file_control(connection, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK ||
        !file || !file->pMethods)
        return QByteArray();
    QByteArray header(kHeaderBytes, '\0');
    if (file->pMethods->xRead(file, header.data(), kHeaderBytes, 0) != SQLITE_OK) return QByteArray();
    return header;
}

QJsonArray PairsJson(const std::vector<std::pair<QString, long long>>& pairs) {
    QJsonArray array;
    for (const auto& [name, count] : pairs) array.append(QJsonArray{name, static_cast<double>(count)});
    return array;
}

// Pairs read before a bad one stay in the vector, so the caller must drop it when this returns
// false, as Load does.
bool ReadPairs(const QJsonValue& value, std::vector<std::pair<QString, long long>>& pairs) {
    if (!value.isArray()) return false;
    for (const QJsonValue& item : value.toArray()) {
        const QJsonArray pair = item.toArray();
        if (pair.size() != 2 || !pair.at(0).isString() || !pair.at(1).isDouble()) return false;
        pairs.emplace_back(pair.at(0).toString(), static_cast<long long>(pair.at(1).toDouble()));
    }
    return true;
}

// A folder that someone else owns or may write into (a cache home set to a
// shared folder such as /tmp) could hold figures that another user made up.
bool OwnFolder(const QString& folder) {
    struct stat info {};
    // lstat looks at a symbolic link itself, which then fails the directory test. A missing folder
    // passes, as Save creates it.
    if (::lstat(QFile::encodeName(folder).constData(), &info) != 0) return errno == ENOENT;
    // Mode 0700 passes; 0755 does not, since 0755 & 077 leaves 055.
    return S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 077) == 0;
}

}  // namespace

StatusCache::StatusCache(Project& project, qint64 hostId, long schemaVersion) {
    const QString folder = CacheFolder();
    const QByteArray header = DatabaseHeader(project);
    if (!folder.isEmpty() && !OwnFolder(folder)) {
        Trace(QStringLiteral("%1 is not a folder of this user's alone: the counts are neither read from it nor kept "
                             "there")
                  .arg(folder));
        return;
    }
    // In WAL mode a commit can sit in the separate log while the main file and its header stay the
    // same, so the key would miss the change.
    if (folder.isEmpty() || header.size() != kHeaderBytes || header.at(kWriteVersionOffset) != 1 ||
        header.at(kReadVersionOffset) != 1)
        return;
    const QFileInfo database(project.Options().path);
    struct stat file {};
    if (::stat(QFile::encodeName(database.absoluteFilePath()).constData(), &file) != 0) return;
    const QString canonical = database.canonicalFilePath();
    QCryptographicHash key(QCryptographicHash::Sha256);
    key.addData(QByteArray::number(kFormat) + '\n' + canonical.toUtf8() + '\n');
    // The line break after each number keeps neighbours apart: without it 12 and 3 would hash like
    // 1 and 23.
    for (const qint64 figure :
         {qint64(file.st_dev), qint64(file.st_ino), qint64(file.st_size), qint64(file.st_mtim.tv_sec),
          qint64(file.st_mtim.tv_nsec), hostId, qint64(schemaVersion)})
        key.addData(QByteArray::number(figure) + '\n');
    // The header holds SQLite's change counter, which tells two states apart even when size and
    // modification time are equal.
    key.addData(header);
    m_key = key.result().toHex();
    // The file name comes from the path alone, so each database has one file that newer figures
    // replace. Hosts share it: a save for one host displaces the figures kept for another.
    m_file = folder + QLatin1Char('/') +
             QString::fromLatin1(QCryptographicHash::hash(canonical.toUtf8(), QCryptographicHash::Sha256).toHex());
}

std::optional<CountedFigures> StatusCache::Load() const {
    if (m_file.isEmpty()) return std::nullopt;
    QFile file(m_file);
    if (!file.open(QIODevice::ReadOnly) || file.size() > kLargestFile) return std::nullopt;
    const QJsonObject kept = QJsonDocument::fromJson(file.readAll()).object();
    if (kept.value(QStringLiteral("format")).toInt() != kFormat ||
        kept.value(QStringLiteral("key")).toString().toLatin1() != m_key)
        return std::nullopt;
    const QJsonObject figures = kept.value(QStringLiteral("figures")).toObject();
    // A missing figure is undefined and not a double, so it fails here, and Load gives up all the
    // figures instead of returning some as 0.
    const auto number = [&figures](const char* name, auto& into) {
        const QJsonValue value = figures.value(QLatin1String(name));
        if (!value.isDouble() || value.toDouble() < 0) return false;
        into = static_cast<std::remove_reference_t<decltype(into)>>(value.toDouble());
        return true;
    };
    CountedFigures read;
    if (!number("bins", read.bins) || !number("scriptBins", read.scriptBins) || !number("mobs", read.mobs) ||
        !number("masterClips", read.masterClips) || !number("completed", read.completed) ||
        !number("notIndexed", read.notIndexed) || !number("failedClips", read.failedClips) ||
        !number("failedBins", read.failedBins) ||
        !ReadPairs(figures.value(QStringLiteral("mobEntries")), read.mobEntries) ||
        !ReadPairs(figures.value(QStringLiteral("masterClipStates")), read.masterClipStates))
        return std::nullopt;
    const QJsonValue bins = figures.value(QStringLiteral("binsWithWorkLeft"));
    if (!bins.isArray()) return std::nullopt;
    for (const QJsonValue& bin : bins.toArray()) {
        if (!bin.isString()) return std::nullopt;
        read.binsWithWorkLeft << bin.toString();
    }
    Trace(QStringLiteral("the counted figures are those kept in %1 for the database as it is now").arg(m_file));
    return read;
}

// The key dates from the constructor, so the figures must be counted from that same state of the
// database.
void StatusCache::Save(const CountedFigures& figures) const {
    if (m_file.isEmpty()) return;
    const QJsonObject counted{
        {QStringLiteral("bins"), static_cast<double>(figures.bins)},
        {QStringLiteral("scriptBins"), static_cast<double>(figures.scriptBins)},
        {QStringLiteral("mobs"), static_cast<double>(figures.mobs)},
        {QStringLiteral("masterClips"), static_cast<double>(figures.masterClips)},
        {QStringLiteral("completed"), static_cast<double>(figures.completed)},
        {QStringLiteral("notIndexed"), static_cast<double>(figures.notIndexed)},
        {QStringLiteral("failedClips"), static_cast<double>(figures.failedClips)},
        {QStringLiteral("failedBins"), static_cast<double>(figures.failedBins)},
        {QStringLiteral("mobEntries"), PairsJson(figures.mobEntries)},
        {QStringLiteral("masterClipStates"), PairsJson(figures.masterClipStates)},
        {QStringLiteral("binsWithWorkLeft"), QJsonArray::fromStringList(figures.binsWithWorkLeft)}};
    const QByteArray text =
        QJsonDocument(QJsonObject{{QStringLiteral("format"), kFormat},
                                  {QStringLiteral("key"), QString::fromLatin1(m_key)},
                                  {QStringLiteral("figures"), counted}})
            .toJson(QJsonDocument::Compact);
    // Bin names are the project's own: the folder is the user's alone.
    const QString folder = QFileInfo(m_file).absolutePath();
    // QSaveFile writes to a temporary file and renames it in commit(), so a reader finds the old
    // file or the new one, not half of one.
    QSaveFile file(m_file);
    // The folder is narrowed to 0700 before the file is opened; with the 0755 that a common umask
    // leaves, OwnFolder would refuse it next time. A step that fails skips the rest, and without
    // commit() the kept file stays as it was.
    if (!QDir().mkpath(folder) ||
        !QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner) ||
        !file.open(QIODevice::WriteOnly) || file.write(text) != text.size() ||
        !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner) || !file.commit()) {
        Trace(QStringLiteral("cannot keep the counted figures in %1: %2").arg(m_file, file.errorString()));
    }
}

}  // namespace kestrix_cli
