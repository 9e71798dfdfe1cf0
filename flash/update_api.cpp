// The library's entry points: the firmware file, the ports, one device's update and its events.
#include <chrono>
#include <cstdio>

#include "engine/seam.h"
#include "flash/device_run.h"
#include "flash/firmware_file.h"
#include "flash/platform.h"
#include "flash/utf8_text.h"

namespace {

// Events a run may hold between two deliveries: far more than the few a frame makes. Beyond
// it later ones are dropped, so the queue stays bounded whatever the line does.
constexpr std::size_t kMaxPendingEvents = 4096;

// The device's own strings, as the records and Python take them.
std::optional<vxt7::UsbIdentity> valid_usb(std::optional<vxt7::UsbIdentity> usb) {
    if (usb) {
        usb->vid = valid_utf8(usb->vid);
        usb->pid = valid_utf8(usb->pid);
        usb->serial = valid_utf8(usb->serial);
        usb->product = valid_utf8(usb->product);
    }
    return usb;
}

}  // namespace

void post_event(DeviceRun* run, vxt7::Event event) {
    if (run->on_event == nullptr || !*run->on_event) {
        return;
    }
    if (run->pending.size() >= kMaxPendingEvents) {
        return;
    }
    event.port = &run->port_text;
    event.phase = run->phase;
    run->pending.push_back(std::move(event));
}

std::uint32_t deliver_events(DeviceRun* run) {
    if (run->pending.empty()) {
        return 0;
    }
    std::uint32_t started = tick_count();
    auto fine_start = std::chrono::steady_clock::now();
    std::vector<vxt7::Event> events;
    events.swap(run->pending);
    for (const vxt7::Event& event : events) {
        (*run->on_event)(event);
    }
    run->callback_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - fine_start).count();
    return tick_count() - started;
}

vxt7::Record run_record(const DeviceRun* run) {
    vxt7::Record record;
    // Every outside string enters the record here, made valid UTF-8 (see flash/utf8_text.h):
    // the record is JSON, and goes on to the databases and Python.
    record.port = run->port_text;
    record.usb = valid_usb(run->usb);
    record.firmware_path = valid_utf8(run->firmware->path);
    record.firmware_format = run->firmware->format;
    record.firmware_size = run->firmware->size;
    record.extended_size = static_cast<std::uint32_t>(run->firmware->image.size());
    record.local_crc = run->local_crc;
    record.remote_crc = run->remote_crc;
    record.before_crc = run->before_crc;
    record.firmware_sha256 = run->firmware->sha256;
    record.image_sha256 = run->firmware->image_sha256;
    record.result = run->outcome;
    record.blocks = run->blocks_sent;
    record.skipped = run->blocks_skipped;
    record.resends = run->resends;
    record.seconds = run->seconds;
    record.started = run->started;
    record.message = valid_utf8(run->message);
    record.hint = run->hint;
    return record;
}

namespace vxt7 {

bool load_firmware(const std::string& path, std::uint32_t flash_size, Firmware* firmware, FirmwareError* error,
                   FirmwareFormat format) {
    std::string message;
    bool unreadable = false;
    int os_error = 0;
    if (load_firmware_file(path, flash_size, firmware, &message, format, &unreadable, &os_error)) {
        return true;
    }
    error->kind = unreadable ? FirmwareError::Kind::Unreadable : FirmwareError::Kind::Invalid;
    error->message = message;
    error->os_error = os_error;
    error->line = 0;
    // The HEX reader names its line as "<path>: line N: ...".
    std::string marker = path + ": line ";
    unsigned line = 0;
    if (!unreadable && message.rfind(marker, 0) == 0 &&
        std::sscanf(message.c_str() + marker.size(), "%u:", &line) == 1) {
        error->line = static_cast<int>(line);
    }
    return false;
}

std::vector<Port> list_ports() {
    std::vector<Port> ports = list_serial_ports();
    for (Port& port : ports) {
        port.usb = valid_usb(port.usb);
    }
    return ports;
}

Record update(const std::string& port, const Firmware& firmware, const UpdateOptions& options,
              const EventHandler& on_event, const Cancel* cancel) {
    DeviceRun run;
    run.port_path = port;
    run.port_text = valid_utf8(port);
    run.firmware = &firmware;
    run.options = &options;
    run.on_event = &on_event;
    run.cancel = cancel;
    run.usb = usb_identity_of(port);
    // The engine's seam calls of this thread go to this run until it returns, however it returns.
    struct Route {
        DeviceRun* before;
        ~Route() { route_seam_to(before); }
    } route{nullptr};
    route_seam_to(&run);
    run_update(&run);
    deliver_events(&run);
    Record record = run_record(&run);
    if (on_event) {
        Event finished;
        finished.kind = EventKind::Finished;
        finished.port = &run.port_text;
        finished.phase = run.phase;
        finished.record = &record;
        on_event(finished);
    }
    return record;
}

const char* event_kind_name(EventKind kind) {
    switch (kind) {
    case EventKind::Waiting: return "waiting";
    case EventKind::Linked: return "linked";
    case EventKind::Phase: return "phase";
    case EventKind::Block: return "block";
    case EventKind::Resend: return "resend";
    case EventKind::Log: return "log";
    case EventKind::Finished: return "finished";
    case EventKind::Held: return "held";
    }
    return "unknown";
}

const char* phase_name(Phase phase) {
    switch (phase) {
    case Phase::Link: return "link";
    case Phase::Compare: return "compare";
    case Phase::Program: return "program";
    case Phase::Verify: return "verify";
    case Phase::Reset: return "reset";
    }
    return "unknown";
}

}  // namespace vxt7
