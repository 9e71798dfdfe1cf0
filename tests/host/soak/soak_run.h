// Runs one mix (the real vxt7-flash against vxt7-sim on a pty) and checks what every
// update must keep, whatever its faults, from the device's log and flash, the exit code,
// the record and the time taken.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "soak_mix.h"

namespace soak {

// What the device's log shows about the tool's resets.
struct LogFacts {
    // Reset requests sent with no answer carrying the image's CRC for the whole image since
    // the last block written.
    std::vector<std::uint32_t> unverified_resets;
    bool verified = false;  // such an answer came after the last block written
    int resets = 0;
    int garbage_bytes = -1;  // from the summary line; -1 when it is missing
};

LogFacts read_device_log(const std::string& log, std::uint16_t image_crc, std::uint32_t image_length);

// How a run ended, as the harness saw it.
struct RunOutcome {
    int exit_code = -1;  // -1: killed, it did not end within its limit
    std::string out;     // standard output: the record
    std::string err;
    std::string device_log;
    Bytes flash;
    double seconds = 0;
};

// The broken rules, in words; empty when the run kept them all.
std::vector<std::string> check_run(const Mix& mix, const RunOutcome& outcome);

struct RunReport {
    std::string result;  // the record's, or what went wrong before there was one
    int exit_code = -1;
    double seconds = 0;
    std::vector<std::string> violations;
    std::string kept_dir;  // the run's files, kept when it broke a rule
};

RunReport run_mix(const Mix& mix);

}  // namespace soak
