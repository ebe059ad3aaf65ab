/*
 * Gives tests a temporary project, SQL results as text, a way to damage a database file and a
 * record of log messages. Query uses the connection of a CKestrix object and RawQuery opens its
 * own through the SQLite C API, both with the same row layout. ZeroLastLeafPage relies on RawQuery
 * to find the page it overwrites. The log record lives in globals behind one mutex, which the
 * LogCapture objects share.
 */
#include "support/fixtures.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace kestrix_test {

namespace {

QString TemporaryBase() {
    const QString base = qEnvironmentVariable("KESTRIX_TEST_DIR");
    return (base.isEmpty() ? QDir::tempPath() : base) + QStringLiteral("/kestrix-test-XXXXXX");
}

}  // namespace

TempProject::TempProject() : m_dir(TemporaryBase()) {
    m_dir.setAutoRemove(qEnvironmentVariable("KESTRIX_KEEP_TEST_PROJECTS") != QLatin1String("1"));
    if (!m_dir.isValid()) ADD_FAILURE() << "cannot make a test directory: " << m_dir.errorString().toStdString();
}

std::string TempProject::path(const QString& fileName) const { return QDir(dir()).filePath(fileName).toStdString(); }

QString TempProject::writeFile(const QString& relativePath, const QByteArray& content) const {
    const QString full = QDir(dir()).filePath(relativePath);
    QDir().mkpath(QFileInfo(full).absolutePath());
    QFile file(full);
    if (file.open(QIODevice::WriteOnly)) file.write(content);
    return full;
}

bool SecondMountGiven() { return !qEnvironmentVariable("KESTRIX_TEST_SECOND_MOUNT").isEmpty(); }

QString OnSecondMount(const QString& path) {
    const QString map = qEnvironmentVariable("KESTRIX_TEST_SECOND_MOUNT");
    if (map.isEmpty()) return path;
    // With /mnt/a=/mnt/b the sign is at 6, and /mnt/a/p/x.db becomes /mnt/b + /p/x.db. The slash
    // added to the prefix keeps /mnt/ab/x.db from matching. A missing sign gives -1 and fails the
    // check below, as does an empty side.
    const qsizetype equals = map.indexOf(QLatin1Char('='));
    const QString from = map.left(equals);
    if (equals <= 0 || equals == map.size() - 1 ||
        !(path == from || path.startsWith(from.endsWith(QLatin1Char('/')) ? from : from + QLatin1Char('/')))) {
        ADD_FAILURE() << "KESTRIX_TEST_SECOND_MOUNT=" << map.toStdString() << " does not map " << path.toStdString()
                      << " (expected FIRST_MOUNT_PREFIX=SECOND_MOUNT_PREFIX)";
        return path;
    }
    return map.mid(equals + 1) + path.mid(from.size());
}

std::string OnSecondMount(const std::string& path) { return OnSecondMount(QString::fromStdString(path)).toStdString(); }

// Even indexes keep the path and odd ones get the second mount's.
std::string ForProcess(const std::string& path, int index) { return index % 2 == 1 ? OnSecondMount(path) : path; }

std::string Query(CKestrix& db, const QString& sql) {
    QSqlQuery query(db.GetDatabase());
    if (!query.exec(sql)) return "ERROR: " + query.lastError().text().toStdString();
    QStringList rows;
    while (query.next()) {
        QStringList columns;
        for (int i = 0; i < query.record().count(); ++i)
            columns << (query.value(i).isNull() ? QStringLiteral("NULL") : query.value(i).toString());
        rows << columns.join(QLatin1Char('|'));
    }
    return rows.join(QLatin1Char(',')).toStdString();
}

std::string RawQuery(const std::string& path, const std::string& sql) {
    sqlite3* handle = nullptr;
    // Without SQLITE_OPEN_CREATE a missing file is an error and not a new, empty database. SQLite
    // usually hands back a handle even when opening fails, so it is read for the message and then
    // closed.
    if (sqlite3_open_v2(path.c_str(), &handle, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        std::string error = "ERROR: " + std::string(sqlite3_errmsg(handle));
        sqlite3_close(handle);
        return error;
    }
    sqlite3_busy_timeout(handle, 5000);
    std::string out;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(handle, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
        out = "ERROR: " + std::string(sqlite3_errmsg(handle));
    } else {
        bool firstRow = true;
        int rc;
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
            if (!firstRow) out += ",";
            firstRow = false;
            for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
                if (i) out += "|";
                const unsigned char* text = sqlite3_column_text(stmt, i);
                out += text ? reinterpret_cast<const char*>(text) : "NULL";
            }
        }
        // An error midway discards the rows gathered so far, so a partial result cannot pass for a
        // full one.
        if (rc != SQLITE_DONE) out = "ERROR: " + std::string(sqlite3_errmsg(handle));
    }
    // Has to come before sqlite3_close, which refuses to close a connection with open statements;
    // finalizing a null statement does nothing.
    sqlite3_finalize(stmt);
    sqlite3_close(handle);
    return out;
}

bool ZeroLastLeafPage(const std::string& path, const char* table) {
    const std::string pageSize = RawQuery(path, "PRAGMA page_size");
    const std::string root = RawQuery(
        path, std::string("SELECT rootpage FROM sqlite_master WHERE type = 'table' AND name = '") + table + "'");
    const qint64 size = QString::fromStdString(pageSize).toLongLong();
    // The schema table itself is rooted at page 1.
    const qint64 rootPage = std::string(table) == "sqlite_master" ? 1 : QString::fromStdString(root).toLongLong();
    // Error text and an empty result both convert to 0, so a failed query or an unknown table ends
    // here.
    if (size <= 0 || rootPage <= 0) return false;
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::ReadWrite)) return false;
    // Page 1 starts with the 100-byte file header.
    const qint64 header = (rootPage - 1) * size + (rootPage == 1 ? 100 : 0);
    if (!file.seek(header)) return false;
    const QByteArray page = file.read(12);
    const unsigned char kInteriorTablePage = 0x05;
    if (page.size() != 12 || static_cast<unsigned char>(page[0]) != kInteriorTablePage) return false;
    // Bytes 8 to 11 of an interior page's header: its right-most child.
    qint64 child = 0;
    // The number is big-endian: bytes 0, 0, 1, 2 give 258, whose page starts at 257 * size.
    for (int i = 8; i < 12; ++i) child = (child << 8) | static_cast<unsigned char>(page[i]);
    if (child <= 1 || !file.seek((child - 1) * size)) return false;
    return file.write(QByteArray(static_cast<int>(size), '\0')) == size && file.flush();
}

namespace {

// Qt's message handler is a plain function without an object, so its state has to be global. There
// is one slot for the previous handler and each new capture clears the lists, so captures must not
// overlap.
QMutex g_logMutex;
QStringList g_logLines;
QStringList g_logCategories;
QtMessageHandler g_previousHandler = nullptr;

void CaptureMessage(QtMsgType, const QMessageLogContext& context, const QString& message) {
    // Messages can come from several threads. Text and category are added under one lock, so equal
    // indexes in the two lists belong together.
    QMutexLocker locker(&g_logMutex);
    g_logLines << message;
    g_logCategories << QString::fromLatin1(context.category ? context.category : "");
}

}  // namespace

LogCapture::LogCapture() {
    QMutexLocker locker(&g_logMutex);
    g_logLines.clear();
    g_logCategories.clear();
    g_previousHandler = qInstallMessageHandler(CaptureMessage);
}

LogCapture::~LogCapture() { qInstallMessageHandler(g_previousHandler); }

QStringList LogCapture::lines() const {
    QMutexLocker locker(&g_logMutex);
    return g_logLines;
}

bool LogCapture::contains(const QString& text) const {
    // lines() takes the lock and returns a copy. Holding g_logMutex here as well would deadlock,
    // as QMutex is not recursive.
    for (const QString& line : lines())
        if (line.contains(text)) return true;
    return false;
}

QString LogCapture::categoryOf(const QString& text) const {
    QMutexLocker locker(&g_logMutex);
    for (qsizetype i = 0; i < g_logLines.size(); ++i)
        if (g_logLines.at(i).contains(text)) return g_logCategories.at(i);
    return QString();
}

}  // namespace kestrix_test
