// The simulated boot loader's core: bytes and the time go in, answers, log lines
// and events come out. No I/O and no clock of its own, so it can be driven by
// byte strings in tests and by the pty loop in vxt7-sim alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

// Time in microseconds on any monotonic scale; the caller picks the origin.
using SimTime = std::uint64_t;
constexpr SimTime kSimNever = ~SimTime{0};

constexpr std::uint32_t kSimBitsPerByte = 11;  // start, 8 data, parity, stop
constexpr std::uint32_t kSimDefaultFlashSize = 0xF8000;  // up to the end of a 1 MiB part
constexpr std::uint32_t kSimMaxFlashSize = 0x4000000;
constexpr std::uint32_t kSimDefaultProgramMs = 20;
constexpr std::uint32_t kSimDefaultDuplicateGapMs = 50;
// A partial frame left this long without a new byte is given up (resynchronised).
constexpr SimTime kSimFrameGapUs = 50000;
// Noise comes this often while off. While on it comes a while after an answer,
// by default later than a tool that goes on at once sends its next request.
constexpr SimTime kSimNoisePeriodUs = 50000;
constexpr std::uint32_t kSimDefaultNoiseAfterAnswerMs = 200;
constexpr std::uint32_t kSimDefaultBannerDelayMs = 100;
constexpr std::uint32_t kSimMaxBlockLength = 0x4000;
constexpr std::size_t kSimCrcGranule = 1024;
constexpr char kSimApplicationBanner[] = "VXT7 application running\r\n";

enum class AfterReset { Silent, Application, BootLoader };

// A fault tied to the N-th request (counted from 1) with a time in milliseconds.
struct TimedFault {
    std::uint32_t request;
    std::uint32_t ms;
};

struct SimConfig {
    std::uint32_t baud_rate = 921600;
    std::uint32_t flash_size = kSimDefaultFlashSize;
    std::uint32_t power_on_delay_ms = 0;
    bool delay_from_first_byte = false;  // count the power-on delay from the first byte heard
    bool pacing = true;                  // line time and flash programming time
    std::uint32_t program_ms = kSimDefaultProgramMs;
    AfterReset after_reset = AfterReset::Silent;
    std::uint32_t banner_delay_ms = kSimDefaultBannerDelayMs;  // 0: in the reset answer's burst
    std::uint32_t answer_delay_ms = 0;   // extra handling time of every request
    // What the flash holds from its base at the start (at most flash_size bytes); the rest is erased.
    std::vector<std::uint8_t> flash_contents;
    // Faults. Request numbers count the requests the powered device took, from 1;
    // the N-th answer is the answer to the N-th request.
    std::vector<std::uint32_t> ignore_request;      // taken but neither carried out nor answered
    std::vector<std::uint32_t> damage_trailer;      // last byte of the answer inverted
    std::vector<std::uint32_t> short_answer;        // two bytes short, under a trailer that fits
    std::vector<TimedFault> split_answer;           // second half of the answer ms later
    std::vector<TimedFault> duplicate_answer;       // the answer sent again ms later
    std::uint32_t noise_bytes = 0;                  // random burst size; 0 = no noise
    std::uint32_t noise_after_answer_ms = kSimDefaultNoiseAfterAnswerMs;
    std::uint32_t seed = 1;
    bool wrong_crc = false;                         // checksum answers over more than 4 bytes
    std::uint32_t hangup_after = 0;                 // 0 = never
    std::vector<std::uint32_t> power_cycle_after;
    bool erase_on_first_write = false;  // the first write after each power-on erases the whole flash
    bool ignore_resets = false;         // reset requests are taken, neither carried out nor answered
};

enum class SimPower { Off, On, Halted };

struct SimCounts {
    std::uint32_t requests;        // frames taken while on
    std::uint32_t region_requests;
    std::uint32_t block_requests;
    std::uint32_t reset_requests;
    std::uint32_t answers;
    std::uint32_t refused;         // outside the flash: not answered
    std::uint32_t garbage_bytes;   // dropped while on: not part of a valid frame
    std::uint32_t bytes_while_off;
    std::uint32_t power_ons;
};

struct SimRequest {
    SimTime due;        // when the device has finished with it
    std::uint32_t number;
    std::vector<std::uint8_t> frame;
};

struct SimTransmission {
    SimTime due;
    std::vector<std::uint8_t> bytes;
    std::string what;     // for the log
    bool is_noise;        // dropped if a request began arriving after it was planned
    SimTime planned_at;
};

struct Sim {
    SimConfig config;
    SimTime start;
    SimPower power;
    SimTime power_on_at;            // kSimNever when no power-on is pending
    std::vector<std::uint8_t> flash;
    bool written_since_power_on;

    std::vector<std::uint8_t> rx;   // bytes of a frame not yet complete
    // The CRC register after each byte of rx (rx_prefix[i]: after rx[0, i)), so any frame's
    // trailer is checked in a few steps, however long the frame.
    std::vector<std::uint16_t> rx_prefix;
    // The CRC from 0 of each kSimCrcGranule bytes of flash, worked out again only after a
    // write: a region's checksum costs a step per granule plus its two partial ends.
    std::vector<std::uint16_t> granule_crc;
    std::vector<std::uint8_t> granule_stale;
    SimTime last_rx;
    bool heard_anything;
    std::uint32_t garbage_run;      // dropped bytes not yet logged
    std::uint64_t line_free_ns;     // when the line has carried the last byte received

    std::deque<SimRequest> requests;
    SimTime busy_until;
    std::vector<SimTransmission> transmissions;  // by due time
    SimTime next_noise;
    std::uint32_t random_state;

    // Outputs, taken and cleared by the caller.
    std::vector<std::uint8_t> out;
    std::string log;
    bool hung_up;                   // the line is to go away now
    bool reset_done;                // a reset was acknowledged and carried out
    bool flash_dump_due;            // the flash should be written out (after a reset)

    SimCounts counts;
};

void sim_start(Sim* sim, const SimConfig& config, SimTime now);
// Bytes from the line, all arriving at `now`.
void sim_receive(Sim* sim, const std::uint8_t* bytes, std::size_t count, SimTime now);
// Carries out whatever has fallen due by `now`: power-on, answers, noise, resync.
void sim_advance(Sim* sim, SimTime now);
// The earliest time at which sim_advance has something to do; kSimNever if none.
SimTime sim_next_event(const Sim* sim);
// One line with the counts, for the end of the log.
std::string sim_summary(const Sim* sim);
