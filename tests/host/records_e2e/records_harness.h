// vxt7-flash with --db against real databases: each test has its own spool folder
// (XDG_STATE_HOME), its database (an SQLite file or its own PostgreSQL server) and its devices.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>

#include <algorithm>
#include <regex>
#include <set>

#include "flash_harness.h"
#include "records/target.h"
#include "records/uuid_v7.h"
#include "test_database.h"

namespace records_e2e {

using namespace flash_e2e;
using namespace records_test;

constexpr std::size_t kFirmwareSize = 40000;  // three blocks

inline std::string sqlite_sql(const std::string& path, const std::string& statement) {
    return sqlite_file_sql(path, statement);
}

struct Station {
    TempDir dir;
    std::string state;
    std::string spool;
    std::string firmware;

    Station() {
        state = dir.file("state");
        spool = state + "/vxt7-flash/spool.sqlite";
        setenv("XDG_STATE_HOME", state.c_str(), 1);
        unsetenv("VXT7_DB");
        unsetenv("VXT7_TEST_KILL_AT");
        firmware = write_firmware(dir, "fw.bin", make_firmware(kFirmwareSize));
    }
    // The spool's rows as "target|id" lines, or its count.
    std::string spooled(const std::string& what = "target") const {
        if (!exists(spool)) {
            return "";
        }
        return sqlite_sql(spool, "SELECT " + what + " FROM spool ORDER BY seq");
    }
    int spool_count() const {
        if (!exists(spool)) {
            return 0;
        }
        return std::atoi(sqlite_sql(spool, "SELECT count(*) FROM spool").c_str());
    }
};

// Ports whose other end is held open and never answers: the device that is not there.
struct SilentPorts {
    std::vector<int> masters;
    std::vector<std::string> paths;
    explicit SilentPorts(int count) {
        for (int i = 0; i < count; ++i) {
            int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
            if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
                break;
            }
            masters.push_back(master);
            paths.push_back(ptsname(master));
        }
    }
    ~SilentPorts() {
        for (int master : masters) {
            close(master);
        }
    }
    std::vector<std::string> port_args() const {
        std::vector<std::string> args;
        for (const std::string& path : paths) {
            args.push_back("--port");
            args.push_back(path);
        }
        return args;
    }
};

// The calling thread, and so every process it starts from now on (the tools, the devices, the
// test's database server), on two CPUs of the machine, as on a small one; undone at the end.
struct TwoCpus {
    cpu_set_t before;
    bool pinned = false;
    TwoCpus() {
        CPU_ZERO(&before);
        if (sched_getaffinity(0, sizeof before, &before) != 0) {
            return;
        }
        cpu_set_t two;
        CPU_ZERO(&two);
        for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
            if (CPU_ISSET(cpu, &before)) {
                CPU_SET(cpu, &two);
                ++taken;
            }
        }
        pinned = CPU_COUNT(&two) == 2 && sched_setaffinity(0, sizeof two, &two) == 0;
    }
    ~TwoCpus() {
        if (pinned) {
            sched_setaffinity(0, sizeof before, &before);
        }
    }
};

inline int count_of(const std::string& text, const std::string& needle) {
    int count = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        ++count;
    }
    return count;
}

}  // namespace records_e2e
