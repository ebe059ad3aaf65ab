// Small helpers shared by the tests: a temporary project directory, a raw
// SQLite look at a database file, and a capture of the Qt log lines.
//
// Run under scripts/network-storage.sh, the multi-process tests stand for
// several machines on one network file system:
//   KESTRIX_TEST_DIR            where temporary projects are made (mount A),
//   KESTRIX_TEST_SECOND_MOUNT   "PREFIX_A=PREFIX_B": the same directory seen
//                               through the second mount (mount B),
//   KESTRIX_KEEP_TEST_PROJECTS  "1": the temporary projects stay, for the
//                               caller to compare the servers' copies.
#pragma once

#include <kestrix/kestrix.h>

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>
#include <string>

namespace kestrix_test {

// A fresh directory under KESTRIX_TEST_DIR (the system's temporary folder
// when unset), removed at the end of the test unless
// KESTRIX_KEEP_TEST_PROJECTS is "1".
class TempProject {
public:
    TempProject();
    QString dir() const { return m_dir.path(); }
    // Path of a file in the directory, as UTF-8 for CKestrix.
    std::string path(const QString& fileName = QStringLiteral("project.db")) const;
    // Writes a file (creating folders) and returns its absolute path.
    QString writeFile(const QString& relativePath, const QByteArray& content = "x") const;

private:
    QTemporaryDir m_dir;
};

// Whether the processes of a test are to be split over two mounts.
bool SecondMountGiven();

// The path as the second mount shows it; the path itself without a second
// mount. A path outside the first mount, with a second one given, fails the
// test: the run would not be split as it claims.
std::string OnSecondMount(const std::string& path);
QString OnSecondMount(const QString& path);

// The path for the index-th of several processes: every other one on the
// second mount, so that a split run puts half the processes on each.
std::string ForProcess(const std::string& path, int index);

// Runs one SQL statement on the object's own connection and returns the first
// column of every row, joined by "|" (rows separated by ","); "ERROR: ..."
// when it fails. Handy for "expected X, got Y" assertions.
std::string Query(CKestrix& db, const QString& sql);

// The same over a separate raw SQLite connection to the file.
std::string RawQuery(const std::string& path, const std::string& sql);

// Overwrites with zeros the last leaf page of a table whose root is an
// interior page (the table must span two leaves at least), as a failing disk
// would; a walk over the table meets the damage after the first leaf's rows.
// False when the table has a single page. "sqlite_master" damages the schema. Open connections keep what they
// cached, so damage the file before opening it.
bool ZeroLastLeafPage(const std::string& path, const char* table);

// Collects the lines written through qWarning()/qCritical() while it lives.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    QStringList lines() const;
    bool contains(const QString& text) const;
    // The logging category of the first line that contains text; empty when
    // no line does.
    QString categoryOf(const QString& text) const;
};

}  // namespace kestrix_test
