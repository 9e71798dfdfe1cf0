// What differs between the systems the library runs on, behind one header: the serial
// line, the wake-up that ends its waits early, the list of ports and the wall clock. Each
// system has its own files (flash/posix/, flash/win32/); nothing else does.
// The tick count is the engine's (engine/seam.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "flash/stop_signal.h"
#include "flash/vxt7_flash.h"

// The wake-up of a stop signal: a handle that a wait on the line watches beside the port.

// False when the system gives none.
bool open_wake(std::intptr_t* wait_handle, std::intptr_t* raise_handle);
// Makes the wait handle ready for good. Safe in a signal handler.
void raise_wake(std::intptr_t raise_handle) noexcept;
void close_wake(std::intptr_t wait_handle, std::intptr_t raise_handle);

// The serial line.

struct SerialLine {
    std::intptr_t handle = -1;  // a descriptor, or a Windows HANDLE; -1 when closed
    std::string path;
    bool line_lost = false;     // a read or write error, a hang-up, the device unplugged
    std::string lock_file;      // the port's lock file while this process holds it; empty: none
    const StopSignal* stop = nullptr;  // ends the line's waits early; none: only deadlines do
};

// Another process that has the port open, or holds a live lock on it.
struct PortHolder {
    long pid = 0;
    std::string program;
};

// The first such process seen; none where the system does not tell (on Windows the exclusive
// open does). The line's other end (a pty's master) does not count.
std::optional<PortHolder> find_port_holder(const std::string& path);

// Whether `path` names a character device that no tty driver serves (/dev/null, /dev/zero),
// told from its device number without opening it. False for a tty, for anything that is no
// character device (the open says what it is), and where the system does not tell.
bool is_non_tty_device(const std::string& path);

// Missing: there is no such port (a failure a front end may add a hint to).
enum class LineOpenResult { Opened, Held, Missing, Failed };

// Opens the port for this process alone and sets baud_rate 8E1 raw with every kind of flow
// control cleared, read back. A port that another program holds gives Held; Held, Missing and
// Failed come with a one-line message in *error that names the port and says what to do next.
LineOpenResult open_line(const std::string& path, std::uint32_t baud_rate, SerialLine* line, std::string* error);

// Waits until bytes arrive, the deadline (tick_count() milliseconds) passes or the line's
// stop signal is raised. Returns the bytes read (> 0); 0 on the deadline or an interrupt; -1 when the line
// has gone (line_lost set).
long read_line(SerialLine* line, std::uint8_t* buffer, std::size_t capacity, std::uint32_t deadline);

// Returns as soon as bytes are waiting, the line has gone or the stop signal is raised, and after
// `milliseconds` at the latest. Reads nothing.
void wait_for_line(SerialLine* line, std::uint32_t milliseconds);

// Writes all `count` bytes (a stop does not cut a frame short). False when the line
// has gone (line_lost set).
bool write_line(SerialLine* line, const std::uint8_t* bytes, std::size_t count);

// Drops what the port holds in both directions.
void purge_line(SerialLine* line);

// Releases the port; safe on a line that is not open.
void close_line(SerialLine* line);

// The ports present.

using UsbIdentity = vxt7::UsbIdentity;
using PortInfo = vxt7::Port;

// Every serial port the system lists, sorted by path.
std::vector<PortInfo> list_serial_ports();
// Only the USB ones: the candidates when no port is named.
std::vector<PortInfo> list_usb_ports();
// The USB identity of the port `path` names, or none for a port that is not a USB device.
std::optional<UsbIdentity> usb_identity_of(const std::string& path);

// Whether --port got a pattern rather than a name.
bool is_port_pattern(const std::string& text);
// The ports present that match `pattern`, sorted.
std::vector<std::string> ports_matching(const std::string& pattern);
// One name for a port however it was named (a symlink's target, COM5 for \\.\com5).
std::string port_identity(const std::string& path);
// What --watch looks at without --port.
std::vector<std::string> default_watch_patterns();
// How --help shows the names a port has here.
const char* port_examples();

// The wall clock, for the record: ISO 8601 in UTC with milliseconds.
std::string utc_now();
