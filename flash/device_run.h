// One device's update on the command line: the engine's record and its buffers, the
// line it talks over, and what the run found. Each device has its own, on its own thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/firmware_file.h"
#include "cli/outcome.h"
#include "cli/platform.h"
#include "cli/reply_reader.h"
#include "cli/settings.h"
#include "engine/update_job.h"

struct Console;
struct DetailLog;

// What the engine's PortHandle points at on the command line.
struct DeviceLine {
    SerialLine port;
    ReplyReader reader;
};

struct PhaseSeconds {
    double link = 0;
    double compare = 0;
    double program = 0;
    double verify = 0;
    double reset = 0;
    double total = 0;
};

struct DeviceRun {
    // Given before the run.
    std::string port_path;
    std::optional<UsbIdentity> usb;
    const Firmware* firmware = nullptr;
    const RunSettings* settings = nullptr;
    Console* console = nullptr;
    int console_slot = 0;
    DetailLog* log = nullptr;

    // The engine's record.
    UpdateJob job{};
    std::vector<std::uint8_t> frame_buffer;
    DeviceLine line;
    std::string log_text;  // the detailed log's line being built

    // What the run found.
    Outcome outcome = Outcome::Interrupted;
    std::string message;  // one line for a person: what happened and what to do next
    std::uint16_t local_crc = 0;
    std::optional<std::uint16_t> remote_crc;
    std::uint32_t blocks_total = 0;   // blocks this run means to send
    std::uint32_t blocks_sent = 0;    // first sends only
    std::uint32_t blocks_acked = 0;
    std::uint32_t blocks_skipped = 0;
    std::uint32_t resends = 0;
    std::uint32_t slowest_ack_ms = 0;
    PhaseSeconds seconds;
    std::string started;  // ISO 8601, UTC
};

// What people call the device: its port.
std::string device_name(const DeviceRun* run);

// Runs the whole update on the calling thread; sets outcome, message and the figures.
void run_update(DeviceRun* run);

// From now on the engine's seam calls of this thread go to `run`.
void route_seam_to(DeviceRun* run);
