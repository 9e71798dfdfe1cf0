#include "flash/platform.h"
#include "flash/posix/port_access.h"
#include "flash/posix/uucp_lock.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "engine/seam.h"

namespace {

int descriptor(const SerialLine* line) {
    return static_cast<int>(line->handle);
}

// Unix98 pty slaves (/dev/pts/N) have these majors.
constexpr unsigned kPtySlaveMajorFirst = 136;
constexpr unsigned kPtySlaveMajorLast = 143;
constexpr char kPtyDirectory[] = "/dev/pts/";

// With flow control off a UART drains at the line rate, so a tty that takes no byte for this
// long is a USB device that stopped reading, or a driver that went wrong without hanging up.
// Failing the write ends the update with a clear error instead of hanging it for good.
constexpr std::uint32_t kWriteStallMs = 5000;

// A pty does not always wake a writer when room comes back (seen on Linux 6.18: the room was
// there, POLLOUT only showed on the poll's final check), so a writer looks again this often.
constexpr int kRoomRecheckMs = 20;

struct LineSpeed {
    std::uint32_t baud_rate;
    speed_t speed;
};

constexpr LineSpeed kLineSpeeds[] = {
    {1200, B1200},       {2400, B2400},       {4800, B4800},       {9600, B9600},
    {19200, B19200},     {38400, B38400},     {57600, B57600},     {115200, B115200},
    {230400, B230400},   {460800, B460800},   {500000, B500000},   {576000, B576000},
    {921600, B921600},   {1000000, B1000000}, {1500000, B1500000}, {2000000, B2000000},
};

speed_t speed_for(std::uint32_t baud_rate) {
    for (const LineSpeed& line : kLineSpeeds) {
        if (line.baud_rate == baud_rate) {
            return line.speed;
        }
    }
    return B0;
}

// A pty carries bytes, not bits: Linux clears PARENB whenever it is set on one.
bool is_pty(int fd, const std::string& path) {
    struct stat info;
    if (fstat(fd, &info) == 0 && S_ISCHR(info.st_mode)) {
        unsigned device_major = major(info.st_rdev);
        if (device_major >= kPtySlaveMajorFirst && device_major <= kPtySlaveMajorLast) {
            return true;
        }
    }
    return path.rfind(kPtyDirectory, 0) == 0;
}

std::string open_error(const std::string& path, int error) {
    switch (error) {
    case ENOENT: return "no such port " + path + ": check the cable";
    case EACCES: return permission_advice(path, port_access(path));
    default: return "cannot open " + path + ": " + std::strerror(error);
    }
}

std::string held_error(const std::string& path) {
    std::optional<PortHolder> holder = find_port_holder(path);
    std::string who = holder ? holder->program + " (pid " + std::to_string(holder->pid) + ")" : "another program";
    return who + " holds " + path + ": close it and run again";
}

// Sets raw 8E1 at `speed` with no flow control, then reads the settings back: a driver may
// take tcsetattr and quietly keep something else. A pty is not asked for parity: it clears the
// bit, and glibc fails a tcsetattr whose every change the kernel dropped, so reopening a pty
// already at this speed would fail.
bool set_line(int fd, speed_t speed, bool pty) {
    struct termios settings;
    if (tcgetattr(fd, &settings) != 0) {
        return false;
    }
    cfmakeraw(&settings);
    settings.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
    settings.c_cflag |= CS8 | CLOCAL | CREAD;
    if (!pty) {
        settings.c_cflag |= PARENB;
    }
    // Parity is generated but not checked: a byte with a wrong parity bit is delivered as received.
    settings.c_iflag &= ~static_cast<tcflag_t>(INPCK | IGNPAR | PARMRK | IXON | IXOFF | IXANY);
    settings.c_cc[VMIN] = 0;
    settings.c_cc[VTIME] = 0;
    cfsetispeed(&settings, speed);
    cfsetospeed(&settings, speed);
    if (tcsetattr(fd, TCSANOW, &settings) != 0) {
        return false;
    }
    struct termios back;
    if (tcgetattr(fd, &back) != 0) {
        return false;
    }
    bool taken = cfgetospeed(&back) == speed && cfgetispeed(&back) == speed && (back.c_cflag & CSIZE) == CS8 &&
                 !(back.c_cflag & CRTSCTS) && !(back.c_iflag & (IXON | IXOFF | IXANY));
    if (!pty) {
        taken = taken && (back.c_cflag & PARENB) && !(back.c_cflag & PARODD);
    }
    return taken;
}

// Gives the tty back once this process has made it exclusive.
void release(int fd) {
    ioctl(fd, TIOCNXCL);
    flock(fd, LOCK_UN);
    close(fd);
}

// Milliseconds until the deadline, 0 once it has passed; the unsigned difference read as
// signed keeps this right across the counter's wrap.
int remaining_ms(std::uint32_t deadline) {
    std::int32_t left = static_cast<std::int32_t>(deadline - tick_count());
    return left > 0 ? left : 0;
}

// The stop signal's wake-up, or -1 when the line has none.
int wake_descriptor(const SerialLine* port) {
    return port->stop != nullptr ? static_cast<int>(port->stop->wait_handle) : -1;
}

long lose_line(SerialLine* port) {
    port->line_lost = true;
    return -1;
}

// Waits a little for room to write. False when the line has hung up or the stall deadline
// has passed; otherwise the caller tries the write again.
bool wait_for_room(int fd, std::uint32_t stall_deadline) {
    int left = remaining_ms(stall_deadline);
    if (left == 0) {
        return false;
    }
    struct pollfd line = {fd, POLLOUT, 0};
    int ready = poll(&line, 1, left < kRoomRecheckMs ? left : kRoomRecheckMs);
    if (ready < 0) {
        return errno == EINTR;
    }
    return !(line.revents & (POLLHUP | POLLERR | POLLNVAL));
}

}  // namespace

static LineOpenResult open_tty(const std::string& path, std::uint32_t baud_rate, SerialLine* port, std::string* error) {
    speed_t speed = speed_for(baud_rate);
    if (speed == B0) {
        *error = path + ": " + std::to_string(baud_rate) + " baud is not a standard line speed";
        return LineOpenResult::Failed;
    }
    // Non-blocking so that neither the open (waiting for carrier) nor any later call can hang;
    // every wait below is a poll with a limit.
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        int saved = errno;
        if (saved == EBUSY) {
            *error = held_error(path);
            return LineOpenResult::Held;
        }
        *error = open_error(path, saved);
        return saved == ENOENT ? LineOpenResult::Missing : LineOpenResult::Failed;
    }
    if (!isatty(fd)) {
        close(fd);
        *error = path + " is not a serial port";
        return LineOpenResult::Failed;
    }
    // TIOCEXCL does not keep root out, so an exclusive flag already set is read as a holder.
    int exclusive = 0;
    if (ioctl(fd, TIOCGEXCL, &exclusive) != 0) {
        int saved = errno;
        close(fd);
        *error = open_error(path, saved);
        return LineOpenResult::Failed;
    }
    if (exclusive) {
        close(fd);  // the flag is the holder's: leave it set
        *error = held_error(path);
        return LineOpenResult::Held;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int saved = errno;
        close(fd);
        if (saved == EWOULDBLOCK) {
            *error = held_error(path);
            return LineOpenResult::Held;
        }
        *error = open_error(path, saved);
        return LineOpenResult::Failed;
    }
    if (ioctl(fd, TIOCEXCL) != 0) {
        int saved = errno;
        flock(fd, LOCK_UN);
        close(fd);
        *error = open_error(path, saved);
        return LineOpenResult::Failed;
    }
    if (!set_line(fd, speed, is_pty(fd, path))) {
        release(fd);
        *error = path + " does not take the line settings (" + std::to_string(baud_rate) + " 8E1)";
        return LineOpenResult::Failed;
    }
    port->handle = fd;
    return LineOpenResult::Opened;
}

// The lock is taken before the open, so that a terminal program that keeps to the lock files
// stays off the port for the whole update; a lock directory we may not write is no reason to stop.
LineOpenResult open_line(const std::string& path, std::uint32_t baud_rate, SerialLine* port, std::string* error) {
    port->handle = -1;
    port->path = path;
    port->line_lost = false;
    port->lock_file.clear();
    long holder_pid = 0;
    if (take_uucp_lock(kLockDirectory, path, &port->lock_file, &holder_pid) == LockResult::HeldBy) {
        *error = held_error(path);
        return LineOpenResult::Held;
    }
    LineOpenResult opened = open_tty(path, baud_rate, port, error);
    if (opened != LineOpenResult::Opened) {
        release_uucp_lock(&port->lock_file);
    }
    return opened;
}

long read_line(SerialLine* port, std::uint8_t* buffer, std::size_t capacity, std::uint32_t deadline) {
    int wake_fd = wake_descriptor(port);
    if (descriptor(port) < 0 || port->line_lost) {
        return -1;
    }
    if (capacity == 0) {
        return 0;
    }
    for (;;) {
        struct pollfd watched[2] = {{descriptor(port), POLLIN, 0}, {wake_fd, POLLIN, 0}};
        nfds_t count = wake_fd >= 0 ? 2 : 1;
        // Once the deadline has passed this is a single check for bytes already there.
        int ready = poll(watched, count, remaining_ms(deadline));
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return lose_line(port);
        }
        if (ready == 0) {
            return 0;
        }
        // A wake ends the wait at once; bytes that came with it stay in the tty for the next read.
        if (count == 2 && watched[1].revents != 0) {
            return 0;
        }
        short events = watched[0].revents;
        if (events & POLLIN) {
            ssize_t n = read(descriptor(port), buffer, capacity);
            if (n > 0) {
                return static_cast<long>(n);
            }
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
                if (remaining_ms(deadline) == 0) {
                    return 0;  // a passed deadline gets one look, not a loop
                }
                continue;
            }
            return lose_line(port);  // end of file after POLLIN is a hang-up; EIO, ENXIO, ENODEV
        }
        if (events & (POLLHUP | POLLERR | POLLNVAL)) {
            return lose_line(port);
        }
    }
}

bool write_line(SerialLine* port, const std::uint8_t* bytes, std::size_t count) {
    if (descriptor(port) < 0 || port->line_lost) {
        return false;
    }
    std::size_t done = 0;
    std::uint32_t stall_deadline = tick_count() + kWriteStallMs;
    while (done < count) {
        ssize_t n = write(descriptor(port), bytes + done, count - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            stall_deadline = tick_count() + kWriteStallMs;
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno != EAGAIN) {
            lose_line(port);  // EIO, ENXIO, ENODEV, EPIPE: the device has gone
            return false;
        }
        if (!wait_for_room(descriptor(port), stall_deadline)) {
            lose_line(port);
            return false;
        }
    }
    return true;
}

void wait_for_line(SerialLine* port, std::uint32_t milliseconds) {
    int wake_fd = wake_descriptor(port);
    struct pollfd watched[2] = {{descriptor(port), POLLIN, 0}, {wake_fd, POLLIN, 0}};
    nfds_t count = wake_fd >= 0 ? 2 : 1;
    std::uint32_t deadline = tick_count() + milliseconds;
    for (;;) {
        int ready = poll(watched, count, remaining_ms(deadline));
        if (ready >= 0 || errno != EINTR) {
            return;
        }
    }
}

void purge_line(SerialLine* port) {
    if (descriptor(port) >= 0) {
        tcflush(descriptor(port), TCIOFLUSH);
    }
}

void close_line(SerialLine* port) {
    if (descriptor(port) < 0) {
        return;
    }
    release(descriptor(port));
    port->handle = -1;
    release_uucp_lock(&port->lock_file);
}
