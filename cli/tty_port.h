// The device's serial line on a POSIX tty: opened for this process alone, set to
// the boot loader's line settings, and read and written against monotonic deadlines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct TtyPort {
    int fd = -1;
    std::string path;
    bool line_lost = false;  // EIO, a hang-up, or the device unplugged: nothing more goes through
};

enum class TtyOpenResult { Opened, Held, Failed };

// Opens `path` read/write, close-on-exec, no controlling tty; refuses a port that another
// program holds (an exclusive flag already set, or a flock taken); sets TIOCEXCL and takes the
// flock; sets baud_rate 8E1 raw with every kind of flow control cleared and reads the settings
// back. Held or Failed come with a one-line message in *error saying what to do next.
TtyOpenResult open_tty_port(const std::string& path, std::uint32_t baud_rate, TtyPort* port, std::string* error);

// Waits until bytes arrive, the deadline (tick_count() milliseconds) passes or `wake_fd`
// (-1: none) becomes readable. Returns the bytes read (> 0); 0 on the deadline or a wake;
// -1 when the line has gone (line_lost set).
long tty_read(TtyPort* port, std::uint8_t* buffer, std::size_t capacity, std::uint32_t deadline, int wake_fd);

// Writes all `count` bytes (a signal does not cut a frame short). False when the line has
// gone (line_lost set).
bool tty_write(TtyPort* port, const std::uint8_t* bytes, std::size_t count);

// Drops what the tty holds in both directions.
void tty_purge(TtyPort* port);

// Clears TIOCEXCL (it belongs to the tty and would outlive the descriptor), drops the lock
// and closes. Safe to call on a port that is not open.
void close_tty_port(TtyPort* port);
