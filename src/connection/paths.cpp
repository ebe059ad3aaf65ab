// Mapping of the project-relative paths stored in the database to files.
#include "connection/internal.h"

#include <QDir>
#include <QFileInfo>

QString CKestrix::GetDatabaseRoot() const { return m_databaseRoot; }

bool CKestrix::SetPhoneticDataDirectoryName(const QString& name) {
    if (name.isEmpty()) return false;
    m_phoneticDataDirectoryName = name;
    return true;
}

QString CKestrix::GetPhoneticDataDirectoryName() const { return m_phoneticDataDirectoryName; }

// With root "/p/a" and subdirectory "PhoneticData", "x.pat" becomes "/p/a/PhoneticData/x.pat". An
// absolute path ignores both, and without a root a relative path stays relative and the
// subdirectory is not used.
QString CKestrix::DBPathToNativePath(const QString& path, const QString* subdirectory) const {
    // An empty path must stay empty; joined to the base it would name the folder itself.
    if (path.isEmpty()) return path;
    QString resolved = path;
    if (QFileInfo(path).isRelative() && !m_databaseRoot.isEmpty()) {
        QString base = m_databaseRoot;
        if (subdirectory && !subdirectory->isEmpty()) base += QLatin1Char('/') + *subdirectory;
        resolved = QDir(base).filePath(path);
    }
    return QDir::toNativeSeparators(resolved);
}

QString kestrix::PhoneticDataFolder(const CKestrix& owner) {
    const QString directory = owner.GetPhoneticDataDirectoryName();
    // Resolving "." gives the folder with a trailing "/.", which cleanPath removes.
    return QDir::cleanPath(QFileInfo(owner.DBPathToNativePath(QStringLiteral("."), &directory)).absoluteFilePath());
}
