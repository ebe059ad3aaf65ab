/*
 * Checks how bin columns are looked up, added and updated through `db`, and reads the tables back
 * with `Sql` to confirm what was really stored. Bad arguments surface as exceptions, which
 * `Thrown` turns into text, while a missing row or a name conflict surfaces as a false return
 * together with `GetLastError`. The expected strings show the format of `Sql`: columns joined by
 * "|" and rows by ",".
 */
#include "catalogue/catalogue_fixture.h"

#include <gtest/gtest.h>

#include <string>

using kestrix_test::CatalogueTest;
using kestrix_test::Thrown;

namespace {

using BinColumnsTest = CatalogueTest;

TEST_F(BinColumnsTest, EmptyNamesAndNegativeIdsAreRefused) {
    CKestrix::int64 id = 42;
    // The calls run while this array is initialised, so the loop below only compares their
    // results. The case with both a negative id and an empty name pins the order of checks: the id
    // is tested first.
    const struct {
        const char* what;
        std::string thrown;
        const char* expected;
    } cases[] = {
        {"find", Thrown([&] { db->FindBinColumn(false, "", id); }),
         "invalid_argument: CKestrix::FindBinColumn: bincolumnname not initialized!"},
        {"add", Thrown([&] { db->AddBinColumn(true, "", id); }),
         "invalid_argument: CKestrix::AddBinColumn: bincolumnname not initialized!"},
        {"update id -1", Thrown([&] { db->UpdateBinColumn(-1, false, "Name"); }),
         "out_of_range: CKestrix::UpdateBinColumn: type is invalid!"},
        {"update id -1, no name", Thrown([&] { db->UpdateBinColumn(-1, false, ""); }),
         "out_of_range: CKestrix::UpdateBinColumn: type is invalid!"},
        {"update without name", Thrown([&] { db->UpdateBinColumn(1, false, ""); }),
         "invalid_argument: CKestrix::UpdateBinColumn: bincolumnname not initialized!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.thrown, c.expected);
    }
    // 42 is a sentinel: a refused call leaves the output id alone, whereas a search without a
    // match sets it to 0.
    EXPECT_EQ(id, 42);
    EXPECT_EQ(Sql(QStringLiteral("SELECT count(*) FROM bincolumn")), "0");
}

TEST_F(BinColumnsTest, SystemAndCustomColumnsOfOneNameAreTwoRecords) {
    CKestrix::int64 found = 42;
    EXPECT_FALSE(db->FindBinColumn(false, "Name", found));
    EXPECT_EQ(found, 0);
    EXPECT_EQ(db->GetLastError(nullptr), 0);

    CKestrix::int64 system = 0, custom = 0;
    ASSERT_TRUE(db->AddBinColumn(false, "Name", system));
    ASSERT_TRUE(db->AddBinColumn(true, "Name", custom));
    EXPECT_NE(system, custom);
    EXPECT_EQ(Sql(QStringLiteral("SELECT id, custom, name FROM bincolumn ORDER BY id")),
              std::to_string(system) + "|0|Name," + std::to_string(custom) + "|1|Name");

    ASSERT_TRUE(db->FindBinColumn(false, "Name", found));
    EXPECT_EQ(found, system);
    ASSERT_TRUE(db->FindBinColumn(true, "Name", found));
    EXPECT_EQ(found, custom);
    EXPECT_FALSE(db->FindBinColumn(true, "name", found));  // names compare exactly
    EXPECT_EQ(found, 0);

    // Uniqueness covers the flag and the name together, so only repeating the pair (true, "Name")
    // fails. Starting from 42 shows that the failed add resets the id to 0.
    CKestrix::int64 again = 42;
    EXPECT_FALSE(db->AddBinColumn(true, "Name", again));
    EXPECT_EQ(again, 0);
    EXPECT_EQ(db->GetLastError(nullptr), 19);
}

TEST_F(BinColumnsTest, UpdateBinColumnRenamesAndKeepsTheValues) {
    CKestrix::int64 column = 0, other = 0;
    ASSERT_TRUE(db->AddBinColumn(false, "Tape", column));
    ASSERT_TRUE(db->AddBinColumn(true, "Scene", other));
    // The row inserted next refers to binmobid 1, which this test never creates, so enforcement
    // has to be off.
    ASSERT_TRUE(db->EnableForeignKeys(false));
    ASSERT_EQ(
        Sql(QStringLiteral("INSERT INTO columndata(binmobid, bincolumnid, value) VALUES(1, %1, 'T01')").arg(column)),
        "");

    // A system column becomes a custom one of the same name.
    ASSERT_TRUE(db->UpdateBinColumn(column, true, "Tape"));
    CKestrix::int64 found = 0;
    ASSERT_TRUE(db->FindBinColumn(true, "Tape", found));
    EXPECT_EQ(found, column);
    EXPECT_FALSE(db->FindBinColumn(false, "Tape", found));

    // Values refer to the column by id, so they survive a new name.
    ASSERT_TRUE(db->UpdateBinColumn(column, true, "Reel"));
    EXPECT_EQ(Sql(QStringLiteral("SELECT value FROM columndata WHERE bincolumnid = %1").arg(column)), "T01");

    // Ids without row, 0 among them, change nothing.
    for (CKestrix::int64 missing : {CKestrix::int64{0}, other + 10}) {
        SCOPED_TRACE(missing);
        ASSERT_TRUE(db->UpdateBinColumn(missing, false, "Ghost"));
        EXPECT_EQ(db->GetLastError(nullptr), 0);
        EXPECT_EQ(Sql(QStringLiteral("SELECT custom, name FROM bincolumn ORDER BY id")), "1|Reel,1|Scene");
    }

    // "Scene" is already taken by the other custom column; the failed update must leave the
    // earlier name in place.
    EXPECT_FALSE(db->UpdateBinColumn(column, true, "Scene"));
    EXPECT_EQ(db->GetLastError(nullptr), 19);
    EXPECT_EQ(Sql(QStringLiteral("SELECT name FROM bincolumn WHERE id = %1").arg(column)), "Reel");
}

}  // namespace
