// Shared by the catalogue tests: a database file with the current schema, and
// helpers that turn a thrown exception into a string.
#pragma once

#include "support/fixtures.h"
#include "support/statement_log.h"

#include <kestrix/kestrix.h>

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestrix_test {

class CatalogueTest : public ::testing::Test {
protected:
    void SetUp() override {
        db = std::make_unique<CKestrix>(project.path(), CKestrix::DefaultFileSystem);
        ASSERT_TRUE(db->InitializeSchema());
    }
    std::string Sql(const QString& sql) { return Query(*db, sql); }

    TempProject project;
    std::unique_ptr<CKestrix> db;
};

// "out_of_range: <what>", "invalid_argument: <what>" or "nothing thrown".
template <class F>
std::string Thrown(F&& call) {
    try {
        call();
    } catch (const std::out_of_range& e) {
        return std::string("out_of_range: ") + e.what();
    } catch (const std::invalid_argument& e) {
        return std::string("invalid_argument: ") + e.what();
    } catch (const std::exception& e) {
        return std::string("exception: ") + e.what();
    }
    return "nothing thrown";
}

}  // namespace kestrix_test
