/*
 * Checks how script texts are stored, searched, replaced and removed. A script's rowid is the id
 * of its bin, so a bin has at most one script and the tests find it by that number. AddScript
 * refuses a bin that already has a text, while UpdateScript replaces a text but does not create
 * one. SetUp adds one script bin for each test, and the whole table is then compared as text.
 */
#include "catalogue/catalogue_fixture.h"

#include <gtest/gtest.h>

#include <string>

using kestrix_test::CatalogueTest;
using kestrix_test::Thrown;

namespace {

class ScriptsTest : public CatalogueTest {
protected:
    // The base SetUp has to run first, as the AddBin call needs db.
    void SetUp() override {
        CatalogueTest::SetUp();
        ASSERT_TRUE(db->AddBin("Scripts/scene.txt", CKestrix::Script, 0, bin));
    }
    std::string Scripts() { return Sql(QStringLiteral("SELECT rowid, content FROM script ORDER BY rowid")); }

    CKestrix::int64 bin = 0;
};

TEST_F(ScriptsTest, BothWritersRefuseBadArgumentsUnderAddScriptsName) {
    // The explicit length of 5 keeps the NUL and the four letters. Built from the pointer alone,
    // the string would end at the NUL and be empty, which is a different case.
    const std::string leadingNul("\0text", 5);
    const struct {
        CKestrix::int64 binid;
        std::string text;
        const char* thrown;
    } cases[] = {
        {0, "text", "out_of_range: CKestrix::AddScript: binid is invalid!"},
        {-5, "text", "out_of_range: CKestrix::AddScript: binid is invalid!"},
        {-5, "", "out_of_range: CKestrix::AddScript: binid is invalid!"},
        {1, "", "invalid_argument: CKestrix::AddScript: text was not initialized!"},
        {1, leadingNul, "invalid_argument: CKestrix::AddScript: text is empty!"},
    };
    // The id is checked before the text: -5 with an empty text reports the binid.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.binid) + " text of " + std::to_string(c.text.size()) + " bytes");
        EXPECT_EQ(Thrown([&] { db->AddScript(c.binid, c.text); }), c.thrown);
        EXPECT_EQ(Thrown([&] { db->UpdateScript(c.binid, c.text); }), c.thrown);
        EXPECT_EQ(Scripts(), "");
    }
}

TEST_F(ScriptsTest, AddScriptStoresTheTextOnce) {
    // A NUL inside would cut the text short: it is refused.
    EXPECT_THROW(db->AddScript(bin, std::string("INT. KITCHEN - NIGHT\0hidden", 27)), std::invalid_argument);
    EXPECT_EQ(Scripts(), "");
    ASSERT_TRUE(db->AddScript(bin, "INT. KITCHEN - NIGHT"));
    EXPECT_EQ(Scripts(), std::to_string(bin) + "|INT. KITCHEN - NIGHT");
    // The search word is in lower case and the text in capitals, so this also shows that the index
    // ignores case.
    EXPECT_EQ(Sql(QStringLiteral("SELECT rowid FROM script WHERE script MATCH 'kitchen'")), std::to_string(bin));

    EXPECT_FALSE(db->AddScript(bin, "another text"));
    EXPECT_NE(db->GetLastError(nullptr), 0);
    EXPECT_EQ(Scripts(), std::to_string(bin) + "|INT. KITCHEN - NIGHT");
}

TEST_F(ScriptsTest, UpdateScriptReplacesTheTextAndCreatesNothing) {
    ASSERT_TRUE(db->AddScript(bin, "first draft"));
    ASSERT_TRUE(db->UpdateScript(bin, "second draft"));
    EXPECT_EQ(Scripts(), std::to_string(bin) + "|second draft");
    // The words of the old text must leave the search index too, or searches would still find the
    // bin by them.
    EXPECT_EQ(Sql(QStringLiteral("SELECT count(*) FROM script WHERE script MATCH 'first'")), "0");

    // Updating a bin without a script returns true with error 0, so the result does not tell
    // whether a text was replaced.
    ASSERT_TRUE(db->UpdateScript(bin + 10, "orphan"));
    EXPECT_EQ(db->GetLastError(nullptr), 0);
    EXPECT_EQ(Scripts(), std::to_string(bin) + "|second draft");
}

TEST_F(ScriptsTest, DeletingTheBinRemovesItsScript) {
    CKestrix::int64 other = 0;
    ASSERT_TRUE(db->AddBin("Scripts/other.txt", CKestrix::Script, 0, other));
    ASSERT_TRUE(db->AddScript(bin, "goes"));
    ASSERT_TRUE(db->AddScript(other, "stays"));
    ASSERT_TRUE(db->DeleteBin(bin));
    // The second script guards against a delete that clears more than the one bin.
    EXPECT_EQ(Scripts(), std::to_string(other) + "|stays");
}

}  // namespace
