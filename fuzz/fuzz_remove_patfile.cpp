// remove_patfile(...) through SQL on a database in a scratch directory: any
// argument list must end in NULL or a statement error without a crash; a
// single text removes the file it names exactly when that ends in ".pat" and
// lies inside the phonetic data directory. The verdict is drawn from the text
// as SQLite hands it to the function, not from the QString that was bound:
// SQLite keeps text as UTF-8 and re-encodes a bound UTF-16 text at once, which
// changes one with lone surrogates (a lone unit swallows the one after it).
// Paths are kept inside the scratch directory: ".." is defused and an
// absolute path is moved under it, so fuzzing never touches other files (and
// no path needs links resolved).
#include "fuzz_support.h"

#include <kestrix/kestrix.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QVariant>

#include <cstdint>
#include <vector>

namespace {

// The database object is never destroyed: at exit the SQL layer's registry of
// connections may already be gone.
struct Scratch {
    QTemporaryDir dir;
    CKestrix& db =
        *new CKestrix(QDir(dir.path()).filePath(QStringLiteral("fuzz.db")).toStdString(), CKestrix::DefaultFileSystem);
    unsigned runs = 0;

    // Everything but the database goes now and then, so the directory stays small.
    void Tidy() {
        if (++runs % 256 != 0) return;
        const QFileInfoList entries =
            QDir(dir.path()).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
        for (const QFileInfo& entry : entries) {
            if (entry.fileName().startsWith(QLatin1String("fuzz.db"))) continue;
            if (entry.isDir() && !entry.isSymLink())
                QDir(entry.filePath()).removeRecursively();
            else
                QFile::remove(entry.filePath());
        }
    }
};

QString Confined(QString path, const QString& root) {
    path.replace(QLatin1String(".."), QLatin1String("__"));
    // Qt counts ":x" as absolute (a resource path): it too goes under the root,
    // so that planting a file never writes outside the scratch directory.
    if (QDir::isAbsolutePath(path)) path = root + QLatin1Char('/') + path;
    return path;
}

// Never a null string: Qt binds that as SQL NULL, not as an empty text. A
// leading byte-order mark is SQLite's to interpret, so none is made.
QString Text(const QByteArray& bytes, bool rawUtf16) {
    QString text = rawUtf16 ? QString(reinterpret_cast<const QChar*>(bytes.constData()), bytes.size() / 2)
                            : QString::fromUtf8(bytes);
    if (text.startsWith(QChar(0xfeff)) || text.startsWith(QChar(0xfffe))) text.prepend(QLatin1Char('x'));
    return text.isNull() ? QStringLiteral("") : text;
}

// text as a function of the database receives it: bound, stored and read
// back through SQLite exactly as an argument is.
QString Delivered(QSqlDatabase database, const QString& text) {
    QSqlQuery query(database);
    query.setForwardOnly(true);
    if (!query.prepare(QStringLiteral("SELECT ?")))
        kestrix_fuzz::Fail("SELECT ? cannot be prepared: " + query.lastError().text().toStdString());
    query.addBindValue(text);
    if (!query.exec() || !query.next())
        kestrix_fuzz::Fail("SELECT ? failed: " + query.lastError().text().toStdString());
    const QString delivered = query.value(0).toString();
    return delivered.isNull() ? QStringLiteral("") : delivered;
}

// Creates an empty file at path; true when a regular file is there afterwards.
bool Plant(const QString& path) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (file.open(QIODevice::WriteOnly)) file.close();
    return QFileInfo(path).isFile();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Scratch scratch;
    scratch.Tidy();
    kestrix_fuzz::FuzzInput input(data, size);
    const std::uint8_t shape = input.Byte();
    const std::uint8_t flags = input.Byte();
    const int count = shape & 0x03;
    const bool rawUtf16 = (flags & 0x01) != 0;
    const bool plant = (flags & 0x02) != 0;
    const QList<QByteArray> pieces = input.Rest().split('\x01');

    std::vector<QVariant> arguments;
    bool oneText = count == 1;
    for (int i = 0; i < count; ++i) {
        const int type = (shape >> (2 + 2 * i)) & 0x03;
        if (type < 2) {
            const QString text = Text(pieces.value(i), rawUtf16);
            arguments.emplace_back(Confined(text, scratch.dir.path()));
        } else {
            oneText = false;
            arguments.push_back(type == 2 ? QVariant(static_cast<qlonglong>(pieces.value(i).size()))
                                          : QVariant(QMetaType(QMetaType::QString)));
        }
    }

    QString target;
    bool planted = false;
    bool isPat = false;
    bool inside = false;
    const QString received = oneText ? Delivered(scratch.db.GetDatabase(), arguments[0].toString()) : QString();
    if (oneText && !received.isEmpty()) {
        // Re-encoding only ever merges units, so it cannot undo the
        // confinement; should it ever, the input is not one to run.
        if (received.contains(QLatin1String("..")) ||
            QDir::isAbsolutePath(received) != QDir::isAbsolutePath(arguments[0].toString()))
            return 0;
        const QString phoneticDirectory = scratch.db.GetPhoneticDataDirectoryName();
        target = scratch.db.DBPathToNativePath(received, &phoneticDirectory);
        // A directory at the path is a case of its own (it is refused).
        if (QFileInfo(target).isDir()) return 0;
        isPat = target.endsWith(QLatin1String(".pat"), Qt::CaseInsensitive);
        const QString folder = QDir::cleanPath(scratch.dir.path() + QLatin1Char('/') + phoneticDirectory);
        inside = !target.contains(QChar(0)) &&
                 QDir::cleanPath(QFileInfo(target).absoluteFilePath()).startsWith(folder + QLatin1Char('/'));
        if (plant) planted = Plant(target);
    }

    QSqlQuery query(scratch.db.GetDatabase());
    query.setForwardOnly(true);
    if (!query.prepare(QStringLiteral("SELECT remove_patfile(%1)").arg(kestrix_fuzz::Placeholders(count))))
        kestrix_fuzz::Fail("remove_patfile() cannot be prepared: " + query.lastError().text().toStdString());
    for (const QVariant& argument : arguments) query.addBindValue(argument);
    const bool ran = query.exec() && query.next();
    const QString error = query.lastError().databaseText();
    query.finish();

    if (!oneText) {
        if (ran) kestrix_fuzz::Fail("remove_patfile() accepted an argument list other than one text");
        return 0;
    }
    if (target.isEmpty() || (isPat && inside)) {
        if (!ran) kestrix_fuzz::Fail("remove_patfile() failed on a removable path: " + error.toStdString());
        if (planted && QFileInfo::exists(target)) kestrix_fuzz::Fail("remove_patfile() left its .pat file in place");
        return 0;
    }
    if (isPat) {
        if (ran) kestrix_fuzz::Fail("remove_patfile() accepted a path outside the phonetic data directory");
        if (!error.contains(QLatin1String("remove_patfile() will only remove regular files inside")))
            kestrix_fuzz::Fail("remove_patfile() refused an outside path with another message: " + error.toStdString());
        if (planted && !QFileInfo(target).isFile()) kestrix_fuzz::Fail("remove_patfile() removed a file outside");
        if (planted) QFile::remove(target);
        return 0;
    }
    if (ran) kestrix_fuzz::Fail("remove_patfile() accepted a path without the .pat suffix");
    if (!error.contains(QLatin1String("remove_patfile() will only remove .pat files.")))
        kestrix_fuzz::Fail("remove_patfile() refused a path with another message: " + error.toStdString());
    if (planted && !QFileInfo(target).isFile()) kestrix_fuzz::Fail("remove_patfile() removed a file that is not .pat");
    if (planted) QFile::remove(target);
    return 0;
}
