// history and stats through the real binary, on a fixture of known rows in SQLite and in
// PostgreSQL: a table of queries and their answers.
#include <gtest/gtest.h>

#include "record_fixture.h"
#include "records/schema.h"
#include "records/store.h"
#include "records_harness.h"

using namespace records_e2e;

namespace {

// Puts eight known records into a database through Store, then asks the real program about them
// and compares its output with answers worked out by hand. The fixture, the table of queries and
// the checks depend on one another: an entry's place in the fixture matches its id, and a changed
// time, serial or duration changes several answers. QueryTest loads a new database for each test.
// The later tests build their own SQLite files, to see how a damaged row, an empty file, a journal
// mode or missing rights change the answer and the exit code.
const std::string kF1 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";  // an empty file's
// One query gives this hash in capitals and still expects its rows, so the command line must
// accept either case.
const std::string kF2 = std::string(64, 'b');

// Units A..D; B's first update is on the 1st (F1, st2), D's two on the 2nd share a time.
std::vector<KnownRecord> fixture() {
    // Entry n-1 has id n, which the checks use to find a record again. Rows 4 and 5 lie one
    // millisecond apart across midnight, to test the bounds of a day. Row 4 has no serial, so it
    // counts as an update but not as a unit in the first-pass yield, and its port holds an escape
    // sequence for the table test.
    return {
        {test_id(1), "2026-03-01T08:00:00.000Z", "crc_mismatch", "A", "st1", kF1, 9.0},
        {test_id(2), "2026-03-01T08:10:00.000Z", "done", "A", "st1", kF1, 10.0},
        {test_id(3), "2026-03-01T09:00:00.000Z", "done", "B", "st2", kF1, 12.0},
        {test_id(4), "2026-03-01T23:59:59.999Z", "no_device", "", "st2", kF1, 60.0, "/dev/tty\x1b[2J"},
        {test_id(5), "2026-03-02T00:00:00.000Z", "done", "B", "st1", kF2, 30.0},
        {test_id(6), "2026-03-02T07:00:00.000Z", "up_to_date", "C", "st2", kF2, 1.0},
        {test_id(7), "2026-03-02T08:00:00.000Z", "line_lost", "D", "st1", kF2, 5.0},
        {test_id(8), "2026-03-02T08:00:00.000Z", "done", "D", "st1", kF2, 11.0},
    };
}

// The fixture's records as rows of the target, its schema made first.
void insert_fixture(const std::string& target_text) {
    // ASSERT leaves only this function, so callers wrap the call in ASSERT_NO_FATAL_FAILURE to
    // stop as well.
    Target target;
    std::string error;
    ASSERT_TRUE(parse_target(target_text, &target, &error));
    std::unique_ptr<Store> store = make_store(target);
    ASSERT_TRUE(store->open(true, &error)) << error;
    std::vector<RowValues> rows;
    for (const KnownRecord& known : fixture()) {
        RowValues row;
        ASSERT_TRUE(record_row(make_record(known).dump(), &row, &error)) << error;
        rows.push_back(row);
    }
    ASSERT_TRUE(store->insert(rows, &error)) << error;
}

}  // namespace

// The first argument is the command, and it also decides how the output is compared.
struct QueryCase {
    std::vector<std::string> args;  // after --db; EMPTY: the empty file
    // Durations count done updates only. Station st1 has 10, 30 and 11 seconds, so its median is
    // 11 and its p95 is 30; two values, as 10 and 12 for F1, give the lower as median. A unit
    // counts for the yield only in the group of its first selected update: B began at st2, so st1
    // has A and D, both failed at first, and yields 0.0. For D's two updates at one time, the
    // lower id is the first.
    std::vector<std::string> answer;  // history: the ids' last digits in order; stats: the JSON lines
};

// --since includes its moment and --until excludes it: 10:00+01:00 is 09:00 UTC and keeps row 3,
// while until the 2nd drops row 5 at midnight. A bare date means the start of that day, so until
// the 1st finds nothing. Limit 0 means no limit. Rows 7 and 8 share a time, and the higher id
// comes first. With --since the yield looks at the selected rows alone, so B's update on the 2nd
// becomes its first and passes.
const QueryCase kQueries[] = {
    {{"history", "--json", "-"}, {"8", "7", "6", "5", "4", "3", "2", "1"}},
    {{"history", "--json", "-", "--serial", "A"}, {"2", "1"}},
    {{"history", "--json", "-", "--serial", "D"}, {"8", "7"}},
    {{"history", "--json", "-", "--station", "st2"}, {"6", "4", "3"}},
    {{"history", "--json", "-", "--firmware", std::string(64, 'B')}, {"8", "7", "6", "5"}},
    {{"history", "--json", "-", "--firmware", "EMPTY"}, {"4", "3", "2", "1"}},
    {{"history", "--json", "-", "--result", "done,up_to_date"}, {"8", "6", "5", "3", "2"}},
    {{"history", "--json", "-", "--since", "2026-03-02"}, {"8", "7", "6", "5"}},
    {{"history", "--json", "-", "--until", "2026-03-02"}, {"4", "3", "2", "1"}},
    {{"history", "--json", "-", "--since", "2026-03-01T10:00:00+01:00", "--until", "2026-03-02T00:00"}, {"4", "3"}},
    {{"history", "--json", "-", "--limit", "2"}, {"8", "7"}},
    {{"history", "--json", "-", "--limit", "0", "--port", "/dev/ttyACM0"}, {"8", "7", "6", "5", "3", "2", "1"}},
    {{"history", "--json", "-", "--serial", "Z"}, {}},
    {{"stats", "--json", "-"},
     {R"({"done":2,"failed":{"line_lost":1},"first_pass_yield":0.5,"group":")" + kF2 +
          R"(","median_s":11.0,"p95_s":30.0,"updates":4})",
      R"({"done":2,"failed":{"crc_mismatch":1,"no_device":1},"first_pass_yield":0.5,"group":")" + kF1 +
          R"(","median_s":10.0,"p95_s":12.0,"updates":4})"}},
    {{"stats", "--json", "-", "--by", "station"},
     {R"({"done":3,"failed":{"crc_mismatch":1,"line_lost":1},"first_pass_yield":0.0,"group":"st1","median_s":11.0,"p95_s":30.0,"updates":5})",
      R"({"done":1,"failed":{"no_device":1},"first_pass_yield":1.0,"group":"st2","median_s":12.0,"p95_s":12.0,"updates":3})"}},
    {{"stats", "--json", "-", "--by", "day"},
     {R"({"done":2,"failed":{"crc_mismatch":1,"no_device":1},"first_pass_yield":0.5,"group":"2026-03-01","median_s":10.0,"p95_s":12.0,"updates":4})",
      R"({"done":2,"failed":{"line_lost":1},"first_pass_yield":0.5,"group":"2026-03-02","median_s":11.0,"p95_s":30.0,"updates":4})"}},
    {{"stats", "--json", "-", "--by", "result", "--since", "2026-03-02"},
     {R"({"done":2,"failed":{},"first_pass_yield":1.0,"group":"done","median_s":11.0,"p95_s":30.0,"updates":2})",
      R"({"done":0,"failed":{"line_lost":1},"first_pass_yield":0.0,"group":"line_lost","median_s":null,"p95_s":null,"updates":1})",
      R"({"done":0,"failed":{},"first_pass_yield":1.0,"group":"up_to_date","median_s":null,"p95_s":null,"updates":1})"}},
    {{"stats", "--json", "-", "--until", "2026-03-01"}, {}},
};

class QueryTest : public ::testing::TestWithParam<DbKind> {
protected:
    void SetUp() override {
        database = std::make_unique<TestDatabase>(GetParam());
        ASSERT_TRUE(database->start());
        ASSERT_NO_FATAL_FAILURE(insert_fixture(database->target()));
    }
    std::unique_ptr<TestDatabase> database;
    Station station;
};

TEST_P(QueryTest, AnswersTheTableOfQueries) {
    std::string empty = station.dir.file("empty.bin");
    // The file has no bytes, so its hash is F1 and --firmware with its path must find rows 1 to 4.
    write_bytes(empty, {});
    for (const QueryCase& c : kQueries) {
        std::vector<std::string> args = {c.args[0], "--db", database->target()};
        std::string shown;
        // Starts at 1 because the command is already in place, ahead of --db.
        for (std::size_t i = 1; i < c.args.size(); ++i) {
            args.push_back(c.args[i] == "EMPTY" ? empty : c.args[i]);
        }
        for (const std::string& arg : c.args) {
            shown += arg + " ";
        }
        FlashRun run = run_flash(args);
        EXPECT_EQ(run.exit_code, 0) << shown << run.err;
        // This note goes to standard error, so standard output holds the answer's lines and
        // nothing else.
        EXPECT_NE(run.err.find("0 records of "), std::string::npos) << run.err;
        std::vector<std::string> got;
        for (const std::string& line : lines_of(run.out)) {
            if (c.args[0] == "history") {
                Json record = Json::parse(line, nullptr, false);
                std::string id = record.value("id", std::string("?"));
                // What follows the first 24 characters of the id is read as a number, which drops
                // the leading zeros: an ending of 000000000008 becomes "8".
                got.push_back(std::to_string(std::atoi(id.substr(24).c_str())));
                // The whole record is compared with the one the fixture would make for that id,
                // not the id alone.
                EXPECT_EQ(record, make_record(fixture()[std::atoi(id.substr(24).c_str()) - 1])) << line;
            } else {
                got.push_back(line);
            }
        }
        EXPECT_EQ(got, c.answer) << shown;
    }
}

TEST_P(QueryTest, TablesForPeopleShowNoControlCharacters) {
    FlashRun history = run_flash({"history", "--db", database->target(), "--serial", "A"});
    EXPECT_EQ(history.exit_code, 0) << history.err;
    std::vector<std::string> lines = lines_of(history.out);
    // A heading and unit A's two rows, the newer one first.
    ASSERT_EQ(lines.size(), 3u) << history.out;
    EXPECT_EQ(lines[0].substr(0, 7), "started");
    // The run of spaces is part of the check, so a change to the column widths has to be made here
    // too.
    EXPECT_NE(lines[1].find("2026-03-01T08:10:00.000Z  st1               A  "), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find("done"), std::string::npos);
    EXPECT_NE(lines[2].find("crc_mismatch"), std::string::npos);

    FlashRun all = run_flash({"history", "--db", database->target()});
    EXPECT_EQ(all.out.find('\x1b'), std::string::npos);
    // The escape byte becomes a question mark and the rest of the sequence stays as plain text, so
    // a port's name cannot clear the reader's screen.
    EXPECT_NE(all.out.find("/dev/tty?[2J"), std::string::npos) << all.out;

    FlashRun stats = run_flash({"stats", "--db", database->target(), "--by", "station"});
    EXPECT_EQ(stats.exit_code, 0) << stats.err;
    ASSERT_EQ(lines_of(stats.out).size(), 3u) << stats.out;
    EXPECT_NE(lines_of(stats.out)[2].find("1.000"), std::string::npos) << stats.out;
    EXPECT_NE(lines_of(stats.out)[1].find("crc_mismatch 1, line_lost 1"), std::string::npos) << stats.out;
}

INSTANTIATE_TEST_SUITE_P(Records, QueryTest, ::testing::Values(DbKind::Sqlite, DbKind::Postgres),
                         [](const auto& info) { return std::string(kind_name(info.param)); });

// A row whose record is not JSON: named, left out, exit 1; the others still answer.
TEST(Query, DamagedRowIsNamedAndLeftOut) {
    Station station;
    TestDatabase db(DbKind::Sqlite);
    ASSERT_TRUE(db.start());
    SilentPorts silent(1);
    // An update on a port that never answers ends with exit code 4 but still leaves a record,
    // which gives the database its schema and one good row.
    ASSERT_EQ(run_flash({"--port", silent.paths[0], "--wait", "1", "--db", db.target(), station.firmware}).exit_code, 4);
    // The text lacks its closing brace. It is inserted by hand, past the library, which takes its
    // rows from records.
    ASSERT_EQ(db.sql("INSERT INTO updates (id, result, started, record) VALUES ('" + test_id(9) +
                     "', 'done', '2030-01-01T00:00:00.000Z', '{\"id\": \"x\"\n')"),
              "");
    FlashRun run = run_flash({"history", "--db", db.target(), "--json", "-"});
    // The exit code tells a script that the answer is incomplete, although the good row is still
    // printed.
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_NE(run.err.find("the row " + test_id(9) + " holds no JSON record; left out"), std::string::npos) << run.err;
    EXPECT_EQ(parse_records(run.out).size(), 1u) << run.out;
}

// history and stats only read an SQLite target: it is opened read-only, never switched to WAL,
// never created; a user who may read the file but not write it gets answers, and where SQLite
// cannot read a WAL file without writing beside it, the message says so and what to do.
struct ReadOnlyCase {
    const char* name;
    const char* journal;  // "none": a zero-byte file; else the file's journal mode
    // Decides whether another user may create files beside the database, which SQLite needs for a
    // WAL file's index.
    mode_t dir_mode;
    bool as_nobody;
    int exit_code;
    const char* message;  // in stderr
};

// The two WAL cases differ only in the directory's mode: with 01777 the other user gets answers,
// with 0755 exit code 2 and the reason.
const ReadOnlyCase kReadOnlyCases[] = {
    {"zero_byte_file", "none", 0755, false, 2, "no records schema in the database"},
    // The station's spool is root's: said, and the query goes on.
    {"rollback_journal_read_by_another_user", "delete", 0755, true, 0, "cannot look for the spool"},
    {"wal_in_a_directory_the_user_may_write", "wal", 01777, true, 0, "cannot look for the spool"},
    {"wal_in_a_directory_the_user_may_not_write", "wal", 0755, true, 2,
     "it is in WAL mode, and SQLite reads such a file only where it may create or write its index"},
};

class ReadOnlyTest : public ::testing::TestWithParam<ReadOnlyCase> {};

TEST_P(ReadOnlyTest, QueriesNeitherWriteNorCreate) {
    const ReadOnlyCase& c = GetParam();
    // Only root can switch to another user, so without root just the zero-byte case runs.
    if (c.as_nobody && geteuid() != 0) {
        GTEST_SKIP() << "needs root to run the queries as another user";
    }
    Station station;
    TempDir dir;
    std::string file = dir.file("records.sqlite");
    // SQLite takes a file of no bytes for an empty database, so opening it works and the missing
    // schema is what gets reported.
    if (std::string(c.journal) == "none") {
        write_bytes(file, {});
    } else {
        ASSERT_NO_FATAL_FAILURE(insert_fixture(file));
        if (std::string(c.journal) == "delete") {
            ASSERT_EQ(sqlite_sql(file, "PRAGMA journal_mode=DELETE"), "delete\n");
        }
    }
    // SQLite folds the WAL into the file and removes it when the last connection closes. With none
    // left here, the file holds all the rows, and one found later was made by a query.
    ASSERT_FALSE(exists(file + "-wal"));
    ASSERT_EQ(chmod(file.c_str(), 0644), 0);
    // Set after the file is prepared, and by chmod, which the umask does not affect.
    ASSERT_EQ(chmod(dir.path.c_str(), c.dir_mode), 0);
    Bytes before = read_bytes(file);
    for (const char* query : {"history", "stats"}) {
        SCOPED_TRACE(query);
        std::vector<std::string> args = {query, "--db", file, "--json", "-"};
        FlashRun run = c.as_nobody ? run_flash_as_nobody(args) : run_flash(args);
        EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
        // Checked for successful runs too, where the message is the remark about the spool.
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        if (c.exit_code == 0) {
            // History gives all eight records; stats gives two lines, one for each firmware hash.
            EXPECT_EQ(lines_of(run.out).size(), std::string(query) == "history" ? 8u : 2u) << run.out;
        }
        // The journal mode is kept in the file's header, so a switch to WAL would show here even
        // with no row changed.
        EXPECT_EQ(read_bytes(file), before);
    }
    // In the 01777 directory SQLite may create these files in order to read, so their absence is
    // checked only for the other mode.
    if (c.dir_mode == 0755) {
        EXPECT_FALSE(exists(file + "-wal"));
        EXPECT_FALSE(exists(file + "-shm"));
    }
    // The empty file never had a journal mode set, so there is none to compare.
    if (std::string(c.journal) != "none") {
        EXPECT_EQ(sqlite_sql(file, "PRAGMA journal_mode"), std::string(c.journal) + "\n");
    }
    chmod(dir.path.c_str(), 0700);
}

INSTANTIATE_TEST_SUITE_P(Records, ReadOnlyTest, ::testing::ValuesIn(kReadOnlyCases),
                         [](const auto& info) { return std::string(info.param.name); });
