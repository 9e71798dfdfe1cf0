// The records library against real databases: migrations, a newer schema, idempotent rows.
#include <algorithm>

#include <gtest/gtest.h>

#include "record_fixture.h"
#include "records/schema.h"
#include "records/store.h"
#include "test_database.h"

using namespace records_test;

// Drives the records store on an SQLite file and on a PostgreSQL server, with the same test bodies
// for both. SetUp starts the database first and then parses its target, since the target text
// depends on what start() sets up; make_store takes the parsed form. The tests write through
// Store, apart from rows planted by hand to stand for an old, a newer or an unusual state. Results
// are mostly read back with database->sql, which bypasses the library, so a mistake made alike in
// writing and reading still shows. The last test reads through history and stats_rows instead.
class StoreTest : public ::testing::TestWithParam<DbKind> {
protected:
    void SetUp() override {
        database = std::make_unique<TestDatabase>(GetParam());
        // start() sets the folder or the server that target() reads, so it has to come first. A
        // failed ASSERT in SetUp also keeps the test body from running.
        ASSERT_TRUE(database->start());
        std::string error;
        ASSERT_TRUE(parse_target(database->target(), &target, &error)) << error;
    }
    Dialect dialect() const { return GetParam() == DbKind::Sqlite ? Dialect::Sqlite : Dialect::Postgres; }
    // Goes through the record's dumped text, the form in which record_row takes it. A function
    // that returns a value cannot use ASSERT, so a bad record is reported here and the test goes
    // on with whatever row it got.
    RowValues row_of(const nlohmann::json& record) {
        RowValues row;
        std::string error;
        EXPECT_TRUE(record_row(record.dump(), &row, &error)) << error;
        return row;
    }
    // Each test has a database of its own. The stores are locals of the test bodies, so they are
    // gone before the fixture removes the files or stops the server.
    std::unique_ptr<TestDatabase> database;
    Target target;
};

TEST_P(StoreTest, VersionOneDatabaseIsMigratedToTwoKeepingItsRows) {
    // A database as the first release made it: the table, its indexes, version 1.
    std::string v1 = "CREATE TABLE schema_version (version integer PRIMARY KEY, applied text NOT NULL);";
    // Element 0 holds the statements that lead to version 1. They are joined with semicolons to
    // run as one script, without Store, so that open() later meets a database it did not make.
    for (const std::string& statement : migrations(dialect())[0]) {
        v1 += statement + ";";
    }
    v1 += "INSERT INTO schema_version VALUES (1, '2026-01-01');";
    nlohmann::json old = make_record({test_id(1), "2026-01-02T10:00:00.000Z", "done", "0042", "st1", "ab"});
    // These statements return no rows, so an empty answer means success; the SQLite helper would
    // return text with ERROR: in it otherwise.
    ASSERT_EQ(database->sql(v1), "");
    std::string insert = std::string("INSERT INTO updates (id, result, started, record) VALUES ('") + test_id(1) +
                         "', 'done', '2026-01-02T10:00:00.000Z', '" + old.dump() + "')";
    ASSERT_EQ(database->sql(insert), "");

    std::unique_ptr<Store> store = make_store(target);
    std::string error;
    ASSERT_TRUE(store->open(true, &error)) << error;
    // Row 1 is the one planted above and row 2 is added by open(), so a migration leaves the
    // earlier version rows in place.
    EXPECT_EQ(database->sql("SELECT version FROM schema_version ORDER BY version"), "1\n2\n");
    // Each database lists its indexes in a catalog of its own; both queries give the bare index
    // name, so one expected text serves for both.
    std::string indexes = GetParam() == DbKind::Sqlite
                              ? "SELECT name FROM sqlite_master WHERE type = 'index' AND name = 'updates_station_started'"
                              : "SELECT indexname FROM pg_indexes WHERE indexname = 'updates_station_started'";
    EXPECT_EQ(database->sql(indexes), "updates_station_started\n");
    EXPECT_EQ(database->sql("SELECT count(*) FROM updates"), "1\n");
    // Opening again changes nothing.
    std::unique_ptr<Store> again = make_store(target);
    ASSERT_TRUE(again->open(true, &error)) << error;
    // Still the rows 1 and 2: the second open, made while the first store is still open, must not
    // record version 2 again.
    EXPECT_EQ(database->sql("SELECT count(*) FROM schema_version"), "2\n");
}

TEST_P(StoreTest, NewerSchemaIsRefusedForWritingAndReading) {
    std::unique_ptr<Store> store = make_store(target);
    std::string error;
    ASSERT_TRUE(store->open(true, &error)) << error;
    // The first open has brought the schema to version 2; a row 3 on top is enough to make the
    // database look newer.
    ASSERT_EQ(database->sql("INSERT INTO schema_version (version, applied) VALUES (3, '2027-01-01')"), "");
    // Reading is refused as well as writing, with the very same message, so both modes go through
    // one check.
    for (bool writing : {true, false}) {
        std::unique_ptr<Store> later = make_store(target);
        EXPECT_FALSE(later->open(writing, &error));
        EXPECT_EQ(error, "the database " + target.shown +
                             " has schema version 3, newer than version 2 that this vxt7-flash knows: nothing written "
                             "there");
    }
    // The refused opens must not have lowered or replaced the newer version.
    EXPECT_EQ(database->sql("SELECT max(version) FROM schema_version"), "3\n");
}

TEST_P(StoreTest, RowsAreStoredOnceByIdWithTheirColumnsAndText) {
    // The .125 and the 10.25 are there to show lost milliseconds or a rounded duration.
    nlohmann::json first = make_record({test_id(1), "2026-01-02T10:00:00.125Z", "done", "0042", "st1", "ab", 10.25});
    nlohmann::json second = make_record({test_id(2), "2026-01-02T10:01:00.000Z", "no_device", "", "st1", "ab"});
    std::unique_ptr<Store> store = make_store(target);
    std::string error;
    ASSERT_TRUE(store->open(true, &error)) << error;
    ASSERT_TRUE(store->insert({row_of(first)}, &error)) << error;
    // A retry after a commit whose answer was lost delivers the same record again.
    ASSERT_TRUE(store->insert({row_of(first), row_of(second)}, &error)) << error;
    // The second record has no serial, so nothing stands between its first two bars. Its duration
    // of ten seconds prints as 10.0 from SQLite and as 10 from PostgreSQL. NULL and an empty
    // string look the same in this output.
    EXPECT_EQ(database->sql("SELECT id, usb_serial, seconds_total, result FROM updates ORDER BY id"),
              test_id(1) + "|0042|10.25|done\n" + test_id(2) + (GetParam() == DbKind::Sqlite ? "||10.0" : "||10") +
                  "|no_device\n");
    // The text is compared byte for byte, so a column type that reorders keys or changes spacing
    // would fail here.
    EXPECT_EQ(database->sql("SELECT record FROM updates ORDER BY id"), first.dump() + "\n" + second.dump() + "\n");
    // PostgreSQL formats the time in UTC with three decimals, so the session's time zone cannot
    // shift it and both databases give the same text.
    std::string started = GetParam() == DbKind::Sqlite ? "SELECT started FROM updates ORDER BY id LIMIT 1"
                                                       : "SELECT to_char(started AT TIME ZONE 'UTC', "
                                                         "'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"') FROM updates ORDER BY id LIMIT 1";
    EXPECT_EQ(database->sql(started), "2026-01-02T10:00:00.125Z\n");
}

TEST_P(StoreTest, FirmwarePrefixAndSerialNarrowHistoryAndStats) {
    // The lowest and the highest 64-digit hash that begin with abcdef01, then the first one past
    // them. A prefix search done as a range has to include both ends and stop before the third.
    const std::string low = "abcdef01" + std::string(56, '0');
    const std::string high = "abcdef01" + std::string(56, 'f');
    const std::string next = "abcdef02" + std::string(56, '0');
    std::unique_ptr<Store> store = make_store(target);
    std::string error;
    ASSERT_TRUE(store->open(true, &error)) << error;
    ASSERT_TRUE(store->insert({row_of(make_record({test_id(1), "2026-01-02T10:00:00.000Z", "done", "A", "st1", low})),
                               row_of(make_record({test_id(2), "2026-01-02T10:01:00.000Z", "done", "B", "st1", high})),
                               row_of(make_record({test_id(3), "2026-01-02T10:02:00.000Z", "crc_mismatch", "A", "st1",
                                                   next}))},
                              &error))
        << error;
    struct Case {
        std::optional<std::string> prefix;
        std::vector<std::string> ids;  // newest first
    };
    // The prefix abcdef0 matches all three rows, abcdef01 two of them, and a full hash just its
    // own row. The start times are a minute apart, so newest first means 3, 2, 1.
    for (const Case& c : std::vector<Case>{{"abcdef01", {test_id(2), test_id(1)}},
                                           {"abcdef02", {test_id(3)}},
                                           {low, {test_id(1)}},
                                           {"abcdef0", {test_id(3), test_id(2), test_id(1)}},
                                           {"abcdef03", {}},
                                           {"ABCDEF01", {}}}) {  // callers give lower case
        HistoryQuery query;
        query.firmware_prefix = c.prefix;
        std::vector<std::string> ids;
        ASSERT_TRUE(store->history(query, [&](const std::string& id, const std::string&) {
            ids.push_back(id);
            return true;
        }, &error)) << error;
        // Comparing vectors checks the order along with the members.
        EXPECT_EQ(ids, c.ids) << *c.prefix;
    }
    // Sorted before comparing, so these checks do not depend on the order in which stats_rows
    // delivers its rows.
    auto counted = [&](const StatsQuery& query) {
        std::vector<std::string> results;
        EXPECT_TRUE(store->stats_rows(query, [&](const StatsInput& row) { results.emplace_back(row.result); }, &error))
            << error;
        std::sort(results.begin(), results.end());
        return results;
    };
    // Serial A has records 1 and 3, one done and one crc_mismatch.
    StatsQuery by_serial;
    by_serial.serial = "A";
    EXPECT_EQ(counted(by_serial), (std::vector<std::string>{"crc_mismatch", "done"}));
    StatsQuery by_prefix;
    by_prefix.firmware_prefix = "abcdef01";
    EXPECT_EQ(counted(by_prefix), (std::vector<std::string>{"done", "done"}));
}

// The kind's name ends each test's name, so a failure tells which database it came from.
INSTANTIATE_TEST_SUITE_P(Records, StoreTest, ::testing::Values(DbKind::Sqlite, DbKind::Postgres),
                         [](const auto& info) { return std::string(kind_name(info.param)); });
