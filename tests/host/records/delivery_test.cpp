// Delivery's end: whatever an attempt is waiting for when finish's wait runs out, finish stops
// it and returns with nothing of the delivery left running, and the record stays spooled. A
// thread left inside libpq or SQLite as the process exits races the exit handlers (OpenSSL's
// clean-up among them): a crash or a leak report instead of the run's exit code.
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "record_fixture.h"
#include "records/delivery.h"
#include "records/target.h"
#include "test_database.h"

using namespace records_test;

namespace {

int thread_count() {
    int count = 0;
    for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        ++count;
    }
    return count;
}

// A loopback port whose connections the kernel completes and nobody ever reads: a database
// server that accepted and never answers.
struct SilentListener {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int port = 0;
    SilentListener() {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 && listen(fd, 8) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
            port = ntohs(address.sin_port);
        }
    }
    ~SilentListener() { close(fd); }
};

// Holds an SQLite file's write lock from a connection of the test's own.
struct WriteLock {
    sqlite3* db = nullptr;
    bool take(const std::string& path, const char* sql) {
        return sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
               sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    ~WriteLock() {
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }
};

enum class Hang { ServerNeverAnswers, TargetFileLocked, SpoolLockedAfterTheCommit };

struct HangCase {
    const char* name;
    Hang hang;
};

const HangCase kHangs[] = {
    {"ServerNeverAnswers", Hang::ServerNeverAnswers},
    {"TargetFileLocked", Hang::TargetFileLocked},
    {"SpoolLockedAfterTheCommit", Hang::SpoolLockedAfterTheCommit},
};

class DeliveryFinishTest : public ::testing::TestWithParam<HangCase> {};

TEST_P(DeliveryFinishTest, StopsTheAttemptAndLeavesTheRecordSpooled) {
    const HangCase& c = GetParam();
    TestDatabase folder(DbKind::Sqlite);
    ASSERT_TRUE(folder.start());
    const std::string spool_path = folder.dir + "/state/spool.sqlite";
    SilentListener listener;
    ASSERT_NE(listener.port, 0);
    std::string text = c.hang == Hang::ServerNeverAnswers
                           ? "postgresql://line:pw@127.0.0.1:" + std::to_string(listener.port) + "/records"
                           : folder.target();
    Target target;
    std::string error;
    ASSERT_TRUE(parse_target(text, &target, &error)) << error;

    WriteLock target_lock;
    if (c.hang == Hang::TargetFileLocked) {
        ASSERT_TRUE(target_lock.take(folder.target(), "BEGIN EXCLUSIVE; CREATE TABLE held (x)"));
    }
    WriteLock spool_lock;
    std::mutex said_lock;
    std::vector<std::string> said;
    DeliveryEvents events;
    events.say = [&](const std::string& line) {
        std::lock_guard<std::mutex> hold(said_lock);
        said.push_back(line);
    };
    if (c.hang == Hang::SpoolLockedAfterTheCommit) {
        // On the delivery thread, between the database's commit and the spool's removal.
        events.test_point = [&](const char* point) {
            if (std::string(point) == "db-commit" && !spool_lock.db) {
                EXPECT_TRUE(spool_lock.take(spool_path, "BEGIN IMMEDIATE"));
            }
        };
    }

    const int threads_before = thread_count();
    Delivery delivery;
    ASSERT_TRUE(delivery.start(target, spool_path, events, &error)) << error;
    nlohmann::json record = make_record({test_id(1), "2026-12-19T10:00:00.000Z", "done", "0042", "st1", "ab"});
    std::string message;
    ASSERT_EQ(delivery.keep(test_id(1), record.dump(), &message), Kept::InSpool) << message;

    auto began = std::chrono::steady_clock::now();
    DeliveryReport report = delivery.finish(std::chrono::milliseconds(300));
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;

    EXPECT_EQ(thread_count(), threads_before) << "a delivery thread still runs after finish";
    // Each hang would last 5 s or for ever: finish did not wait it out.
    EXPECT_LT(took.count(), 4.0);
    EXPECT_TRUE(report.counted);
    EXPECT_EQ(report.waiting, 1u);
    std::lock_guard<std::mutex> hold(said_lock);
    if (c.hang != Hang::SpoolLockedAfterTheCommit) {
        ASSERT_EQ(said.size(), 1u);
        EXPECT_EQ(said[0], "records: cannot deliver to " + target.shown + ": no answer from " + target.shown +
                               " within 0.3 s");
    }
}

INSTANTIATE_TEST_SUITE_P(Records, DeliveryFinishTest, ::testing::ValuesIn(kHangs),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
