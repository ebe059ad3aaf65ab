/*
 * Checks how a stored path becomes a native one through DBPathToNativePath(): the root is put in
 * front, then the optional subdirectory, then the stored text. Without a root, as in memory or
 * after closing, the stored path comes back as it is. The name of the phonetic directory is a
 * setting that the caller reads from the object and passes in.
 */
#include "support/fixtures.h"

#include <kestrix/kestrix.h>

#include <QDir>
#include <gtest/gtest.h>

using kestrix_test::TempProject;

TEST(Paths, StoredPathsMapUnderTheRoot) {
    TempProject project;
    CKestrix db(project.path(), CKestrix::DefaultFileSystem);
    const QString root = db.GetDatabaseRoot();
    ASSERT_EQ(root, QDir(project.dir()).absolutePath());
    const QString phonetic = QStringLiteral("PhoneticData");
    const QString empty;
    // A null subdirectory and a pointer to an empty one give the same result. An absolute path
    // ignores root and subdirectory, ".." is kept as written, and an empty stored path stays empty
    // instead of naming the root.
    struct Case {
        const char* stored;
        const QString* subdirectory;
        QString expected;
    } cases[] = {
        {"a/b.pat", &phonetic, root + QLatin1String("/PhoneticData/a/b.pat")},
        {"a/b.pat", nullptr, root + QLatin1String("/a/b.pat")},
        {"a/b.pat", &empty, root + QLatin1String("/a/b.pat")},
        {"/other/x.pat", &phonetic, QStringLiteral("/other/x.pat")},
        {"../x.pat", nullptr, root + QLatin1String("/../x.pat")},
        {"", &phonetic, QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        EXPECT_EQ(db.DBPathToNativePath(QString::fromLatin1(c.stored), c.subdirectory), c.expected);
    }
}

TEST(Paths, WithoutRootRelativePathsStayRelative) {
    CKestrix memory(":memory:", CKestrix::DefaultFileSystem);
    const QString phonetic = QStringLiteral("PhoneticData");
    // Without a root the subdirectory is dropped too, so the result is not "PhoneticData/a/b.pat".
    EXPECT_EQ(memory.DBPathToNativePath(QStringLiteral("a/b.pat"), &phonetic), QStringLiteral("a/b.pat"));

    TempProject project;
    CKestrix closed(project.path(), CKestrix::DefaultFileSystem);
    closed.CloseDatabase();
    EXPECT_TRUE(closed.GetDatabaseRoot().isEmpty());
    EXPECT_EQ(closed.DBPathToNativePath(QStringLiteral("a/b.pat")), QStringLiteral("a/b.pat"));
}

TEST(Paths, PhoneticDirectoryNameRefusesEmptyAndSurvivesReopening) {
    TempProject project;
    CKestrix db(project.path(), CKestrix::DefaultFileSystem);
    EXPECT_EQ(db.GetPhoneticDataDirectoryName(), QStringLiteral("PhoneticData"));
    EXPECT_FALSE(db.SetPhoneticDataDirectoryName(QString()));
    EXPECT_EQ(db.GetPhoneticDataDirectoryName(), QStringLiteral("PhoneticData"));
    ASSERT_TRUE(db.SetPhoneticDataDirectoryName(QStringLiteral("Phonetic2")));
    // Reopening the same file must bring back the changed name, not the default "PhoneticData".
    db.ChangeDatabaseName(project.path(), CKestrix::DefaultFileSystem);
    const QString dir = db.GetPhoneticDataDirectoryName();
    EXPECT_EQ(dir, QStringLiteral("Phonetic2"));
    EXPECT_EQ(db.DBPathToNativePath(QStringLiteral("a/b.pat"), &dir), db.GetDatabaseRoot() + QLatin1String("/Phonetic2/a/b.pat"));
}
