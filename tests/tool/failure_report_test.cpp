// The pages of failed clips, newest first, against the one ordering that
// defines them: every failed current entry of a master clip by stop time,
// then entry id, both newest first.
#include "reports/failure_report.h"
#include "tool_process.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace kestrix_tool_test;

// Twenty failed clips of two indexers, their statuses and stop times
// interleaved, with ties and clips never stopped; besides them a completed
// clip, a sub-clip whose entry failed, and an older failed entry that is no
// longer its clip's current one.
class FailurePagesTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* statement : {
                 "INSERT INTO host(name) VALUES ('svc-1'), ('svc-2')",
                 "INSERT INTO indexer(name, hostid) SELECT 'phonetic', id FROM host",
                 "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 23) INSERT INTO mob(id, "
                 "smpteid, name, type, modified) SELECT i, printf('clip-%02d', i), 'c', 7, 0 FROM n",
                 "UPDATE mob SET type = 2 WHERE id = 22",
                 "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 23) INSERT INTO "
                 "mobindexer(id, mobid, indexerid, mobmodified, starttime, stoptime, statusid) SELECT 100 + i, i, "
                 "1 + i % 2, 0, '2026-12-30 10:00:00.000', CASE WHEN i % 7 = 0 THEN NULL ELSE "
                 "printf('2026-12-30 11:%02d:00.000', (i * 5) % 9) END, CASE WHEN i = 21 THEN 4 ELSE 5 + i % 3 END "
                 "FROM n",
                 "UPDATE mob SET mobindexerid = 100 + id",
                 "INSERT INTO mobindexer(id, mobid, indexerid, mobmodified, starttime, stoptime, statusid) VALUES "
                 "(99, 23, 1, 0, '2026-12-29 10:00:00.000', '2026-12-31 23:59:00.000', 6)"})
            ASSERT_EQ(project.raw(statement), "") << statement;
        ASSERT_EQ(project.raw("SELECT count(*) FROM mobindexer WHERE statusid IN (5, 6, 7)"), "23");
        options.path = project.db();
    }

    // What the page must hold, by the plain query over every failed entry.
    std::string expected(const kestrix_cli::FailureFilter& filter) const {
        std::string where = "e.statusid IN (5, 6, 7) AND mob.type = 7";
        if (!filter.indexer.isEmpty())
            where += " AND e.indexerid = " + std::string(filter.indexer == "svc-1/phonetic" ? "1" : "2");
        if (!filter.status.isEmpty())
            where += " AND e.statusid = (SELECT id FROM status WHERE name = '" + filter.status.toStdString() + "')";
        return project.raw("SELECT coalesce(group_concat(smpteid, ','), '') FROM (SELECT mob.smpteid FROM mobindexer e JOIN mob ON "
                           "mob.mobindexerid = e.id WHERE " + where + " ORDER BY e.stoptime DESC, e.id DESC LIMIT " +
                           std::to_string(filter.limit) + " OFFSET " + std::to_string(filter.offset) + ")") +
               "|" + project.raw("SELECT count(*) FROM mobindexer e JOIN mob ON mob.mobindexerid = e.id WHERE " + where);
    }
    static std::string Ids(const kestrix_cli::FailureReport& report) {
        QStringList ids;
        for (const kestrix_cli::FailedClip& clip : report.clips) ids << clip.smpteid;
        return ids.join(',').toStdString();
    }
    static std::string Got(const kestrix_cli::FailureReport& report) {
        return Ids(report) + "|" + std::to_string(report.clipCount);
    }

    ToolProject project;
    kestrix_cli::DatabaseOptions options;
};

TEST_F(FailurePagesTest, EveryPageIsTheNextOfOneOrdering) {
    kestrix_cli::Project db(options, kestrix_cli::Project::Mode::Existing);
    const struct {
        const char* indexer;
        const char* status;
    } filters[] = {{"", ""}, {"svc-1/phonetic", ""}, {"", "offline"}, {"svc-2/phonetic", "aborted"}};
    for (const auto& f : filters) {
        for (const long long limit : {1LL, 3LL, 7LL, 50LL}) {
            for (long long offset = 0; offset <= 21; offset += limit) {
                kestrix_cli::FailureFilter filter;
                filter.indexer = QString::fromLatin1(f.indexer);
                filter.status = QString::fromLatin1(f.status);
                filter.limit = limit;
                filter.offset = offset;
                SCOPED_TRACE(std::string(f.indexer) + " " + f.status + " limit " + std::to_string(limit) +
                             " offset " + std::to_string(offset));
                EXPECT_EQ(Got(kestrix_cli::CollectFailures(db, filter)), expected(filter));
            }
        }
    }
    // Without its counts, the same page.
    kestrix_cli::FailureFilter pageOnly;
    pageOnly.limit = 4;
    pageOnly.count = false;
    const kestrix_cli::FailureReport page = kestrix_cli::CollectFailures(db, pageOnly);
    EXPECT_EQ(page.clipCount, 0);
    pageOnly.count = true;
    EXPECT_EQ(Ids(page), Ids(kestrix_cli::CollectFailures(db, pageOnly)));
    EXPECT_EQ(page.clips.size(), 4u);
}

}  // namespace
