// The sweep of ".pat" files that nothing names: what a service that was
// killed, or cut off from the share before it could record its outcome or
// remove its file, left in the phonetic data directory.
#include "connection/internal.h"

#include <QFile>
#include <QSet>
#include <QStringDecoder>

#include <sqlite3.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <stdexcept>

namespace {

// Four times the stale-claim time: a file is never younger than the claim
// whose work wrote it, and the margin covers the clocks of the claiming
// machine, the file server and the machine that sweeps.
constexpr long kUnnamedPatFileSeconds = 4 * kestrix::kStaleMobEntrySeconds;

const char* const kNamedPaths =
    "SELECT patfile FROM mobindexer WHERE patfile IS NOT NULL AND patfile <> '' UNION SELECT pat FROM patcleanup";

// The key under which a name is compared: letter case aside, so that a
// path that names the file on a share that ignores case protects it too.
QString NameKey(const QString& name) { return name.toCaseFolded(); }

// The file name of a stored path: its last component after either
// separator, so that every spelling that may lead to a file protects it.
QString LastComponent(const QString& path) {
    const qsizetype slash = std::max(path.lastIndexOf(QLatin1Char('/')), path.lastIndexOf(QLatin1Char('\\')));
    return path.mid(slash + 1);
}

// The name as text, or null when its bytes are not UTF-8: no stored text
// can be compared with such a name, so none can be known not to name it.
QString NameText(const char* bytes) {
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder.decode(QByteArrayView(bytes, static_cast<qsizetype>(std::strlen(bytes))));
    return decoder.hasError() ? QString() : text;
}

bool EndsWithPat(const char* name) {
    const std::size_t length = std::strlen(name);
    return length > 4 && std::strcmp(name + length - 4, ".pat") == 0;
}

// A regular file (never a link) in the folder, last modified before the cut.
bool OldRegularFile(int folder, const char* name, std::time_t before) {
    struct stat status;
    if (fstatat(folder, name, &status, AT_SYMLINK_NOFOLLOW) != 0) return false;
    return S_ISREG(status.st_mode) && status.st_mtim.tv_sec < before;
}

struct Candidate {
    QByteArray bytes;  // the name as the folder holds it
    QString key;
};

}  // namespace

long CKestrix::UnnamedPatFileAge() { return kUnnamedPatFileSeconds; }

bool CKestrix::RemoveUnnamedPatFiles(std::vector<std::string>* removed) {
    sqlite3* handle = GetSqliteHandle();
    if (m_transactionCount > 0 || (handle && !sqlite3_get_autocommit(handle)))
        throw std::logic_error(
            "CKestrix::RemoveUnnamedPatFiles: a transaction is open; a rollback could bring back an entry that "
            "named a removed file!");
    if (!EnsureSchema()) return false;
    ClearLastError();
    // Without a root the folder would be the working directory.
    if (m_databaseRoot.isEmpty()) return true;
    // A folder that is itself a link is not swept: the project's files, on
    // a share that every machine writes, could make it lead anywhere.
    const int folder = open(QFile::encodeName(kestrix::PhoneticDataFolder(*this)).constData(),
                            O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0) return true;  // no folder (or a link), no files
    const struct FolderCloser {
        int fd;
        ~FolderCloser() { close(fd); }
    } closer{folder};
    const auto readNames = [this](QSet<QString>& names) {
        QSqlQuery query(m_database);
        query.setForwardOnly(true);
        if (!RunStatement(query, QLatin1String(kNamedPaths))) return false;
        while (query.next()) names.insert(NameKey(LastComponent(query.value(0).toString())));
        return RowsEnded(query);
    };

    // A first look without a lock: the names the log holds now, and the
    // folder's old unnamed files. Usually there are none, and nothing more is
    // asked of the database or the file server.
    QSet<QString> named;
    if (!readNames(named)) return false;
    const std::time_t before = std::time(nullptr) - kUnnamedPatFileSeconds;
    std::vector<Candidate> candidates;
    {
        const int listed = dup(folder);
        DIR* directory = listed < 0 ? nullptr : fdopendir(listed);
        if (!directory) {
            if (listed >= 0) close(listed);
            qCWarning(kestrix::LogCategory) << "CKestrix::RemoveUnnamedPatFiles: cannot list the phonetic data directory:"
                                            << std::strerror(errno);
            return true;
        }
        while (const dirent* entry = readdir(directory)) {
            if (!EndsWithPat(entry->d_name)) continue;
            const QString text = NameText(entry->d_name);
            if (text.isNull() || named.contains(NameKey(text))) continue;
            if (!OldRegularFile(folder, entry->d_name, before)) continue;
            candidates.push_back({QByteArray(entry->d_name), NameKey(text)});
        }
        closedir(directory);
    }
    if (candidates.empty()) return true;

    // Under one read lock: no other connection commits while the names are
    // read again and the files go, so none can be named meanwhile.
    ReadLock lock;
    if (!GetReadLock(lock)) return false;
    named.clear();
    if (!readNames(named)) return false;
    for (const Candidate& candidate : candidates) {
        if (named.contains(candidate.key) || !OldRegularFile(folder, candidate.bytes.constData(), before)) continue;
        if (unlinkat(folder, candidate.bytes.constData(), 0) != 0) {
            if (errno != ENOENT)
                qCWarning(kestrix::LogCategory) << "CKestrix::RemoveUnnamedPatFiles: cannot remove"
                                                << candidate.bytes.constData() << ":" << std::strerror(errno);
            continue;
        }
        if (removed) removed->push_back(candidate.bytes.toStdString());
    }
    return true;
}
