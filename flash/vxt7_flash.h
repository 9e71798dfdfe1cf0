// libvxt7flash: the update of VXT7 devices over their serial line, as a library.
//
//   vxt7::Firmware firmware;
//   vxt7::FirmwareError error;
//   if (!vxt7::load_firmware("fw.hex", vxt7::kDefaultFlashSize, &firmware, &error)) { ... error.message ... }
//   vxt7::Record record = vxt7::update("/dev/ttyACM0", firmware, {}, on_event, &cancel);
//   if (!vxt7::succeeded(record.result)) { ... record.message ... }
//
// Rules the library keeps:
// - It never prints and never exits; everything it has to say comes as events and the record.
// - update() runs on the caller's thread and calls `on_event` on that thread only, between frames:
//   the time spent there never counts against a time-out. Several updates (one per thread) run
//   at once; each has its own port, time-outs and record.
// - A device whose CRC differs is never reset. The port is released on every path, also when
//   `on_event` throws: the exception leaves update() as it was thrown, nothing more is sent and
//   no further events come.
// - The only state shared between updates is the engine's per-thread routing and the table that
//   interrupt_updates() walks.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vxt7 {

constexpr std::uint32_t kDefaultWaitSeconds = 60;
constexpr std::uint32_t kDefaultRetries = 5;
constexpr std::uint32_t kDefaultFlashSize = 0xF8000;  // bytes of flash above 0x08008000
constexpr int kExitInterrupted = 130;

// The version written into every record.
extern const char* const kVersion;

// --- The firmware file ---

struct Firmware {
    std::string path;
    std::string format;               // "hex" or "bin"
    std::vector<std::uint8_t> image;  // extended: a whole, non-zero number of 16 KiB blocks
    std::uint32_t size = 0;           // bytes from 0x08008000 to the image's last byte
    std::uint16_t crc = 0;            // CRC-16/MODBUS of the extended image (the record's local_crc)
    std::string sha256;               // of the file's bytes, 64 lower-case hex digits
    std::string image_sha256;         // of the extended image
};

struct FirmwareError {
    enum class Kind {
        Unreadable,  // missing, a directory, or the system refused to read it (see os_error)
        Invalid,     // read, but not a firmware for this device: empty, too large, a bad HEX record
    };
    Kind kind = Kind::Invalid;
    std::string message;  // one line naming the file (and for HEX the line), saying what to do
    int line = 0;         // the HEX line at fault, from 1; 0 when no line is to blame
    int os_error = 0;     // errno for Unreadable, when the system gave one
};

// How a file is read. Auto: Intel HEX when its first non-blank character is ':', unless its name
// ends in ".bin", which is always a raw binary (its first byte may well be 0x3A).
enum class FirmwareFormat { Auto, Binary, Hex };

// Intel HEX (records 00 to 05, every record checked) or a raw binary whose first byte goes to
// 0x08008000, as `format` says. The image is extended to whole 16 KiB blocks (HEX gaps and its
// tail 0xFF, a binary's tail zeros) and must fit in `flash_size`. False with *error filled and
// *firmware unchanged.
bool load_firmware(const std::string& path, std::uint32_t flash_size, Firmware* firmware, FirmwareError* error,
                   FirmwareFormat format = FirmwareFormat::Auto);

// --- The ports present ---

struct UsbIdentity {
    std::string vid;      // four lower-case hex digits
    std::string pid;
    std::string serial;   // empty when the device has none
    std::string product;
};

struct Port {
    std::string path;   // what update() takes: /dev/ttyACM0, COM5
    std::string by_id;  // another stable name of it (/dev/serial/by-id/...), empty when none
    std::optional<UsbIdentity> usb;  // its strings valid UTF-8, as in the record
};

// Every serial port the system lists, sorted by path.
std::vector<Port> list_ports();

// --- One device's update ---

struct UpdateOptions {
    std::uint32_t wait_ms = kDefaultWaitSeconds * 1000;  // for the boot loader's first answer; 0: no limit
    bool verify_only = false;      // compare the CRC only: write nothing, no reset
    bool no_reset = false;         // after a matching CRC leave the device in its boot loader
    bool skip_if_current = false;  // ask for the whole region's CRC first; a match writes nothing
    bool changed_only = false;     // ask for each block's CRC and write only those that differ
    std::uint32_t block_timeout_ms = 0;  // 0: adaptive (10 s for the first, then 4 x the slowest, >= 1 s)
    std::uint32_t retries = kDefaultRetries;  // resends of one unanswered request
};

enum class Result {
    Done,              // written, verified and restarted (or left in its boot loader on request)
    Verified,          // verify_only, and the CRCs match
    UpToDate,          // skip_if_current: it already held the image
    CrcMismatch,       // the device was not reset
    NoDevice,          // no boot loader answered within the wait
    NoAnswer,          // a request stayed unanswered after its resends
    LineLost,          // the line went away before the flash was verified
    PortError,         // the port could not be opened or set up, or another program holds it
    ResetUnconfirmed,  // verified, but the reset was never acknowledged
    Interrupted,       // cancelled, or interrupt_updates()
};

const char* result_name(Result result);  // the record's "result": "done", "crc_mismatch", ...
int exit_code(Result result);            // the command line's exit code for one device
bool succeeded(Result result);           // done, verified or up_to_date

struct PhaseSeconds {
    double link = 0;
    double compare = 0;
    double program = 0;
    double verify = 0;
    double reset = 0;
    double total = 0;
};

// A next step that only a front end can word, in its own options or calls: the library's
// messages name none of them. The message is a whole line without it; a front end adds its words.
enum class Hint {
    None,
    ListPorts,      // no such port ("...: check the cable"): how to list the ports
    UpdateInstead,  // verify_only, and the device does not hold the firmware: how to update it
};

// What one update did: the fields of the JSON record, plus a line for a person. Every string
// is valid UTF-8: a port name, file name or USB string that is not has U+FFFD for each
// ill-formed part (and for NUL), and its original bytes are kept nowhere.
struct Record {
    std::string port;
    std::optional<UsbIdentity> usb;
    std::string firmware_path;
    std::string firmware_format;
    std::uint32_t firmware_size = 0;
    std::uint32_t extended_size = 0;
    std::uint16_t local_crc = 0;
    std::optional<std::uint16_t> remote_crc;  // none when no CRC answer came
    // The device's CRC of the image's region before anything was written: the answer of
    // skip_if_current, the block CRCs of changed_only combined, verify_only's answer; else none.
    std::optional<std::uint16_t> before_crc;
    std::string firmware_sha256;  // the firmware's sha256 and image_sha256
    std::string image_sha256;
    Result result = Result::Interrupted;
    std::uint32_t blocks = 0;   // blocks sent, resends not counted
    std::uint32_t skipped = 0;  // blocks left as they were
    std::uint32_t resends = 0;
    PhaseSeconds seconds;
    std::string started;  // ISO 8601, UTC, milliseconds
    std::string message;  // "<port>: what happened and what to do next"; not part of the JSON record
    Hint hint = Hint::None;  // what a front end may add to the message; not part of the JSON record
};

// The JSON record: one object on one line, no line break.
std::string record_json(const Record& record);

enum class EventKind {
    Waiting,   // asking for the boot loader: power-cycle the device now
    Linked,    // the boot loader answered
    Phase,     // a phase begins (phase; blocks_total and bytes_total for Program)
    Block,     // one block acknowledged (blocks_done and bytes_done of the totals, rate)
    Resend,    // a request sent again after its time-out (phase)
    Log,       // one line of the detailed log, without its line break (text)
    Finished,  // the last event of every update that returns (record)
    Held,      // another process holds the port: waited for within the wait (text: "waiting for NAME (pid N) to release PORT")
};

enum class Phase { Link, Compare, Program, Verify, Reset };

const char* event_kind_name(EventKind kind);  // "waiting", "linked", ...
const char* phase_name(Phase phase);           // "link", "compare", ...

struct Event {
    EventKind kind = EventKind::Log;
    const std::string* port = nullptr;  // the port being updated, named as the record names it; valid during the call
    Phase phase = Phase::Link;          // the phase under way
    std::uint32_t blocks_done = 0;
    std::uint32_t blocks_total = 0;
    std::uint64_t bytes_done = 0;
    std::uint64_t bytes_total = 0;
    double rate = 0;                   // bytes a second over the program phase so far
    std::string text;                  // Log
    const Record* record = nullptr;    // Finished; valid during the call
};

// Called on the updating thread between frames. It may throw: see the rules at the top.
using EventHandler = std::function<void(const Event&)>;

// Ends the updates that were given it, from any thread (and from a signal handler: set() only
// stores a flag and writes to the updates' wake-ups). Once set it stays set; an update given a
// set token ends at once as `interrupted`.
class Cancel {
public:
    Cancel() = default;
    Cancel(const Cancel&) = delete;
    Cancel& operator=(const Cancel&) = delete;

    void set() noexcept;
    bool is_set() const noexcept { return set_.load(); }

private:
    std::atomic<bool> set_{false};
};

// Updates the device on `port` with `firmware` on the calling thread and returns its record.
// Every device outcome, a port that cannot be opened included, is a record; only an exception
// from `on_event` (or std::bad_alloc) leaves otherwise. The frame being written when a cancel
// or an interrupt comes is finished; nothing more is sent and the record says `interrupted`.
// `on_event` and `cancel` may be empty/null.
Record update(const std::string& port, const Firmware& firmware, const UpdateOptions& options,
              const EventHandler& on_event, const Cancel* cancel);

// Stops every update under way in the process, as each one's cancel would; updates started
// later are not affected. Safe to call from a signal handler or any thread.
void interrupt_updates() noexcept;

}  // namespace vxt7
