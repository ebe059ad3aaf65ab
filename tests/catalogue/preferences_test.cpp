/*
 * Checks that preferences are kept as exact key and value texts, that the indexing language is an
 * ordinary preference under a fixed key, and what misuse, a first call and a failing database lead
 * to. Reads return false both for a missing key and for an error, so the tests look at
 * GetLastError each time to tell them apart. Tests about the schema create their own CKestrix on a
 * new project, because they depend on a file where nothing has been set up yet.
 */
#include "catalogue/catalogue_fixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

using kestrix_test::CatalogueTest;
using kestrix_test::Query;
using kestrix_test::TempProject;
using kestrix_test::Thrown;

namespace {

using PreferencesTest = CatalogueTest;

// Must match the key that SetIndexingLanguage writes, as the test reads and changes the language
// through it.
const char* const kLanguageKey = "com.marlix.search.phonetic.language";

TEST_F(PreferencesTest, SetTwiceKeepsTheSecondValue) {
    ASSERT_TRUE(db->SetPreference("color", "red"));
    ASSERT_TRUE(db->SetPreference("color", "blue"));
    // Expecting a single row proves that the second call replaced the first value; an added row
    // would show up here as well.
    EXPECT_EQ(Sql(QStringLiteral("SELECT key, value FROM preference")), "color|blue");
    std::string value;
    ASSERT_TRUE(db->GetPreference("color", value));
    EXPECT_EQ(value, "blue");
    EXPECT_EQ(db->GetLastError(nullptr), 0);
}

// Case and surrounding spaces count, and text outside ASCII must come back byte for byte.
TEST_F(PreferencesTest, KeysAreExactTexts) {
    ASSERT_TRUE(db->SetPreference("Key", "upper"));
    // The bytes are UTF-8. A hex escape takes in every hex digit after it, so a letter from a to f
    // directly behind one would become part of it; the y and l used here end it.
    ASSERT_TRUE(db->SetPreference("k\xc3\xa9y", "v\xc3\xa4lue \xe2\x82\xac"));
    const struct {
        const char* key;
        bool found;
        const char* value;
    } cases[] = {
        {"Key", true, "upper"},
        {"key", false, "untouched"},
        {" Key", false, "untouched"},
        {"Key ", false, "untouched"},
        {"k\xc3\xa9y", true, "v\xc3\xa4lue \xe2\x82\xac"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        // A missing key must leave the caller's value as it was, which lets callers preset a
        // default.
        std::string value = "untouched";
        EXPECT_EQ(db->GetPreference(c.key, value), c.found);
        EXPECT_EQ(value, c.value);
        EXPECT_EQ(db->GetLastError(nullptr), 0);
    }
}

TEST_F(PreferencesTest, IndexingLanguage) {
    std::string language = "untouched";
    EXPECT_FALSE(db->GetIndexingLanguage(language));
    EXPECT_EQ(language, "untouched");
    EXPECT_EQ(db->GetLastError(nullptr), 0);
    std::string german = "de-DE";
    ASSERT_TRUE(db->SetIndexingLanguage(german));
    ASSERT_TRUE(db->GetIndexingLanguage(language));
    EXPECT_EQ(language, "de-DE");
    std::string value;
    ASSERT_TRUE(db->GetPreference(kLanguageKey, value));
    EXPECT_EQ(value, "de-DE");
    // Tests the other direction: a value written as a plain preference is what GetIndexingLanguage
    // returns, so there is no second copy.
    ASSERT_TRUE(db->SetPreference(kLanguageKey, "fr"));
    ASSERT_TRUE(db->GetIndexingLanguage(language));
    EXPECT_EQ(language, "fr");
}

TEST(Preferences, MisuseThrowsBeforeAnyDatabaseWork) {
    TempProject project;
    CKestrix db(project.path(), CKestrix::DefaultFileSystem);
    std::string value = "untouched";
    std::string empty;
    const struct {
        const char* what;
        std::function<void()> call;
        const char* thrown;
    } cases[] = {
        {"empty key", [&] { db.SetPreference("", "v"); }, "CKestrix::SetPreference: key not initialized!"},
        {"empty value", [&] { db.SetPreference("k", ""); }, "CKestrix::SetPreference: key not initialized!"},
        {"empty key to read", [&] { db.GetPreference("", value); }, "CKestrix::GetPreference: key not initialized!"},
        {"empty language", [&] { db.SetIndexingLanguage(empty); }, "CKestrix::SetPreference: key not initialized!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Thrown(c.call), std::string("invalid_argument: ") + c.thrown);
    }
    EXPECT_EQ(value, "untouched");
    // An empty sqlite_master shows that the arguments are checked before the schema step. A single
    // valid preference call earlier in this test would create tables and break the count.
    EXPECT_EQ(Query(db, QStringLiteral("SELECT count(*) FROM sqlite_master")), "0");
}

// Reading and writing each get a new project, since either may be the first call on a file. Even a
// read that finds nothing leaves the schema at version 3.
TEST(Preferences, FirstCallRunsTheSchemaStep) {
    TempProject project;
    CKestrix reader(project.path(), CKestrix::DefaultFileSystem);
    std::string value = "untouched";
    EXPECT_FALSE(reader.GetPreference("k", value));
    EXPECT_EQ(reader.GetLastError(nullptr), 0);
    EXPECT_EQ(Query(reader, QStringLiteral("PRAGMA user_version")), "3");

    TempProject other;
    CKestrix writer(other.path(), CKestrix::DefaultFileSystem);
    EXPECT_TRUE(writer.SetPreference("k", "v"));
    EXPECT_EQ(Query(writer, QStringLiteral("PRAGMA user_version")), "3");
}

TEST_F(PreferencesTest, FailuresReturnFalseWithTheError) {
    ASSERT_TRUE(db->SetPreference("k", "v"));
    // With the table gone, the read fails with 1 (SQLITE_ERROR) instead of reporting a missing key
    // with error 0.
    ASSERT_EQ(Sql(QStringLiteral("DROP TABLE preference")), "");
    std::string value = "untouched";
    EXPECT_FALSE(db->GetPreference("k", value));
    std::string text;
    EXPECT_EQ(db->GetLastError(&text), 1);
    EXPECT_NE(text.find("no such table: preference"), std::string::npos) << text;
    EXPECT_EQ(value, "untouched");
    EXPECT_FALSE(db->SetPreference("k", "w"));
    EXPECT_EQ(db->GetLastError(nullptr), 1);
    // The next success clears the error.
    ASSERT_EQ(Sql(QStringLiteral("CREATE TABLE preference (key TEXT UNIQUE, value TEXT NOT NULL)")), "");
    EXPECT_TRUE(db->SetPreference("k", "w"));
    EXPECT_EQ(db->GetLastError(nullptr), 0);
}

}  // namespace
