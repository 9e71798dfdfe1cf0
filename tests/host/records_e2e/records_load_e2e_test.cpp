// Records under load and outage: a watch run whose database goes away and comes back, many
// processes into one database (sharing one spool) on two CPUs, and spool connections of one
// process that come and go beside whole runs.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "records/spool.h"
#include "records_harness.h"

using namespace records_e2e;

TEST(Records, PostgresStoppedDuringAWatchRunLosesNothing) {
    Station station;
    TestDatabase db(DbKind::Postgres);
    ASSERT_TRUE(db.start());
    Child watch;
    ASSERT_TRUE(watch.start(VXT7_FLASH_PATH, {"--watch", "--port", station.dir.file("dev?"), "--db", db.target(),
                                              "--json", "-", station.firmware}));
    watch.pump(kStartLimitMs, [&] { return watch.err.find("watching") != std::string::npos; });
    ASSERT_TRUE(db.server->stop());

    // Three devices come and are updated while the database is away.
    Device devices[3];
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(devices[i].start(station.dir, "dev" + std::to_string(i + 1), {"--no-pacing"}));
        watch.pump(kRunLimitMs, [&] { return parse_records(watch.out).size() == static_cast<std::size_t>(i + 1); });
    }
    std::vector<Json> records = parse_records(watch.out);
    ASSERT_EQ(records.size(), 3u) << watch.err;
    for (const Json& record : records) {
        EXPECT_EQ(record["result"], "done");
    }
    EXPECT_EQ(station.spool_count(), 3);

    ASSERT_TRUE(db.server->resume_start());
    watch.pump(60000, [&] { return watch.err.find("works again") != std::string::npos; });
    watch.signal(SIGINT);
    EXPECT_EQ(watch.wait_exit(), 0) << watch.err;
    std::string shown = "postgresql://postgres@127.0.0.1:" + std::to_string(db.server->port) + "/postgres";
    EXPECT_EQ(count_of(watch.err, "records: cannot deliver to " + shown + ": "), 1) << watch.err;
    EXPECT_EQ(count_of(watch.err, "records: cannot deliver"), 1) << watch.err;
    EXPECT_EQ(count_of(watch.err, "works again: delivered 3"), 1) << watch.err;
    std::sort(records.begin(), records.end(), [](const Json& a, const Json& b) { return a["id"] < b["id"]; });
    std::string sorted;
    for (const Json& record : records) {
        sorted += record["id"].get<std::string>() + "|1\n";
    }
    EXPECT_EQ(db.sql("SELECT id, count(*) FROM updates GROUP BY id ORDER BY id"), sorted);
    EXPECT_EQ(station.spool_count(), 0);
}

// Processes at once, each with 50 devices that never answer, all into one database through one
// spool; a fresh PostgreSQL database also has its schema made by all of them at once. All of
// them and the database server on two CPUs: writers then wait long for the spool's lock, and
// none may give a record up.
struct ManyCase {
    DbKind kind;
    int processes;
};

class ManyProcessesTest : public ::testing::TestWithParam<ManyCase> {};

// All the processes run at once on the two CPUs: a sanitized build takes over 90 s there.
constexpr int kManyLimitMs = 240000;

TEST_P(ManyProcessesTest, EveryRecordOnce) {
    const ManyCase& c = GetParam();
    constexpr int kPerProcess = 50;
    TwoCpus cpus;
    ASSERT_TRUE(cpus.pinned);
    Station station;
    TestDatabase db(c.kind);
    ASSERT_TRUE(db.start());
    std::vector<std::unique_ptr<SilentPorts>> ports;
    std::vector<std::unique_ptr<Child>> tools;
    for (int p = 0; p < c.processes; ++p) {
        ports.push_back(std::make_unique<SilentPorts>(kPerProcess));
        ASSERT_EQ(ports.back()->paths.size(), static_cast<std::size_t>(kPerProcess));
        std::vector<std::string> args = ports.back()->port_args();
        std::vector<std::string> rest = {"--wait", "1", "--db", db.target(), "--json", "-", station.firmware};
        args.insert(args.end(), rest.begin(), rest.end());
        tools.push_back(std::make_unique<Child>());
        ASSERT_TRUE(tools.back()->start(VXT7_FLASH_PATH, args));
    }
    std::set<std::string> ids;
    for (auto& tool : tools) {
        EXPECT_EQ(tool->wait_exit(kManyLimitMs), 8) << tool->err;
        EXPECT_EQ(tool->err.find("cannot keep"), std::string::npos) << tool->err;
        for (const Json& record : parse_records(tool->out)) {
            EXPECT_EQ(record["result"], "no_device");
            ids.insert(record["id"].get<std::string>());
        }
    }
    std::size_t total = static_cast<std::size_t>(c.processes * kPerProcess);
    EXPECT_EQ(ids.size(), total);
    // What the 5 s at exit left over goes with the next run.
    int left = station.spool_count();
    if (left > 0) {
        SilentPorts one(1);
        EXPECT_EQ(run_flash({"--port", one.paths[0], "--wait", "1", "--db", db.target(), station.firmware}).exit_code, 4);
        ++total;
    }
    std::cout << "left in the spool after the runs: " << left << "\n";
    EXPECT_EQ(db.sql("SELECT count(*), count(DISTINCT id) FROM updates"),
              std::to_string(total) + "|" + std::to_string(total) + "\n");
    EXPECT_EQ(station.spool_count(), 0);
}

INSTANTIATE_TEST_SUITE_P(Records, ManyProcessesTest,
                         ::testing::Values(ManyCase{DbKind::Sqlite, 16}, ManyCase{DbKind::Postgres, 24}),
                         [](const auto& info) {
                             return std::string(kind_name(info.param.kind)) + "_" + std::to_string(info.param.processes);
                         });

// Threads of one process that each open the spool, keep a record and close it again, beside
// whole runs on the same spool: a connection closing, or the spool being opened, must never drop
// the locks another connection of the process holds (POSIX drops them all when any descriptor
// of the file is closed), or other processes write under them and the spool is damaged.
TEST(Records, SpoolConnectionsComingAndGoingBesideRuns) {
    constexpr int kRuns = 4;
    constexpr int kPorts = 10;
    constexpr int kThreads = 4;
    Station station;
    TestDatabase db(DbKind::Sqlite);
    ASSERT_TRUE(db.start());
    SilentPorts first(1);
    ASSERT_EQ(run_flash({"--port", first.paths[0], "--wait", "1", "--db", db.target(), station.firmware}).exit_code, 4);

    std::vector<std::unique_ptr<SilentPorts>> ports;
    std::vector<std::unique_ptr<Child>> tools;
    for (int r = 0; r < kRuns; ++r) {
        ports.push_back(std::make_unique<SilentPorts>(kPorts));
        std::vector<std::string> args = ports.back()->port_args();
        std::vector<std::string> rest = {"--wait", "1", "--db", db.target(), "--json", "-", station.firmware};
        args.insert(args.end(), rest.begin(), rest.end());
        tools.push_back(std::make_unique<Child>());
        ASSERT_TRUE(tools.back()->start(VXT7_FLASH_PATH, args));
    }
    std::atomic<bool> runs_ended{false};
    std::atomic<int> kept{0};
    std::vector<std::string> errors(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; !runs_ended.load() || i < 5; ++i) {
                Spool spool;
                std::string error;
                std::string id = "thread-" + std::to_string(t) + "-" + std::to_string(i);
                if (!spool.open(station.spool, &error) || !spool.add(id, "elsewhere", "{}", nullptr, &error)) {
                    errors[t] = error;
                    return;
                }
                ++kept;
            }
        });
    }
    for (auto& tool : tools) {
        EXPECT_EQ(tool->wait_exit(), 8) << tool->err;
        EXPECT_EQ(tool->err.find("cannot keep"), std::string::npos) << tool->err;
        EXPECT_EQ(parse_records(tool->out).size(), static_cast<std::size_t>(kPorts));
    }
    runs_ended = true;
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (const std::string& error : errors) {
        EXPECT_EQ(error, "");
    }
    EXPECT_EQ(sqlite_sql(station.spool, "PRAGMA quick_check"), "ok\n");
    EXPECT_EQ(sqlite_sql(station.spool, "SELECT count(*) FROM spool WHERE target = 'elsewhere'"),
              std::to_string(kept.load()) + "\n");
    int waiting = std::atoi(sqlite_sql(station.spool, "SELECT count(*) FROM spool WHERE target <> 'elsewhere'").c_str());
    if (waiting > 0) {  // what the 5 s at exit left goes with the next run
        EXPECT_EQ(run_flash({"--port", first.paths[0], "--wait", "1", "--db", db.target(), station.firmware}).exit_code,
                  4);
    }
    int total = 1 + kRuns * kPorts + (waiting > 0 ? 1 : 0);
    EXPECT_EQ(db.sql("SELECT count(*), count(DISTINCT id) FROM updates"),
              std::to_string(total) + "|" + std::to_string(total) + "\n");
}
