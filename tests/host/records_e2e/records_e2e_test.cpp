// Every ended update recorded once: the station run's rows against the JSON records, kill -9
// on a record's way, targets that fail in each way and then work, a held write lock, a newer
// schema, and the command lines that are bad usage.
#include <gtest/gtest.h>

#include "records_harness.h"

using namespace records_e2e;

namespace {

// The one row's record text and columns, as "record|result|station|port|usb_serial".
std::string rows_of(const TestDatabase& db) {
    return db.sql("SELECT record, result, station, port, usb_serial FROM updates ORDER BY id");
}

std::string first_line(const std::string& text) {
    return text.substr(0, text.find('\n'));
}

}  // namespace

struct ResultCase {
    const char* name;
    std::vector<std::string> sim;  // empty with `silent`
    bool silent;
    bool interrupt;
    int exit_code;
    const char* result;
};

const ResultCase kResultCases[] = {
    {"done", {"--no-pacing"}, false, false, 0, "done"},
    {"crc_mismatch", {"--no-pacing", "--wrong-crc"}, false, false, 6, "crc_mismatch"},
    {"no_device", {}, true, false, 4, "no_device"},
    {"line_lost", {"--no-pacing", "--hangup-after", "2"}, false, false, 5, "line_lost"},
    {"interrupted", {"--power-on-delay", "60000"}, false, true, 130, "interrupted"},
};

class ResultRowTest : public ::testing::TestWithParam<std::tuple<DbKind, ResultCase>> {};

TEST_P(ResultRowTest, TheRowHoldsTheRecordAsWrittenAndItsColumns) {
    auto [kind, c] = GetParam();
    Station station;
    TestDatabase db(kind);
    ASSERT_TRUE(db.start());
    SilentPorts silent(1);
    Device device;
    std::string port = silent.paths.front();
    if (!c.silent) {
        ASSERT_TRUE(device.start(station.dir, "dev", c.sim));
        port = device.link;
    }
    Child tool;
    ASSERT_TRUE(tool.start(VXT7_FLASH_PATH, {"--port", port, "--wait", "1", "--db", db.target(), "--station", "line-3",
                                             "--json", "-", station.firmware}));
    if (c.interrupt) {
        tool.pump(kRunLimitMs, [&] { return tool.err.find("waiting for the boot loader") != std::string::npos; });
        tool.signal(SIGINT);
    }
    EXPECT_EQ(tool.wait_exit(), c.exit_code) << tool.err;
    std::vector<Json> records = parse_records(tool.out);
    ASSERT_EQ(records.size(), 1u) << tool.out;
    const Json& record = records[0];
    EXPECT_EQ(record["result"], c.result);
    EXPECT_TRUE(is_uuid_text(record["id"].get<std::string>()) && record["id"].get<std::string>()[14] == '7')
        << record["id"];
    EXPECT_EQ(record["station"], "line-3");
    EXPECT_FALSE(record["host"].get<std::string>().empty());
    EXPECT_TRUE(record.contains("before_crc"));
    EXPECT_EQ(rows_of(db), first_line(tool.out) + "|" + c.result + "|line-3|" + port + "|\n");
    EXPECT_EQ(station.spool_count(), 0) << tool.err;
    EXPECT_EQ(tool.err.find("records:"), std::string::npos) << tool.err;
}

INSTANTIATE_TEST_SUITE_P(Records, ResultRowTest,
                         ::testing::Combine(::testing::Values(DbKind::Sqlite, DbKind::Postgres),
                                            ::testing::ValuesIn(kResultCases)),
                         [](const auto& info) {
                             return std::string(kind_name(std::get<0>(info.param))) + "_" +
                                    std::get<1>(info.param).name;
                         });

// kill -9 at each point of a record's way; a later run delivers what is left, each record once.
struct KillCase {
    const char* point;        // VXT7_TEST_KILL_AT, or "" to be killed after the record line
    bool line_written;        // the record line is out before the kill
    int rows_after_kill;      // -1: either, depending on how far delivery got
    int spooled_after_kill;
};

const KillCase kKillCases[] = {
    {"spool-commit", false, 0, 0},
    {"", true, -1, -1},
    {"db-commit", false, 1, 1},
    {"spool-delete", false, 1, 1},
};

class KillTest : public ::testing::TestWithParam<std::tuple<DbKind, KillCase>> {};

TEST_P(KillTest, NoEndedUpdateIsLost) {
    auto [kind, c] = GetParam();
    Station station;
    TestDatabase db(kind);
    ASSERT_TRUE(db.start());
    SilentPorts silent(2);
    if (c.point[0] != '\0') {
        setenv("VXT7_TEST_KILL_AT", c.point, 1);
    }
    Child killed;
    ASSERT_TRUE(killed.start(VXT7_FLASH_PATH, {"--port", silent.paths[0], "--wait", "1", "--db", db.target(), "--json",
                                               "-", station.firmware}));
    if (c.point[0] == '\0') {
        killed.pump(kRunLimitMs, [&] { return killed.out.find('\n') != std::string::npos; });
        killed.signal(SIGKILL);
    }
    EXPECT_EQ(killed.wait_exit(), 128 + SIGKILL) << killed.err;
    unsetenv("VXT7_TEST_KILL_AT");
    std::vector<Json> lines = parse_records(killed.out);
    if (c.line_written) {
        ASSERT_EQ(lines.size(), 1u);
    }
    int rows = std::atoi(db.sql("SELECT count(*) FROM updates").c_str());
    int spooled = station.spool_count();
    if (c.rows_after_kill >= 0) {
        EXPECT_EQ(rows, c.rows_after_kill);
        EXPECT_EQ(spooled, c.spooled_after_kill);
    } else {
        EXPECT_GE(rows + spooled, 1);
    }

    FlashRun later = run_flash({"--port", silent.paths[1], "--wait", "1", "--db", db.target(), "--json", "-",
                                station.firmware});
    EXPECT_EQ(later.exit_code, 4) << later.err;
    std::set<std::string> ended;
    for (const Json& record : lines) {
        ended.insert(record["id"]);
    }
    ended.insert(parse_records(later.out).at(0)["id"].get<std::string>());
    int expected = c.point == std::string("spool-commit") ? 1 : 2;
    EXPECT_EQ(db.sql("SELECT count(*), count(DISTINCT id) FROM updates"),
              std::to_string(expected) + "|" + std::to_string(expected) + "\n");
    for (const std::string& id : ended) {
        EXPECT_EQ(db.sql("SELECT count(*) FROM updates WHERE id = '" + id + "'"), "1\n") << id;
    }
    EXPECT_EQ(station.spool_count(), 0);
}

INSTANTIATE_TEST_SUITE_P(Records, KillTest,
                         ::testing::Combine(::testing::Values(DbKind::Sqlite, DbKind::Postgres),
                                            ::testing::ValuesIn(kKillCases)),
                         [](const auto& info) {
                             std::string point = std::get<1>(info.param).point;
                             std::replace(point.begin(), point.end(), '-', '_');
                             return std::string(kind_name(std::get<0>(info.param))) + "_" +
                                    (point.empty() ? "after_record_line" : point);
                         });

// A target that fails: one clear line without the password, the record kept in the spool,
// and the same target, once it works, delivers it with the next run's.
struct BadTargetCase {
    const char* name;
    DbKind kind;
    const char* cause;  // in the line
};

const BadTargetCase kBadTargets[] = {
    {"wrong_password", DbKind::Postgres, "password authentication failed"},
    {"no_server", DbKind::Postgres, "Connection refused"},
    {"server_never_answers", DbKind::Postgres, "within 5 s"},
    {"path_under_a_file", DbKind::Sqlite, "unable to open database file"},
};

class BadTargetTest : public ::testing::TestWithParam<BadTargetCase> {};

TEST_P(BadTargetTest, OneLineNoPasswordRecordKeptThenDelivered) {
    const BadTargetCase& c = GetParam();
    Station station;
    TestDatabase db(c.kind);
    ASSERT_TRUE(db.start());
    SilentPorts silent(2);
    std::string target = db.target();
    std::string bad = target;
    std::string name = c.name;
    if (name == "wrong_password") {
        bad = db.server->url("nope-Wr0ng");
    } else if (name == "no_server") {
        ASSERT_TRUE(db.server->stop());
    } else if (name == "server_never_answers") {
        db.server->freeze();
    } else {
        write_bytes(db.dir + "/blocker", {1});
        bad = target = db.dir + "/blocker/records.sqlite";
    }
    FlashRun failing = run_flash({"--port", silent.paths[0], "--wait", "1", "--db", bad, "--json", "-",
                                  station.firmware});
    EXPECT_EQ(failing.exit_code, 4) << failing.err;
    Target shown;
    std::string error;
    ASSERT_TRUE(parse_target(target, &shown, &error));
    EXPECT_EQ(count_of(failing.err, "records: cannot deliver to " + shown.shown + ": "), 1) << failing.err;
    EXPECT_NE(failing.err.find(c.cause), std::string::npos) << failing.err;
    EXPECT_NE(failing.err.find("records: 1 for " + shown.shown + " wait in the spool " + station.spool),
              std::string::npos)
        << failing.err;
    EXPECT_EQ(station.spooled(), shown.shown + "\n");
    std::string everything = failing.out + failing.err + read_text(station.spool) + read_text(station.spool + "-wal");
    for (const char* password : {kPgPassword, "nope-Wr0ng"}) {
        EXPECT_EQ(everything.find(password), std::string::npos) << password;
    }

    if (name == "no_server") {
        ASSERT_TRUE(db.server->resume_start());
    } else if (name == "server_never_answers") {
        db.server->thaw();
    } else if (name == "path_under_a_file") {
        std::remove((db.dir + "/blocker").c_str());
        mkdir((db.dir + "/blocker").c_str(), 0700);
    }
    FlashRun working = run_flash({"--port", silent.paths[1], "--wait", "1", "--db", target, "--json", "-",
                                  station.firmware});
    EXPECT_EQ(working.exit_code, 4) << working.err;
    std::string rows = name == "path_under_a_file" ? sqlite_sql(target, "SELECT count(DISTINCT id) FROM updates")
                                                   : db.sql("SELECT count(DISTINCT id) FROM updates");
    EXPECT_EQ(rows, "2\n") << working.err;
    EXPECT_EQ(station.spool_count(), 0);
    EXPECT_EQ(working.err.find("records:"), std::string::npos) << working.err;
}

INSTANTIATE_TEST_SUITE_P(Records, BadTargetTest, ::testing::ValuesIn(kBadTargets),
                         [](const auto& info) { return std::string(info.param.name); });

// A write lock held past the busy time-out: a watch run goes on, says so once, keeps the record.
TEST(Records, SqliteWriteLockHeldPastTheBusyTimeout) {
    Station station;
    TestDatabase db(DbKind::Sqlite);
    ASSERT_TRUE(db.start());
    SilentPorts silent(2);
    FlashRun first = run_flash({"--port", silent.paths[0], "--wait", "1", "--db", db.target(), station.firmware});
    ASSERT_EQ(first.exit_code, 4) << first.err;

    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open(db.target().c_str(), &holder), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    std::string link = station.dir.file("dev1");
    ASSERT_EQ(symlink(silent.paths[1].c_str(), link.c_str()), 0);
    Child watch;
    ASSERT_TRUE(watch.start(VXT7_FLASH_PATH, {"--watch", "--port", station.dir.file("dev*"), "--wait", "1", "--db",
                                              db.target(), "--json", "-", station.firmware}));
    watch.pump(kRunLimitMs, [&] { return watch.err.find("records: cannot deliver") != std::string::npos; });
    EXPECT_NE(watch.err.find("database is locked"), std::string::npos) << watch.err;
    EXPECT_EQ(parse_records(watch.out).size(), 1u) << watch.out;
    EXPECT_EQ(station.spool_count(), 1);
    watch.signal(SIGINT);
    watch.wait_exit();
    EXPECT_EQ(count_of(watch.err, "records: cannot deliver"), 1) << watch.err;
    sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(holder);

    FlashRun later = run_flash({"--port", silent.paths[0], "--wait", "1", "--db", db.target(), station.firmware});
    EXPECT_EQ(later.exit_code, 4) << later.err;
    EXPECT_EQ(db.sql("SELECT count(DISTINCT id) FROM updates"), "3\n");
    EXPECT_EQ(station.spool_count(), 0);
}

// libpq and the two dozen libraries it brings are not linked in, and a run maps them only
// when its target is PostgreSQL: watched while it waits for the next device, after it has
// delivered a record.
TEST(Records, TheProgramDoesNotLinkLibpq) {
    int status = -1;
    std::string needed = capture("ldd " + shell_quote(VXT7_FLASH_PATH), &status);
    ASSERT_EQ(status, 0) << needed;
    EXPECT_NE(needed.find("libsqlite3.so"), std::string::npos) << needed;
    EXPECT_EQ(needed.find("libpq.so"), std::string::npos) << needed;
}

class LibpqMappedTest : public ::testing::TestWithParam<DbKind> {};

TEST_P(LibpqMappedTest, OnlyByARunWithAPostgresTarget) {
    Station station;
    TestDatabase db(GetParam());
    ASSERT_TRUE(db.start());
    SilentPorts silent(1);
    ASSERT_EQ(symlink(silent.paths[0].c_str(), station.dir.file("dev1").c_str()), 0);
    Child watch;
    ASSERT_TRUE(watch.start(VXT7_FLASH_PATH, {"--watch", "--port", station.dir.file("dev*"), "--wait", "1", "--db",
                                              db.target(), "--json", "-", station.firmware}));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRunLimitMs);
    while (db.sql("SELECT count(*) FROM updates") != "1\n" && std::chrono::steady_clock::now() < deadline) {
        watch.pump(100, [] { return false; });
    }
    ASSERT_FALSE(watch.exited_now()) << watch.err;
    std::string maps = read_text("/proc/" + std::to_string(watch.pid) + "/maps");
    watch.signal(SIGINT);
    EXPECT_NE(watch.wait_exit(), -1) << watch.err;
    EXPECT_EQ(db.sql("SELECT count(*) FROM updates"), "1\n") << watch.err;
    EXPECT_NE(maps.find("/libsqlite3.so"), std::string::npos) << maps;  // the spool
    EXPECT_EQ(maps.find("/libpq.so") != std::string::npos, GetParam() == DbKind::Postgres) << maps;
}

INSTANTIATE_TEST_SUITE_P(Records, LibpqMappedTest, ::testing::Values(DbKind::Sqlite, DbKind::Postgres),
                         [](const auto& info) { return std::string(kind_name(info.param)); });

// A password given in --db is not left in the process's arguments, which every local user can
// read (/proc/PID/cmdline, ps) for as long as a watch runs; and libpq's notices (a second run
// meets a schema that is there: "relation ... already exists, skipping") stay off stderr.
TEST(Records, APasswordLeavesTheArgumentsOfARunningWatch) {
    Station station;
    TestDatabase db(DbKind::Postgres);
    ASSERT_TRUE(db.start());
    SilentPorts silent(3);
    FlashRun first = run_flash({"--port", silent.paths[0], "--wait", "1", "--db", db.target(), station.firmware});
    ASSERT_EQ(first.exit_code, 4) << first.err;
    Target target;
    std::string error;
    ASSERT_TRUE(parse_target(db.target(), &target, &error)) << error;
    for (const std::vector<std::string>& db_option :
         {std::vector<std::string>{"--db", db.target()}, std::vector<std::string>{"--db=" + db.target()}}) {
        SCOPED_TRACE(db_option[0]);
        std::string link = station.dir.file("dev" + std::to_string(db_option.size()));
        ASSERT_EQ(symlink(silent.paths[db_option.size()].c_str(), link.c_str()), 0);
        std::vector<std::string> args = {"--watch", "--port", link, "--wait", "1"};
        args.insert(args.end(), db_option.begin(), db_option.end());
        args.push_back(station.firmware);
        std::string before = db.sql("SELECT count(*) FROM updates");
        Child watch;
        ASSERT_TRUE(watch.start(VXT7_FLASH_PATH, args));
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRunLimitMs);
        while (db.sql("SELECT count(*) FROM updates") == before && std::chrono::steady_clock::now() < deadline) {
            watch.pump(100, [] { return false; });
        }
        ASSERT_FALSE(watch.exited_now()) << watch.err;
        std::string cmdline = read_text("/proc/" + std::to_string(watch.pid) + "/cmdline");
        watch.signal(SIGINT);
        watch.wait_exit();
        EXPECT_EQ(cmdline.find(kPgPassword), std::string::npos) << cmdline;
        EXPECT_NE(cmdline.find(target.shown), std::string::npos) << cmdline;
        EXPECT_NE(cmdline.find(station.firmware), std::string::npos) << cmdline;
        EXPECT_EQ(watch.err.find("NOTICE"), std::string::npos) << watch.err;
        EXPECT_EQ(watch.err.find("records:"), std::string::npos) << watch.err;
    }
    EXPECT_EQ(first.err.find("NOTICE"), std::string::npos) << first.err;
}

class NewerSchemaTest : public ::testing::TestWithParam<DbKind> {};

TEST_P(NewerSchemaTest, RefusedLikeAnUnreachableTarget) {
    Station station;
    TestDatabase db(GetParam());
    ASSERT_TRUE(db.start());
    SilentPorts silent(1);
    ASSERT_EQ(run_flash({"--port", silent.paths[0], "--wait", "1", "--db", db.target(), station.firmware}).exit_code, 4);
    ASSERT_EQ(db.sql("INSERT INTO schema_version (version, applied) VALUES (3, '2030-01-01')"), "");

    FlashRun run = run_flash({"--port", silent.paths[0], "--wait", "1", "--db", db.target(), station.firmware});
    EXPECT_EQ(run.exit_code, 4) << run.err;
    EXPECT_EQ(count_of(run.err, "has schema version 3, newer than version 2 that this vxt7-flash knows"), 1)
        << run.err;
    EXPECT_EQ(db.sql("SELECT count(*) FROM updates"), "1\n");
    EXPECT_EQ(station.spool_count(), 1);
    for (const char* query : {"history", "stats"}) {
        FlashRun refused = run_flash({query, "--db", db.target()});
        EXPECT_EQ(refused.exit_code, 2) << query;
        EXPECT_NE(refused.err.find("has schema version 3"), std::string::npos) << refused.err;
        EXPECT_NE(refused.err.find("1 records of"), std::string::npos) << refused.err;
    }
}

INSTANTIATE_TEST_SUITE_P(Records, NewerSchemaTest, ::testing::Values(DbKind::Sqlite, DbKind::Postgres),
                         [](const auto& info) { return std::string(kind_name(info.param)); });

// Bad usage: exit 2, one message, and neither a port nor a database touched.
struct UsageCase {
    std::vector<std::string> args;  // FW: the firmware, PORT: a silent port, DB: an SQLite file
    const char* message;
};

const UsageCase kUsageCases[] = {
    {{"FW", "history"}, "history"},
    {{"--port", "PORT", "history"}, "'history' is a subcommand only as the first argument; a firmware file of "
                                    "that name is written ./history"},
    {{"--port", "PORT", "stats"}, "written ./stats"},
    {{"history", "--wait", "1"}, "--wait"},
    {{"stats", "--port", "PORT"}, "--port"},
    {{"history", "--db", "DB", "FW"}, "The following argument was not expected"},
    {{"--db", "postgresql://line:pw0rd@[::1/records", "--port", "PORT", "FW"}, "is not a URL libpq can read"},
    // Targets libpq parses but no connection could ever be made with.
    {{"--db", "postgresql://line:pw0rd@127.0.0.1:notaport/records", "--port", "PORT", "FW"},
     "the PostgreSQL target postgresql://line@127.0.0.1:notaport/records cannot be used: port 'notaport' is not a "
     "port number (1-65535)"},
    {{"--db", "postgresql://line:pw0rd@127.0.0.1:99999/records", "--port", "PORT", "FW"}, "port '99999'"},
    {{"--db", "postgresql://line:pw0rd@127.0.0.1/records?sslmode=bogus", "--port", "PORT", "FW"},
     "sslmode 'bogus' is none of disable, allow, prefer, require, verify-ca, verify-full"},
    {{"history", "--db", "postgresql://line:pw0rd@127.0.0.1:0/records"}, "port '0'"},
    {{"history", "--db", "DB", "--limit", "18446744073709551616"},
     "--limit: 18446744073709551616 is out of range: give 0 to 1000000000 records"},
    {{"history", "--db", "DB", "--limit", "9223372036854775808"}, "--limit: 9223372036854775808 is out of range"},
    {{"--db", "", "--port", "PORT", "FW"}, "--db needs a target"},
    {{"--expect-sha256", "abc", "--port", "PORT", "FW"}, "--expect-sha256 takes the 64 hex digits"},
    {{"history", "--db", "DB", "--since", "yesterday"}, "is not a date"},
    {{"history", "--db", "DB", "--result", "done,great"}, "'great' is not a result"},
    {{"history", "--db", "DB", "--json", "out.json"}, "only to standard output"},
    {{"history"}, "no database: give --db TARGET or set VXT7_DB"},
    {{"stats", "--db", "DB", "--by", "colour"}, "--by"},
    {{"history", "--db", "DB", "--firmware", "missing.bin"}, "--firmware"},
    {{"history", "--db", "DB", "--limit", "1.5"}, "--limit: '1.5' is not a whole number: give 0 to 1000000000 records"},
    {{"history", "--db", "DB", "--limit", "-1"}, "--limit: -1 is out of range"},
};

TEST(Records, BadUsageExitsTwoAndTouchesNothing) {
    Station station;
    SilentPorts silent(1);
    std::string db = station.dir.file("records.sqlite");
    ASSERT_EQ(run_flash({"--port", silent.paths[0], "--wait", "1", "--db", db, station.firmware}).exit_code, 4);
    std::string rows = sqlite_sql(db, "SELECT count(*) FROM updates");
    for (const UsageCase& c : kUsageCases) {
        std::vector<std::string> args;
        std::string shown;
        for (const std::string& arg : c.args) {
            args.push_back(arg == "FW" ? station.firmware : arg == "PORT" ? silent.paths[0] : arg == "DB" ? db : arg);
            shown += arg + " ";
        }
        FlashRun run = run_flash(args);
        EXPECT_EQ(run.exit_code, 2) << shown << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << shown << run.err;
        EXPECT_EQ(run.err.find("pw0rd"), std::string::npos) << run.err;
        EXPECT_EQ(run.out, "") << shown;
    }
    EXPECT_EQ(sqlite_sql(db, "SELECT count(*) FROM updates"), rows);
    EXPECT_EQ(station.spool_count(), 0);
    FlashRun help = run_flash({"--help"});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_NE(help.out.find("./history"), std::string::npos) << help.out;
}

namespace {

std::uint16_t crc16_modbus_of(const Bytes& bytes) {
    std::uint16_t crc = 0xFFFF;
    for (std::uint8_t byte : bytes) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : static_cast<std::uint16_t>(crc >> 1);
        }
    }
    return crc;
}

std::string sha256sum(const std::string& path) {
    return capture("sha256sum " + shell_quote(path)).substr(0, 64);
}

}  // namespace

// before_crc is what the device held before the run (an erased flash here), however the run
// learnt it; the digests are those sha256sum gives for the file and the extended image.
TEST(Records, BeforeCrcAndFirmwareDigests) {
    struct Case {
        std::vector<std::string> options;
        bool before_known;
        const char* result;
    };
    const Case cases[] = {
        {{}, false, "done"},
        {{"--skip-if-current"}, true, "done"},
        {{"--changed-only"}, true, "done"},
        {{"--verify-only"}, true, "crc_mismatch"},
    };
    Station station;
    Bytes image = make_firmware(kFirmwareSize);
    std::string extended_path = station.dir.file("extended.bin");
    write_bytes(extended_path, extended(image));
    std::uint16_t erased = crc16_modbus_of(Bytes(extended(image).size(), 0xFF));
    for (const Case& c : cases) {
        Device device;
        ASSERT_TRUE(device.start(station.dir, "dev", {"--no-pacing"}));
        std::vector<std::string> args = {"--port", device.link, "--json", "-"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(station.firmware);
        FlashRun run = run_flash(args);
        device.stop_and_read_flash();
        std::vector<Json> records = parse_records(run.out);
        ASSERT_EQ(records.size(), 1u) << run.err;
        const Json& record = records[0];
        SCOPED_TRACE(c.options.empty() ? "plain" : c.options[0]);
        EXPECT_EQ(record["result"], c.result);
        EXPECT_EQ(record["before_crc"], c.before_known ? Json(erased) : Json(nullptr));
        EXPECT_EQ(record["firmware"]["sha256"], sha256sum(station.firmware));
        EXPECT_EQ(record["firmware"]["image_sha256"], sha256sum(extended_path));
    }
    EXPECT_FALSE(exists(station.spool));  // without a target nothing is spooled
}

// Each target's records are its own: a run delivers only its target's and counts the others'.
TEST(Records, OtherTargetsRecordsStaySpooled) {
    Station station;
    SilentPorts silent(2);
    write_bytes(station.dir.file("blocker"), {1});
    std::string unreachable = station.dir.file("blocker/records.sqlite");
    std::string good = station.dir.file("records.sqlite");
    ASSERT_EQ(run_flash({"--port", silent.paths[0], "--wait", "1", "--db", unreachable, station.firmware}).exit_code, 4);
    FlashRun other = run_flash({"--port", silent.paths[1], "--wait", "1", "--db", good, station.firmware});
    EXPECT_EQ(other.exit_code, 4) << other.err;
    EXPECT_EQ(sqlite_sql(good, "SELECT count(*) FROM updates"), "1\n");
    EXPECT_EQ(station.spooled(), unreachable + "\n");
    EXPECT_NE(other.err.find("records: 1 in the spool " + station.spool + " wait for other targets"), std::string::npos)
        << other.err;
}

// --expect-sha256: the right file in either case goes on; another file is refused before the
// port is opened.
TEST(Records, ExpectedFirmwareDigest) {
    Station station;
    std::string digest = sha256sum(station.firmware);
    std::string upper = digest;
    for (char& ch : upper) {
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    }
    std::string other = std::string(63, '0') + "1";
    Device device;
    ASSERT_TRUE(device.start(station.dir, "dev", {"--no-pacing", "--after-reset", "boot"}));
    FlashRun refused = run_flash({"--port", device.link, "--expect-sha256", other, station.firmware});
    EXPECT_EQ(refused.exit_code, 2);
    EXPECT_NE(refused.err.find("has SHA-256 " + digest + ", not the expected " + other), std::string::npos)
        << refused.err;
    FlashRun accepted = run_flash({"--port", device.link, "--expect-sha256", upper, station.firmware});
    EXPECT_EQ(accepted.exit_code, 0) << accepted.err;
    device.stop_and_read_flash();
    EXPECT_EQ(device.summary_count("block"), 3);  // the refused run sent nothing
}

// The spool's write lock held by another process for longer than 5 s when an update ends: the
// run waits for it, says so once (naming the holder), and keeps and delivers the record.
TEST(Records, BusySpoolIsWaitedForAndNamed) {
    Station station;
    TestDatabase db(DbKind::Sqlite);
    ASSERT_TRUE(db.start());
    SilentPorts silent(1);
    ASSERT_EQ(run_flash({"--port", silent.paths[0], "--wait", "1", "--db", db.target(), station.firmware}).exit_code, 4);

    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open(station.spool.c_str(), &holder), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    Child tool;
    ASSERT_TRUE(tool.start(VXT7_FLASH_PATH, {"--port", silent.paths[0], "--wait", "1", "--db", db.target(), "--json",
                                             "-", station.firmware}));
    tool.pump(kRunLimitMs, [&] { return tool.err.find("has been busy") != std::string::npos; });
    sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(holder);
    EXPECT_EQ(tool.wait_exit(), 4) << tool.err;
    EXPECT_EQ(count_of(tool.err, "records: the spool " + station.spool + " has been busy for 5 s (its write lock held "
                                 "by process " + std::to_string(getpid()) + " ("),
              1)
        << tool.err;
    EXPECT_EQ(count_of(tool.err, "records:"), 1) << tool.err;
    std::vector<Json> records = parse_records(tool.out);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(db.sql("SELECT count(*) FROM updates WHERE id = '" + records[0]["id"].get<std::string>() + "'"), "1\n");
    EXPECT_EQ(station.spool_count(), 0);
}

// A spool that is not sound is refused before any port opens: exit 2, the file named, what to
// do said, and the file left as it was.
struct DamagedSpoolCase {
    const char* name;
    long offset;  // where the bytes go: -1 for a file that is not a database at all
};

const DamagedSpoolCase kDamagedSpools[] = {
    {"not_a_database", -1},
    {"page_two_overwritten", 4096},
};

class DamagedSpoolTest : public ::testing::TestWithParam<DamagedSpoolCase> {};

TEST_P(DamagedSpoolTest, RefusedBeforeAnyPortOpens) {
    const DamagedSpoolCase& c = GetParam();
    Station station;
    TestDatabase db(DbKind::Sqlite);
    ASSERT_TRUE(db.start());
    SilentPorts silent(1);
    write_bytes(db.dir + "/blocker", {1});
    std::string unreachable = db.dir + "/blocker/records.sqlite";
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(run_flash({"--port", silent.paths[0], "--wait", "1", "--db", unreachable, station.firmware}).exit_code,
                  4);
    }
    ASSERT_EQ(sqlite_sql(station.spool, "PRAGMA wal_checkpoint(TRUNCATE)"), "0|0|0\n");  // all in the file itself
    if (c.offset < 0) {
        write_bytes(station.spool, Bytes(8192, 'x'));
    } else {
        std::FILE* file = std::fopen(station.spool.c_str(), "r+b");
        ASSERT_NE(file, nullptr);
        std::fseek(file, c.offset, SEEK_SET);
        std::fwrite("\0\0\0\0\0\0\0\0", 1, 8, file);
        std::fclose(file);
    }
    Bytes before = read_bytes(station.spool);
    Device device;
    ASSERT_TRUE(device.start(station.dir, "dev", {"--no-pacing"}));
    FlashRun run = run_flash({"--port", device.link, "--db", db.target(), "--json", "-", station.firmware});
    EXPECT_EQ(run.exit_code, 2) << run.err;
    EXPECT_EQ(run.out, "");
    for (const std::string& said : {"the spool " + station.spool + " is damaged (", std::string("move it aside"),
                                    std::string("the next run makes a new one"), "`sqlite3 " + station.spool + ".damaged .recover`"}) {
        EXPECT_NE(run.err.find(said), std::string::npos) << said << "\n" << run.err;
    }
    device.stop_and_read_flash();
    EXPECT_EQ(device.summary_count("block"), 0) << device.log();
    EXPECT_EQ(read_bytes(station.spool), before);
    EXPECT_FALSE(exists(db.target()));
}

INSTANTIATE_TEST_SUITE_P(Records, DamagedSpoolTest, ::testing::ValuesIn(kDamagedSpools),
                         [](const auto& info) { return std::string(info.param.name); });

// The spool taken away while a run waits for its devices: the record goes to the JSON Lines file
// beside it (and the next run moves it into the spool and delivers it, once), or, when that
// cannot be written either, the run says so and ends 9 instead of 0; 8 stays 8.
struct SpoolGoneCase {
    const char* name;
    bool folder_too;  // the spool's folder replaced by a file: nothing can be kept beside it either
    bool silent_too;  // a second port where no boot loader answers
    int exit_code;
    const char* said;
};

const SpoolGoneCase kSpoolGoneCases[] = {
    {"spool_removed", false, false, 0, "; kept in STATE/spool.jsonl instead: the next run moves it into the spool"},
    {"folder_replaced", true, false, 9,
     "records: 1 of this run's records could not be kept for the database (each said above); exit code 9"},
    {"folder_replaced_two_devices", true, true, 8,
     "records: 2 of this run's records could not be kept for the database (each said above); the exit code stays 8"},
};

class SpoolGoneTest : public ::testing::TestWithParam<SpoolGoneCase> {};

TEST_P(SpoolGoneTest, RecordKeptBesideOrExitNine) {
    const SpoolGoneCase& c = GetParam();
    Station station;
    TestDatabase db(DbKind::Sqlite);
    ASSERT_TRUE(db.start());
    SilentPorts silent(2);
    ASSERT_EQ(run_flash({"--port", silent.paths[0], "--wait", "1", "--db", db.target(), station.firmware}).exit_code, 4);
    std::string folder = station.state + "/vxt7-flash";
    Device device;
    ASSERT_TRUE(device.start(station.dir, "dev", {"--no-pacing", "--power-on-delay", "3000"}));
    std::vector<std::string> args = {"--port", device.link, "--wait", "6", "--db", db.target(), "--json", "-"};
    if (c.silent_too) {
        args.insert(args.end(), {"--port", silent.paths[1]});
    }
    args.push_back(station.firmware);
    Child tool;
    ASSERT_TRUE(tool.start(VXT7_FLASH_PATH, args));
    tool.pump(kRunLimitMs, [&] { return tool.err.find("waiting for the boot loader") != std::string::npos; });
    if (c.folder_too) {
        ASSERT_EQ(std::rename(folder.c_str(), (folder + ".gone").c_str()), 0);
        write_bytes(folder, {1});
    } else {
        for (const char* end : {"", "-wal", "-shm"}) {
            std::remove((station.spool + end).c_str());
        }
    }
    EXPECT_EQ(tool.wait_exit(), c.exit_code) << tool.err;
    std::string said = c.said;
    if (said.find("STATE") != std::string::npos) {
        said.replace(said.find("STATE"), 5, folder);
    }
    EXPECT_EQ(count_of(tool.err, said), 1) << tool.err;
    std::vector<Json> records = parse_records(tool.out);
    ASSERT_EQ(records.size(), c.silent_too ? 2u : 1u);
    EXPECT_EQ(count_of(tool.err, "cannot keep the record in the spool " + station.spool + ": "),
              static_cast<int>(records.size()))
        << tool.err;
    std::string id = records[0]["port"] == device.link ? records[0]["id"] : records.back()["id"];

    if (c.folder_too) {
        std::remove(folder.c_str());
    }
    FlashRun next = run_flash({"--port", silent.paths[0], "--wait", "1", "--db", db.target(), station.firmware});
    EXPECT_EQ(next.exit_code, 4) << next.err;
    EXPECT_EQ(db.sql("SELECT count(*) FROM updates WHERE id = '" + id + "'"), c.folder_too ? "0\n" : "1\n");
    EXPECT_EQ(count_of(next.err, "records: moved 1 records from " + folder + "/spool.jsonl into the spool"),
              c.folder_too ? 0 : 1)
        << next.err;
    EXPECT_FALSE(exists(folder + "/spool.jsonl"));
    EXPECT_EQ(db.sql("SELECT count(*), count(DISTINCT id) FROM updates"),
              c.folder_too ? "2|2\n" : "3|3\n");
}

INSTANTIATE_TEST_SUITE_P(Records, SpoolGoneTest, ::testing::ValuesIn(kSpoolGoneCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A damaged record in the spool is named once and stays; the closing line counts it apart from
// the records the next run delivers.
struct DamagedRecordCase {
    const char* name;
    bool reachable;
    const char* closing;  // after "records: "
};

const DamagedRecordCase kDamagedRecords[] = {
    {"target_reachable", true, "1 for TARGET stay in the spool SPOOL, all damaged (named above): no run delivers them"},
    {"target_unreachable", false,
     "3 for TARGET wait in the spool SPOOL, 1 of them damaged (named above: they stay there, undelivered); the next "
     "run with this target delivers the other 2"},
};

class DamagedRecordTest : public ::testing::TestWithParam<DamagedRecordCase> {};

TEST_P(DamagedRecordTest, NamedOnceAndCountedApart) {
    const DamagedRecordCase& c = GetParam();
    Station station;
    TestDatabase db(DbKind::Sqlite);
    ASSERT_TRUE(db.start());
    SilentPorts silent(1);
    std::string target = db.target();
    if (!c.reachable) {
        write_bytes(db.dir + "/blocker", {1});
        target = db.dir + "/blocker/records.sqlite";
    }
    ASSERT_EQ(run_flash({"--port", silent.paths[0], "--wait", "1", "--db", target, station.firmware}).exit_code, 4);
    ASSERT_EQ(sqlite_sql(station.spool, "INSERT INTO spool (id, target, record) VALUES ('damaged-1', '" + target +
                                            "', '{\"not\": \"a record\"}')"),
              "");
    FlashRun run = run_flash({"--port", silent.paths[0], "--wait", "1", "--db", target, station.firmware});
    EXPECT_EQ(run.exit_code, 4) << run.err;
    EXPECT_EQ(count_of(run.err, "records: the spooled record damaged-1 in " + station.spool + " is damaged"), 1)
        << run.err;
    std::string closing = c.closing;
    closing.replace(closing.find("TARGET"), 6, target);
    closing.replace(closing.find("SPOOL"), 5, station.spool);
    EXPECT_EQ(count_of(run.err, "records: " + closing + "\n"), 1) << run.err;
    EXPECT_EQ(sqlite_sql(station.spool, "SELECT count(*) FROM spool WHERE id = 'damaged-1'"), "1\n");
}

INSTANTIATE_TEST_SUITE_P(Records, DamagedRecordTest, ::testing::ValuesIn(kDamagedRecords),
                         [](const auto& info) { return std::string(info.param.name); });
