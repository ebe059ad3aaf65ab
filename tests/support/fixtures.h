// Small helpers shared by the tests: a temporary project directory, a raw
// SQLite look at a database file, and a capture of the Qt log lines.
#pragma once

#include <kestrix/kestrix.h>

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>
#include <string>

namespace kestrix_test {

// A fresh directory, removed at the end of the test.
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

// Runs one SQL statement on the object's own connection and returns the first
// column of every row, joined by "|" (rows separated by ","); "ERROR: ..."
// when it fails. Handy for "expected X, got Y" assertions.
std::string Query(CKestrix& db, const QString& sql);

// The same over a separate raw SQLite connection to the file.
std::string RawQuery(const std::string& path, const std::string& sql);

// Collects the lines written through qWarning()/qCritical() while it lives.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    QStringList lines() const;
    bool contains(const QString& text) const;
};

}  // namespace kestrix_test
