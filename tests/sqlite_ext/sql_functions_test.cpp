/*
 * Checks two SQL functions, rank() and remove_patfile(), through the SQL that calls them. The
 * fixtures wrap arguments in a SELECT, run it with Query and compare the returned text: a value,
 * NULL, or a string that starts with ERROR. The rank() tests need just an in-memory database. The
 * remove_patfile() fixture adds a temporary project and a log capture, because there the outcome
 * also shows in which files remain and what was logged. Case tables carry a name for SCOPED_TRACE,
 * so a failure inside a loop tells which row it came from.
 */
#include "support/fixtures.h"

#include <kestrix/kestrix.h>

#include <QDir>
#include <QFileInfo>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>

using kestrix_test::LogCapture;
using kestrix_test::Query;
using kestrix_test::TempProject;

namespace {

const char* const kRankArgumentCount = "wrong number of arguments to function rank()";
const char* const kRankNotMatchinfo = "rank() needs a matchinfo blob as its first argument";

// An SQL blob literal of 32-bit integers in the machine's byte order, as
// matchinfo() writes them.
QString Matchinfo(std::initializer_list<std::uint32_t> integers) {
    // memcpy keeps the host's byte order, so on a little-endian machine {1, 1} becomes
    // x'0100000001000000'. An empty list gives x'', still a valid blob literal of length zero.
    QByteArray bytes;
    for (std::uint32_t value : integers) {
        char raw[sizeof value];
        std::memcpy(raw, &value, sizeof value);
        bytes.append(raw, sizeof raw);
    }
    return QStringLiteral("x'%1'").arg(QString::fromLatin1(bytes.toHex()));
}

// rfind with position 0 can match only at the start, so it tests for the prefix. The message may
// then stand anywhere, since QSqlError::text() joins the database's text with the driver's.
bool HasError(const std::string& result, const char* message) {
    return result.rfind("ERROR: ", 0) == 0 && result.find(message) != std::string::npos;
}

// Googletest builds a new fixture for each test, so a table made in one test does not exist in the
// next.
class Rank : public ::testing::Test {
protected:
    // An empty QString yields SELECT rank(), which is how the no-argument case is written.
    std::string Call(const QString& arguments) { return Query(db, QStringLiteral("SELECT rank(%1)").arg(arguments)); }

    CKestrix db{":memory:", CKestrix::DefaultFileSystem};
};

}  // namespace

// An entry adds hits in the row / hits in all rows * the column's weight. In the two-column case,
// column 0 gives 0/5 * 7 = 0 and column 1 gives 1/2 * 1 = 0.5; with two phrases, 1/4 + 3/4 = 1.
// The third number of an entry does not enter the sum. Results are compared as QVariant prints a
// double, so a whole number reads 1 and not 1.0.
TEST_F(Rank, SumsEachColumnsShareOfThePhraseHitsTimesItsWeight) {
    // Matchinfo: phrases, columns, then per phrase and column: hits in the
    // row, hits in all rows, rows with a hit.
    const struct {
        const char* name;
        QString arguments;
        const char* expected;
    } cases[] = {
        {"2 of 4 hits, weight 1", Matchinfo({1, 1, 2, 4, 1}) + ", 1.0", "0.5"},
        {"2 of 4 hits, weight 2", Matchinfo({1, 1, 2, 4, 1}) + ", 2.0", "1"},
        {"a column without hits in the row adds nothing", Matchinfo({1, 2, 0, 5, 3, 1, 2, 1}) + ", 7.0, 1.0", "0.5"},
        {"two phrases in one column add up", Matchinfo({2, 1, 1, 4, 1, 3, 4, 2}) + ", 1.0", "1"},
        {"integer weights count as reals", Matchinfo({1, 1, 1, 2, 1}) + ", 3", "1.5"},
        {"no phrases score 0", Matchinfo({0, 1}) + ", 1.0", "0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Call(c.arguments), c.expected);
    }
}

// A well-formed blob holds 2 + 3 * P * C integers: for P = C = 1 that is 5, or 20 bytes, so a bare
// header (8 bytes) and a partial entry (16 bytes) are both refused. The last case announces
// 0x80000000 columns but passes one weight and still expects the blob message, so the size has to
// be judged before the weights are counted against the columns.
TEST_F(Rank, RefusesWrongArgumentCountsAndAnythingButAWellFormedMatchinfo) {
    const struct {
        const char* name;
        QString arguments;
        const char* message;
    } cases[] = {
        {"no argument", QString(), kRankArgumentCount},
        {"weight missing", Matchinfo({1, 1, 2, 4, 1}), kRankArgumentCount},
        {"one weight too many", Matchinfo({1, 1, 2, 4, 1}) + ", 1.0, 1.0", kRankArgumentCount},
        {"NULL", QStringLiteral("NULL, 1.0"), kRankNotMatchinfo},
        {"text", QStringLiteral("'matchinfo', 1.0"), kRankNotMatchinfo},
        {"integer", QStringLiteral("1, 1.0"), kRankNotMatchinfo},
        {"empty blob", QStringLiteral("x'', 1.0"), kRankNotMatchinfo},
        {"shorter than its header", QStringLiteral("x'01000000', 1.0"), kRankNotMatchinfo},
        {"header without entries", Matchinfo({1, 1}) + ", 1.0", kRankNotMatchinfo},
        {"fewer columns than announced", Matchinfo({1, 2, 2, 4, 1}) + ", 1.0, 1.0", kRankNotMatchinfo},
        {"a partial entry", Matchinfo({1, 1, 2, 4}) + ", 1.0", kRankNotMatchinfo},
        // 3 * P wraps to 2 in 32 bits: a blob of 16 bytes would seem enough.
        {"phrase count overflowing 32 bits", Matchinfo({0x55555556u, 1, 1, 1}) + ", 1.0", kRankNotMatchinfo},
        // 3 * P * C * 4 wraps to 0 in 64 bits.
        {"phrase and column counts overflowing 64 bits", Matchinfo({0x80000000u, 0x80000000u, 1, 1, 1}) + ", 1.0",
         kRankNotMatchinfo},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string result = Call(c.arguments);
        EXPECT_TRUE(HasError(result, c.message)) << result;
    }
}

// Row 1 has 2 of the 3 hits in column a and none in b: 2/3 * 1 = 0.666667. Row 2 gets 1/3 * 1 from
// a and 1/1 * 2 from b, together 2.333333, so the weight on b puts it first although both rows
// hold two hits. Row 3 does not match and is absent. Rounding to six digits gives the fractions a
// fixed text to compare.
TEST_F(Rank, OrdersTheRowsOfARealFullTextSearch) {
    ASSERT_EQ(Query(db, QStringLiteral("CREATE VIRTUAL TABLE s USING fts3(a, b)")), "");
    ASSERT_EQ(Query(db, QStringLiteral("INSERT INTO s(docid, a, b) VALUES (1, 'apple apple', 'pear'), "
                                       "(2, 'apple', 'apple pear'), (3, 'pear', 'pear')")),
              "");
    // "apple": column a has 2 + 1 hits in all rows, column b 1.
    EXPECT_EQ(Query(db, QStringLiteral("SELECT docid, round(rank(matchinfo(s), 1.0, 2.0), 6) AS score FROM s "
                                       "WHERE s MATCH 'apple' ORDER BY score DESC")),
              "2|2.333333,1|0.666667");
    // The table has two columns, so matchinfo(s) calls for two weights and a single one is
    // refused.
    EXPECT_TRUE(HasError(Query(db, QStringLiteral("SELECT rank(matchinfo(s), 1.0) FROM s WHERE s MATCH 'apple'")),
                         kRankArgumentCount));
}

// ---- remove_patfile ------------------------------------------------------

namespace {

const char* const kWrongCount = "wrong number of arguments to function remove_patfile()";
const char* const kNotText = "remove_patfile() function only supports a TEXT argument.";
const char* const kNotPat = "remove_patfile() will only remove .pat files.";

class RemovePatFile : public ::testing::Test {
protected:
    std::string Call(const QString& arguments) {
        return Query(db, QStringLiteral("SELECT remove_patfile(%1)").arg(arguments));
    }
    // Apostrophes are not doubled, so the text must hold none.
    static QString Quoted(const QString& text) { return QLatin1Char('\'') + text + QLatin1Char('\''); }

    // The order of these members matters: db opens a file inside project, and members are
    // destroyed in reverse, so db goes before its directory is removed.
    TempProject project;
    CKestrix db{project.path(), CKestrix::DefaultFileSystem};
    // Built last, so messages logged while db opens are not captured and the checks for an empty
    // log cover the test's own statements.
    LogCapture log;
};

}  // namespace

// NULL is also the answer when there is nothing to remove, so the vanished file, not the result,
// proves the removal. The upper-case suffix checks that .PAT counts as .pat.
TEST_F(RemovePatFile, RemovesTheFileUnderThePhoneticDataDirectory) {
    const QString file = project.writeFile(QStringLiteral("PhoneticData/a/b.PAT"));
    EXPECT_EQ(Call(QStringLiteral("'a/b.PAT'")), "NULL");
    EXPECT_FALSE(QFileInfo::exists(file));
    EXPECT_TRUE(log.lines().isEmpty()) << log.lines().join(QLatin1Char('\n')).toStdString();
}

TEST_F(RemovePatFile, FollowsAChangedPhoneticDataDirectoryAtOnce) {
    // Both directories hold the same file name, so the one that vanishes shows which directory was
    // used. The name changes on a connection that is already open; a directory remembered from its
    // opening would lose the wrong file.
    const QString kept = project.writeFile(QStringLiteral("PhoneticData/x.pat"));
    const QString removed = project.writeFile(QStringLiteral("Phonetic2/x.pat"));
    ASSERT_TRUE(db.SetPhoneticDataDirectoryName(QStringLiteral("Phonetic2")));
    EXPECT_EQ(Call(QStringLiteral("'x.pat'")), "NULL");
    EXPECT_FALSE(QFileInfo::exists(removed));
    EXPECT_TRUE(QFileInfo::exists(kept));
}

TEST_F(RemovePatFile, TakesAnAbsolutePathOnlyWhenItLandsInsideThePhoneticDataDirectory) {
    const QString file = project.writeFile(QStringLiteral("PhoneticData/a/near.pat"));
    EXPECT_EQ(Call(Quoted(file)), "NULL");
    EXPECT_FALSE(QFileInfo::exists(file));
    // ".." that stays inside is fine.
    const QString other = project.writeFile(QStringLiteral("PhoneticData/b/c.pat"));
    // Reduces to b/c.pat below the phonetic data directory, so the ".." alone is no ground for
    // refusal.
    EXPECT_EQ(Call(QStringLiteral("'a/../b/./c.pat'")), "NULL");
    EXPECT_FALSE(QFileInfo::exists(other));
}

TEST_F(RemovePatFile, FollowsAPhoneticDataDirectoryThatIsItselfALink) {
    // The data often lives on a larger volume, linked into the project.
    QTemporaryDir volume;
    const QString file = QDir(volume.path()).filePath(QStringLiteral("x.pat"));
    QFile(file).open(QIODevice::WriteOnly);
    // The link stands in for the directory itself, so the file's resolved path lies under volume
    // and not under the project. It counts as inside only when the directory is resolved too
    // before the two are compared.
    ASSERT_TRUE(QFile::link(volume.path(), QDir(project.dir()).filePath(QStringLiteral("PhoneticData"))));
    EXPECT_EQ(Call(QStringLiteral("'x.pat'")), "NULL");
    EXPECT_FALSE(QFileInfo::exists(file));
}

TEST_F(RemovePatFile, RefusesEverythingOutsideThePhoneticDataDirectoryAndAnythingButARegularFile) {
    // The database is written by every machine of the project; the files
    // around it belong to whoever opens it.
    QTemporaryDir victim;
    const QDir victimDir(victim.path());
    // Opening for writing creates each file empty. All of them carry a .pat suffix in some case,
    // so the suffix check cannot be what spares them.
    for (const char* name : {"keep.pat", "KEEP3.PAT", "sub/keep.pat", "linked.pat"}) {
        const QString file = victimDir.filePath(QLatin1String(name));
        QDir().mkpath(QFileInfo(file).absolutePath());
        QFile(file).open(QIODevice::WriteOnly);
    }
    const QDir phonetic(QDir(project.dir()).filePath(QStringLiteral("PhoneticData")));
    // mkpath also creates PhoneticData on the way, which the links and the FIFO below need as
    // their parent.
    ASSERT_TRUE(QDir().mkpath(phonetic.filePath(QStringLiteral("dir.pat"))));
    // Makes away/../keep.pat ambiguous: shortened as text it is keep.pat inside PhoneticData, but
    // followed through the link it is keep.pat in the victim's folder, the parent of sub. The case
    // below expects the second reading.
    ASSERT_TRUE(QFile::link(victimDir.filePath(QStringLiteral("sub")), phonetic.filePath(QStringLiteral("away"))));
    ASSERT_TRUE(
        QFile::link(victimDir.filePath(QStringLiteral("linked.pat")), phonetic.filePath(QStringLiteral("link.pat"))));
    ASSERT_EQ(mkfifo(phonetic.filePath(QStringLiteral("fifo.pat")).toLocal8Bit().constData(), 0600), 0);
    // From the phonetic data directory up and over into the victim's folder.
    const QString upAndOver = phonetic.relativeFilePath(victimDir.filePath(QStringLiteral("keep.pat")));
    // The refusal depends on where a path leads, not on whether a file exists: ../project.pat and
    // missing/../../x.pat name nothing, yet must fail instead of returning NULL. In the up-and-out
    // case, surplus ".." steps stay at the root, so the absolute path appended to them still
    // reaches the victim's file if the directory is at most nine levels deep.
    const struct {
        const char* name;
        QString path;
        const char* reason;
        QString named = QString();  // the path as the message names it, when not as given
    } cases[] = {
        {"absolute, elsewhere", victimDir.filePath(QStringLiteral("keep.pat")), "lies outside it"},
        {"absolute, elsewhere, upper case", victimDir.filePath(QStringLiteral("KEEP3.PAT")), "lies outside it"},
        {"relative, up and out",
         QStringLiteral("../../../../../../../../..") + victimDir.filePath(QStringLiteral("keep.pat")),
         "lies outside it"},
        {"relative, to the neighbouring folder", upAndOver, "lies outside it"},
        {"the database's own folder", QStringLiteral("../project.pat"), "lies outside it"},
        {"through a linked folder", QStringLiteral("away/keep.pat"), "lies outside it"},
        {"through a linked folder and back up", QStringLiteral("away/../keep.pat"), "lies outside it"},
        {"no such folder, leading outside", QStringLiteral("missing/../../x.pat"), "lies outside it"},
        {"a directory", QStringLiteral("dir.pat"), "is not a regular file"},
        {"a link to a file elsewhere", QStringLiteral("link.pat"), "is not a regular file"},
        {"a FIFO", QStringLiteral("fifo.pat"), "is not a regular file"},
        {"an embedded NUL", QStringLiteral("a") + QChar(0) + QStringLiteral(".pat"), "holds a NUL character",
         QStringLiteral("a\\0.pat")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int linesBefore = log.lines().size();
        // The path is bound instead of pasted into the SQL, so the embedded NUL reaches the
        // function as part of the value.
        QSqlQuery query(db.GetDatabase());
        ASSERT_TRUE(query.prepare(QStringLiteral("SELECT remove_patfile(?)")));
        query.addBindValue(c.path);
        // The error may surface in exec() or in the first next(), so either one failing is
        // accepted.
        EXPECT_FALSE(query.exec() && query.next());
        const QString error = query.lastError().databaseText();
        // databaseText() leaves out the driver's own words, which allows a test on how the message
        // starts.
        EXPECT_TRUE(
            error.startsWith(QLatin1String("remove_patfile() will only remove regular files inside the "
                                           "phonetic data directory")))
            << error.toStdString();
        // The fallback hinges on isNull(): only the NUL case sets a name of its own, since its
        // message shows the character as \0.
        const QString named = c.named.isNull() ? c.path : c.named;
        EXPECT_TRUE(error.contains(QLatin1Char('"') + named + QLatin1String("\" ") + QLatin1String(c.reason)))
            << error.toStdString();
        // One refusal must log exactly one line. ASSERT leaves the test on a mismatch, so last()
        // is not reached with an empty list.
        ASSERT_EQ(log.lines().size(), linesBefore + 1);
        EXPECT_TRUE(log.lines().last().contains(QLatin1String(c.reason))) << log.lines().last().toStdString();
    }
    for (const char* name : {"keep.pat", "KEEP3.PAT", "sub/keep.pat", "linked.pat"})
        EXPECT_TRUE(QFileInfo::exists(victimDir.filePath(QLatin1String(name)))) << name;
    EXPECT_TRUE(QFileInfo(phonetic.filePath(QStringLiteral("dir.pat"))).isDir());
    // Checks that the link itself is still there; the loop above checks its target.
    EXPECT_TRUE(QFileInfo(phonetic.filePath(QStringLiteral("link.pat"))).isSymLink());
    EXPECT_TRUE(QFileInfo::exists(phonetic.filePath(QStringLiteral("fifo.pat"))));
}

TEST_F(RemovePatFile, ATriggerPlantedInTheFileCannotDeleteOutside) {
    QTemporaryDir victim;
    const QString file = QDir(victim.path()).filePath(QStringLiteral("other.pat"));
    QFile(file).open(QIODevice::WriteOnly);
    ASSERT_EQ(Query(db, QStringLiteral("CREATE TABLE t(x)")), "");
    ASSERT_EQ(Query(db, QStringLiteral("INSERT INTO t VALUES (1)")), "");
    ASSERT_EQ(
        Query(db,
              QStringLiteral("CREATE TRIGGER evil AFTER UPDATE ON t BEGIN SELECT remove_patfile('%1'); END").arg(file)),
        "");
    // The trigger calls the function from inside the UPDATE, so the refusal fails the whole
    // statement. The row had already been changed when the AFTER trigger ran; reading 1 below
    // shows that the change was undone.
    EXPECT_TRUE(HasError(Query(db, QStringLiteral("UPDATE t SET x = 2")), "lies outside it"));
    EXPECT_TRUE(QFileInfo::exists(file));
    EXPECT_EQ(Query(db, QStringLiteral("SELECT x FROM t")), "1");
}

// Empty text has no .pat suffix but gives NULL and no suffix error, so emptiness has to be tested
// first.
TEST_F(RemovePatFile, NothingToRemoveIsNullWithoutAMessage) {
    const struct {
        const char* name;
        QString arguments;
    } cases[] = {
        {"empty text", QStringLiteral("''")},
        {"no file there", QStringLiteral("'a/missing.pat'")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Call(c.arguments), "NULL");
    }
    EXPECT_TRUE(log.lines().isEmpty()) << log.lines().join(QLatin1Char('\n')).toStdString();
}

// Argument count, type and suffix are checked before location: '../../b.txt' leads outside but
// gets the suffix message. The blob is refused for its type, whatever its bytes are.
TEST_F(RemovePatFile, RefusalsFailTheStatementLogTheMessageAndKeepTheFile) {
    const QString text = project.writeFile(QStringLiteral("PhoneticData/a/b.txt"));
    const struct {
        const char* name;
        QString arguments;
        const char* message;
    } cases[] = {
        {"no argument", QString(), kWrongCount},
        {"two arguments", QStringLiteral("'a.pat', 'b.pat'"), kWrongCount},
        {"NULL", QStringLiteral("NULL"), kNotText},
        {"integer", QStringLiteral("7"), kNotText},
        {"blob", QStringLiteral("x'612E706174'"), kNotText},
        {"not a .pat file", QStringLiteral("'a/b.txt'"), kNotPat},
        {"not a .pat file, outside", QStringLiteral("'../../b.txt'"), kNotPat},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int linesBefore = log.lines().size();
        const std::string result = Call(c.arguments);
        EXPECT_TRUE(HasError(result, c.message)) << result;
        ASSERT_EQ(log.lines().size(), linesBefore + 1);
        EXPECT_TRUE(log.lines().last().contains(QLatin1String(c.message))) << log.lines().last().toStdString();
        // categoryOf looks at the first line with this message, which may stem from an earlier
        // case that expects the same text.
        EXPECT_EQ(log.categoryOf(QLatin1String(c.message)), QStringLiteral("kestrix"));
    }
    EXPECT_TRUE(QFileInfo::exists(text));
}

// An in-memory database has no folder to start from, so the file sits directly under the working
// directory, without PhoneticData in its path.
TEST(RemovePatFileInMemory, TakesARelativePathFromTheWorkingDirectory) {
    TempProject project;
    const QString file = project.writeFile(QStringLiteral("a/b.pat"));
    const QString previous = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(project.dir()));
    CKestrix db(":memory:", CKestrix::DefaultFileSystem);
    // The result is kept until the working directory is restored, because that directory belongs
    // to the whole process and later tests would inherit it.
    const std::string result = Query(db, QStringLiteral("SELECT remove_patfile('a/b.pat')"));
    QDir::setCurrent(previous);
    EXPECT_EQ(result, "NULL");
    EXPECT_FALSE(QFileInfo::exists(file));
}
