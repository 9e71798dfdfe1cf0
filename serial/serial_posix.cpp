#include "serial/serial_posix.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

namespace {

constexpr int kReadTotalMs = 100;
constexpr int kDefaultIntervalMs = 20;

// The one port of the process, like the tool's: its read interval lives here.
int read_interval_ms = kDefaultIntervalMs;

int descriptor(PortHandle handle) {
    return static_cast<int>(reinterpret_cast<std::intptr_t>(handle));
}

speed_t speed_for(std::uint32_t baud_rate) {
    switch (baud_rate) {
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    case 460800: return B460800;
    case 921600: return B921600;
    default: return B0;
    }
}

}  // namespace

PortHandle open_tty(const char* path) {
    int fd = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return kNoPort;
    }
    if (ioctl(fd, TIOCEXCL) != 0) {
        int saved = errno;
        close(fd);
        errno = saved;
        return kNoPort;
    }
    return reinterpret_cast<PortHandle>(static_cast<std::intptr_t>(fd));
}

std::int32_t configure_tty(PortHandle handle, std::uint32_t baud_rate, std::uint32_t read_interval) {
    int fd = descriptor(handle);
    struct termios settings;
    if (tcgetattr(fd, &settings) != 0) {
        std::fputs("Could not get Port State\n", stderr);
        return -1;
    }
    cfmakeraw(&settings);
    settings.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARODD | CSTOPB | CRTSCTS);
    settings.c_cflag |= CS8 | PARENB | CLOCAL | CREAD;
    // Parity is generated but not checked: a byte with a wrong parity bit is delivered as received.
    settings.c_iflag &= ~static_cast<tcflag_t>(INPCK | IGNPAR | PARMRK | IXON | IXOFF | IXANY);
    settings.c_cc[VMIN] = 0;
    settings.c_cc[VTIME] = 0;
    speed_t speed = speed_for(baud_rate);
    if (speed != B0) {
        cfsetispeed(&settings, speed);
        cfsetospeed(&settings, speed);
    }
    if (tcsetattr(fd, TCSANOW, &settings) != 0) {
        // Some kernels refuse parity on a pty, which carries bytes, not bits: go on without it.
        settings.c_cflag &= ~static_cast<tcflag_t>(PARENB);
        tcsetattr(fd, TCSANOW, &settings);
    }
    read_interval_ms = static_cast<int>(read_interval);
    return 0;
}

void close_tty(PortHandle handle) {
    if (handle != kNoPort) {
        close(descriptor(handle));
    }
}

std::uint32_t port_write(PortHandle handle, const std::uint8_t* buffer, std::uint32_t count) {
    int fd = descriptor(handle);
    std::uint32_t done = 0;
    while (done < count) {
        ssize_t n = write(fd, buffer + done, count - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        done += static_cast<std::uint32_t>(n);
    }
    return done;
}

// Frames a reply the way the Windows driver's time-outs do: returns once more than
// the interval has passed after a byte, or when the total time is up.
std::int32_t port_read(PortHandle handle, std::uint8_t* buffer, std::uint32_t count) {
    int fd = descriptor(handle);
    if (fd < 0) {
        return 0;
    }
    std::uint32_t start = tick_count();
    std::uint32_t got = 0;
    while (got < count) {
        std::int64_t left = kReadTotalMs - static_cast<std::int64_t>(tick_count() - start);
        if (left <= 0) {
            break;
        }
        int wait = static_cast<int>(left);
        if (got > 0 && read_interval_ms < wait) {
            wait = read_interval_ms;
        }
        struct pollfd line = {fd, POLLIN, 0};
        int ready = poll(&line, 1, wait);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0 || !(line.revents & POLLIN)) {
            break;  // quiet long enough, or the line has gone
        }
        ssize_t n = read(fd, buffer + got, count - got);
        if (n <= 0) {
            break;
        }
        got += static_cast<std::uint32_t>(n);
    }
    return static_cast<std::int32_t>(got);
}

void purge_port(PortHandle handle) {
    int fd = descriptor(handle);
    tcflush(fd, TCIOFLUSH);
    tcdrain(fd);
}
