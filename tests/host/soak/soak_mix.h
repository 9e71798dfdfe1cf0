// One run of the fault soak, drawn from its seed: a small image, what the device's flash
// holds at the start, the tool's options, and one to four faults of the simulated device
// or of the harness (SIGINT). The same seed always draws the same mix.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace soak {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kBlock = 0x4000;
constexpr std::uint32_t kWaitSeconds = 5;

struct Mix {
    std::uint64_t seed = 0;
    Bytes image;                      // the firmware file (a raw binary)
    std::size_t blocks = 0;           // the image in whole blocks
    Bytes flash_in;                   // what the device holds from 0x08008000; empty: erased
    std::vector<bool> block_current;  // which of the image's blocks the device already holds
    std::vector<std::string> sim_args;
    std::vector<std::string> tool_args;  // before the port, the record and the firmware
    std::string setup;                   // the image, the flash, the pacing, in words
    std::vector<std::string> faults;     // what was drawn, in words
    std::uint32_t retries = 0;
    bool skip_if_current = false;
    bool changed_only = false;
    bool appears_current = false;  // the whole-image compare will match
    int sigint_ms = -1;            // after the tool's start; -1: none
    bool recoverable = false;      // every fault is one the resends get over
    bool broken_requests_possible = false;  // noise, power cycles or hang-ups may cut a request
    double bound_seconds = 0;      // the longest the run may take, from its time-outs
};

Mix draw_mix(std::uint64_t seed);

// One line: the image, the start, the options, the faults.
std::string describe(const Mix& mix);

// The image as the device holds it after an update: zeros to the end of its last block.
Bytes extended(const Bytes& image);

}  // namespace soak
