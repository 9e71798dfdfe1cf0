// What the command line asked for, in one plain record.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "flash/vxt7_flash.h"

constexpr std::uint32_t kDefaultWaitSeconds = vxt7::kDefaultWaitSeconds;
constexpr std::uint32_t kDefaultRetries = vxt7::kDefaultRetries;
constexpr std::uint32_t kDefaultFlashSize = vxt7::kDefaultFlashSize;

constexpr int kExitUsage = 2;
constexpr int kExitPortError = 3;  // as a port that cannot be opened: the dashboard's address cannot be bound
constexpr int kExitSeveralFailed = 8;
constexpr int kExitRecordNotKept = 9;  // an update ended, but its record could not be kept for the database
constexpr int kExitInterrupted = vxt7::kExitInterrupted;

struct RunSettings {
    std::string firmware_path;
    std::vector<std::string> ports;  // paths or glob patterns; empty: the one USB port present
    bool all_ports = false;
    bool watch = false;
    bool list_ports = false;
    std::uint32_t wait_seconds = kDefaultWaitSeconds;  // 0: no limit
    bool verify_only = false;
    bool no_reset = false;
    bool skip_if_current = false;
    bool changed_only = false;
    std::string json_path;            // empty: no records; "-": standard output
    std::string log_path;             // empty: no detailed log
    std::uint32_t block_timeout_ms = 0;  // 0: adaptive
    std::uint32_t retries = kDefaultRetries;
    std::uint32_t flash_size = kDefaultFlashSize;
    bool quiet = false;
    std::string serve;  // --serve ADDR:PORT; empty: no dashboard, no network socket
    std::string format = "auto";  // auto, bin or hex
    std::string db;              // --db TARGET (or VXT7_DB); empty: no database
    std::string station;         // empty: the host name
    std::string expect_sha256;   // lower case; empty: any file
    bool print_config = false;   // --print-config: print the options in force and end
};

// The library's options for one device's update.
vxt7::UpdateOptions update_options(const RunSettings* settings);
