// One device's update inside the library: the engine's record and its buffers, the line it
// talks over, the events waiting for the caller, and what the run found. Each device has its
// own, on the thread that called vxt7::update().
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/update_job.h"
#include "flash/outcome.h"
#include "flash/platform.h"
#include "flash/reply_reader.h"
#include "flash/stop_signal.h"
#include "flash/vxt7_flash.h"

// What the engine's PortHandle points at here.
struct DeviceLine {
    SerialLine port;
    ReplyReader reader;
    // The reader's line position when the last request went out: only a frame that starts
    // there or later can be its answer (an echoing or buffering line may hold an earlier one).
    std::uint64_t written_at = 0;
};

struct DeviceRun {
    // Given before the run.
    std::string port_path;
    std::string port_text;  // port_path as valid UTF-8: what events and the record name
    const vxt7::Firmware* firmware = nullptr;
    const vxt7::UpdateOptions* options = nullptr;
    const vxt7::EventHandler* on_event = nullptr;  // null or empty: events are dropped
    const vxt7::Cancel* cancel = nullptr;
    std::optional<UsbIdentity> usb;

    // The engine's record.
    UpdateJob job{};
    std::vector<std::uint8_t> frame_buffer;
    // The next block's request, built while the device programs the one before.
    std::vector<std::uint8_t> spare_buffer;
    std::int64_t prebuilt_block = -1;
    std::int32_t prebuilt_length = 0;
    DeviceLine line;
    StopSignal stop;
    std::string log_text;  // the detailed log's line being built

    // Events made since the caller last heard from the run, and its time in the callback.
    std::vector<vxt7::Event> pending;
    vxt7::Phase phase = vxt7::Phase::Link;
    std::uint32_t callback_ms = 0;  // in the callback since the phase began, as the time-outs count it
    double callback_seconds = 0;    // the same on a finer clock, for the rate

    // What the run found.
    Outcome outcome = Outcome::Interrupted;
    std::string message;  // one line for a person: what happened and what to do next
    vxt7::Hint hint = vxt7::Hint::None;  // the next step a front end words
    std::uint16_t local_crc = 0;
    std::optional<std::uint16_t> remote_crc;
    std::optional<std::uint16_t> before_crc;  // what the device held before this run wrote
    std::uint32_t blocks_total = 0;   // blocks this run means to send
    std::uint32_t blocks_sent = 0;    // first sends only
    std::uint32_t blocks_acked = 0;
    std::uint32_t blocks_skipped = 0;
    std::uint32_t resends = 0;
    std::uint32_t slowest_ack_ms = 0;
    vxt7::PhaseSeconds seconds;
    std::string started;  // ISO 8601, UTC
};

// Runs the whole update on the calling thread; sets outcome, message and the figures. An
// exception from the event handler leaves it with the line closed.
void run_update(DeviceRun* run);

// What the run found, as the record.
vxt7::Record run_record(const DeviceRun* run);

// Queues an event of the run (port and phase filled in).
void post_event(DeviceRun* run, vxt7::Event event);
// Hands the queued events to the handler; returns the milliseconds it took.
std::uint32_t deliver_events(DeviceRun* run);

// From now on the engine's seam calls of this thread go to `run`.
void route_seam_to(DeviceRun* run);
