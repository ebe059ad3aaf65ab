// The SQL functions that every connection of the library gets.
#include "connection/internal.h"

#include <QDir>
#include <QFile>
#include <QString>

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace {

const char* const kRankArgumentCount = "wrong number of arguments to function rank()";
const char* const kRankNotMatchinfo = "rank() needs a matchinfo blob as its first argument";

// Integer `index` of a matchinfo blob; the blob carries no alignment promise.
std::uint32_t MatchinfoInteger(const unsigned char* blob, std::uint64_t index) {
    std::uint32_t value;
    std::memcpy(&value, blob + index * sizeof value, sizeof value);
    return value;
}

// rank(MATCHINFO, WEIGHT...): the relevance of a full-text row as a double:
// for every phrase and column, the column's share of the phrase's hits over
// all rows times the column's weight, summed. MATCHINFO is FTS3's default
// matchinfo() blob, followed by one weight per column of the table. Fails
// without arguments, when MATCHINFO is not a blob whose length holds the
// phrases and columns that its header announces, and when the number of
// weights is not the column count.
void rank_func(sqlite3_context* context, int argc, sqlite3_value** argv) {
    if (argc < 1) {
        sqlite3_result_error(context, kRankArgumentCount, -1);
        return;
    }
    if (sqlite3_value_type(argv[0]) != SQLITE_BLOB) {
        sqlite3_result_error(context, kRankNotMatchinfo, -1);
        return;
    }
    const auto* blob = static_cast<const unsigned char*>(sqlite3_value_blob(argv[0]));
    const std::uint64_t integers = static_cast<std::uint64_t>(sqlite3_value_bytes(argv[0])) / 4;
    if (!blob || integers < 2) {
        sqlite3_result_error(context, kRankNotMatchinfo, -1);
        return;
    }
    const std::uint64_t phrases = MatchinfoInteger(blob, 0);
    const std::uint64_t columns = MatchinfoInteger(blob, 1);
    // phrases * columns entries of three integers each; divided rather than
    // multiplied, so that no header can overflow the comparison.
    const std::uint64_t entries = (integers - 2) / 3;
    if (phrases != 0 && columns > entries / phrases) {
        sqlite3_result_error(context, kRankNotMatchinfo, -1);
        return;
    }
    if (static_cast<std::uint64_t>(argc) != columns + 1) {
        sqlite3_result_error(context, kRankArgumentCount, -1);
        return;
    }

    // Without columns the blob bounds nothing: a header may announce billions
    // of phrases that have no entries to read.
    double score = 0.0;
    for (std::uint64_t phrase = 0; columns > 0 && phrase < phrases; ++phrase) {
        for (std::uint64_t column = 0; column < columns; ++column) {
            const double weight = sqlite3_value_double(argv[column + 1]);
            const std::uint64_t entry = 2 + (phrase * columns + column) * 3;
            const std::uint32_t rowHits = MatchinfoInteger(blob, entry);
            const std::uint32_t allHits = MatchinfoInteger(blob, entry + 1);
            if (rowHits > 0) score += static_cast<double>(rowHits) / static_cast<double>(allHits) * weight;
        }
    }
    sqlite3_result_double(context, score);
}

void FailWith(sqlite3_context* context, const QString& message) {
    qCCritical(kestrix::LogCategory) << message;
    sqlite3_result_error(context, message.toUtf8().constData(), -1);
}

const char* const kNotRemoved = "remove_patfile_func() - remove() method failed.";

// The refusal of a path that the function will not touch, naming the path
// (a NUL written as \0: SQLite's message ends at the first one).
QString Refusal(QString path, const QString& folder, const char* reason) {
    path.replace(QChar(0), QLatin1String("\\0"));
    return QStringLiteral(
               "remove_patfile() will only remove regular files inside the phonetic data directory "
               "\"%1\": \"%2\" %3.")
        .arg(folder, path, QLatin1String(reason));
}

QString NotRemoved(const QString& path, int error) {
    return QStringLiteral("%1. You may not have permission to remove the .pat file \"%2\" (%3)")
        .arg(QLatin1String(kNotRemoved), path, QString::fromLocal8Bit(std::strerror(error)));
}

// The folder with every symbolic link and ".." resolved by the system, as
// the kernel would walk it; empty when it cannot be resolved.
QString RealPath(const QString& path) {
    char* resolved = realpath(QFile::encodeName(path).constData(), nullptr);
    if (!resolved) return QString();
    const QString result = QFile::decodeName(resolved);
    std::free(resolved);
    return result;
}

// Errors after which no file can be at the path.
bool NamesNothing(int error) { return error == ENOENT || error == ENOTDIR || error == ENAMETOOLONG; }

bool IsInside(const QString& path, const QString& folder) {
    if (folder.isEmpty()) return false;
    return path == folder || path.startsWith(folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/'));
}

// Removes the regular file nativePath when it lies inside folder once the
// system has resolved the folders on its way; fails the call otherwise. The
// file's own name is never followed: a symbolic link is not a regular file.
void RemoveInside(sqlite3_context* context, const QString& path, const QString& nativePath, const QString& folder) {
    if (nativePath.contains(QChar(0))) {
        FailWith(context, Refusal(path, folder, "holds a NUL character"));
        return;
    }
    // Not cleaned: ".." after a linked folder leads where the system says.
    const QString absolute =
        QDir::isAbsolutePath(nativePath) ? nativePath : QDir::currentPath() + QLatin1Char('/') + nativePath;
    const qsizetype slash = absolute.lastIndexOf(QLatin1Char('/'));
    const QString parent = slash == 0 ? QStringLiteral("/") : absolute.left(slash);
    const QByteArray name = QFile::encodeName(absolute.mid(slash + 1));
    const QString realFolder = RealPath(folder);

    errno = 0;
    const QString realParent = RealPath(parent);
    if (realParent.isEmpty()) {
        // No folder there, so no file: nothing to remove, as long as the path
        // would not lead outside once that folder exists.
        const int error = errno;
        if (!NamesNothing(error)) {
            FailWith(context, NotRemoved(path, error));
            return;
        }
        const QString lexical = QDir::cleanPath(absolute);
        if (!IsInside(lexical, QDir::cleanPath(folder)) && !IsInside(lexical, realFolder))
            FailWith(context, Refusal(path, folder, "lies outside it"));
        return;
    }
    if (!IsInside(realParent, realFolder)) {
        FailWith(context, Refusal(path, folder, "lies outside it"));
        return;
    }
    // The checks and the removal go through one opened folder, so that a
    // folder swapped for a link on the way cannot redirect the removal.
    const int directory =
        open(QFile::encodeName(realParent).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (directory < 0) {
        const int error = errno;
        if (!NamesNothing(error)) FailWith(context, NotRemoved(path, error));
        return;
    }
    struct stat status;
    if (fstatat(directory, name.constData(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        const int error = errno;
        close(directory);
        if (!NamesNothing(error)) FailWith(context, NotRemoved(path, error));
        return;
    }
    if (!S_ISREG(status.st_mode)) {
        close(directory);
        FailWith(context, Refusal(path, folder, "is not a regular file"));
        return;
    }
    const bool removed = unlinkat(directory, name.constData(), 0) == 0 || errno == ENOENT;
    const int error = errno;
    close(directory);
    if (!removed) FailWith(context, NotRemoved(path, error));
}

void RemovePatFile(sqlite3_context* context, int argc, sqlite3_value** argv) {
    if (argc != 1) {
        FailWith(context, QStringLiteral("wrong number of arguments to function remove_patfile()"));
        return;
    }
    if (sqlite3_value_type(argv[0]) != SQLITE_TEXT) {
        FailWith(context, QStringLiteral("remove_patfile() function only supports a TEXT argument."));
        return;
    }
    const auto* owner = static_cast<const CKestrix*>(sqlite3_user_data(context));
    if (!owner) return;
    const void* text = sqlite3_value_text16(argv[0]);
    if (!text) {
        sqlite3_result_error_nomem(context);
        return;
    }
    const QString path = QString::fromUtf16(static_cast<const char16_t*>(text), sqlite3_value_bytes16(argv[0]) / 2);
    if (path.isEmpty()) return;

    const QString directory = owner->GetPhoneticDataDirectoryName();
    const QString nativePath = owner->DBPathToNativePath(path, &directory);
    if (!nativePath.endsWith(QLatin1String(".pat"), Qt::CaseInsensitive)) {
        FailWith(context, QStringLiteral("remove_patfile() will only remove .pat files."));
        return;
    }
    RemoveInside(context, path, nativePath, kestrix::PhoneticDataFolder(*owner));
}

// remove_patfile(PATH): NULL once the ".pat" file at PATH is gone. A relative
// PATH lies under the owner's phonetic data directory; an absolute one must
// land there too. An empty PATH, or one where no file exists, does nothing.
// Fails, with the message also logged, for an argument count other than one,
// a PATH that is not text, a PATH without the ".pat" suffix (letter case
// aside), a PATH that leads outside that directory once ".." and the links
// of its folders are resolved, anything but a regular file, a file that
// cannot be removed, and any exception on the way. The database is written
// by every machine of the project: a trigger or a queued row planted there
// must not reach the files of whoever opens it.
void remove_patfile_func(sqlite3_context* context, int argc, sqlite3_value** argv) {
    try {
        RemovePatFile(context, argc, argv);
    } catch (...) {
        try {
            FailWith(context, QStringLiteral("%1 Unexpected exception while removing .pat file")
                                  .arg(QLatin1String("remove_patfile()")));
        } catch (...) {
            sqlite3_result_error_nomem(context);
        }
    }
}

}  // namespace

namespace kestrix {

bool RegisterSqliteExtensions(sqlite3* db, CKestrix* owner) {
    if (!db) throw std::invalid_argument("RegisterSqliteExtensions: given db is NULL!");
    if (sqlite3_create_function(db, "rank", -1, SQLITE_ANY, nullptr, rank_func, nullptr, nullptr) != SQLITE_OK)
        return false;
    return sqlite3_create_function(db, "remove_patfile", -1, SQLITE_UTF16, owner, remove_patfile_func, nullptr,
                                   nullptr) == SQLITE_OK;
}

}  // namespace kestrix
