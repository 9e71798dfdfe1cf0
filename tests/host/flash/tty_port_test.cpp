// The serial line against a pty pair: the test plays the device on the master side, the code
// under test opens the slave through its symlink (or its /dev/pts name).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <csignal>
#include <thread>
#include <vector>

#include "flash/platform.h"
#include "flash/stop_signal.h"
#include "engine/seam.h"
#include "pty_link.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kBaudRate = 921600;
constexpr std::uint32_t kPromptMs = 500;  // "at once", allowing for a loaded machine
constexpr std::size_t kLargeFrame = 16 * 1024;

// Only makes a name; nothing is created. The pid keeps parallel runs apart and the counter keeps
// calls within one run apart.
std::string scratch_path(const char* what) {
    static int made = 0;
    return "/tmp/vxt7-tty-test-" + std::to_string(getpid()) + "-" + what + "-" + std::to_string(++made);
}

// The device end of a fresh pty pair.
struct Device {
    PtyLink link;
    std::string path = scratch_path("port");

    Device() {
        if (!pty_link_open(&link, path)) {
            // A constructor cannot use the ASSERT macros, since they return from the function, so
            // the failure is only recorded and the test goes on.
            ADD_FAILURE() << "pty_link_open: " << std::strerror(errno);
        }
    }
    ~Device() { pty_link_close(&link); }
    void close_master() {
        close(link.master_fd);
        // Marks the end as closed, so the destructor does not close a descriptor number that has
        // since been given to something else.
        link.master_fd = -1;
    }
    void close_slave() {
        close(link.slave_fd);
        link.slave_fd = -1;
    }
};

// Every byte value, in an order that is not the identity.
Bytes pattern(std::size_t size) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        // 7 is odd, so each run of 256 bytes holds every value once, and i / 256 shifts each run
        // by one: byte 1 is 7, byte 256 is 1. A lost or repeated run of 256 therefore shows up in
        // a comparison.
        bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
    }
    return bytes;
}

// Reads the master until `size` bytes came or nothing arrives for two seconds.
Bytes read_master(int master_fd, std::size_t size) {
    Bytes got;
    std::uint8_t chunk[4096];
    while (got.size() < size) {
        struct pollfd line = {master_fd, POLLIN, 0};
        // The two seconds start anew on each round, so they limit the silence between pieces and
        // not the whole transfer. What came so far is returned, and the caller's comparison shows
        // that it is short.
        if (poll(&line, 1, 2000) <= 0) {
            break;
        }
        // Asks for no more than is still missing, so bytes beyond the wanted size stay on the line
        // for a later read.
        ssize_t n = read(master_fd, chunk, std::min(sizeof chunk, size - got.size()));
        if (n <= 0) {
            break;
        }
        got.insert(got.end(), chunk, chunk + n);
    }
    return got;
}

void write_master(int master_fd, const Bytes& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // A pty may take only part of the bytes, so the rest is offered again. Errors other than
        // an interrupted call end the loop without a word; the receiving side then finds bytes
        // missing.
        ssize_t n = write(master_fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
}

// The flag belongs to the tty and not to a descriptor, so any open descriptor of the slave shows
// what another one has set.
bool exclusive_flag(int fd) {
    int flag = 0;
    EXPECT_EQ(ioctl(fd, TIOCGEXCL, &flag), 0) << std::strerror(errno);
    return flag != 0;
}

std::uint32_t elapsed_since(std::uint32_t start) {
    // Unsigned subtraction stays right when the counter wraps: from 0xFFFFFFF0 to 0x10 gives 32
    // ms.
    return tick_count() - start;
}

TEST(SerialLineOpen, SettingsReadBackFromTheTty) {
    struct Case {
        std::uint32_t baud_rate;
        speed_t speed;
    } cases[] = {{9600, B9600}, {115200, B115200}, {kBaudRate, B921600}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.baud_rate);
        Device device;
        SerialLine port;
        std::string error;
        ASSERT_EQ(open_line(device.path, c.baud_rate, &port, &error), LineOpenResult::Opened) << error;
        EXPECT_GE(port.handle, 0);
        EXPECT_EQ(port.path, device.path);
        EXPECT_FALSE(port.line_lost);
        // Close-on-exec keeps programs started by this process from inheriting the line and
        // holding it open.
        EXPECT_NE(fcntl(static_cast<int>(port.handle), F_GETFD) & FD_CLOEXEC, 0);

        // Read through the link's own descriptor: the settings belong to the tty.
        struct termios settings;
        ASSERT_EQ(tcgetattr(device.link.slave_fd, &settings), 0);
        EXPECT_EQ(cfgetospeed(&settings), c.speed);
        EXPECT_EQ(cfgetispeed(&settings), c.speed);
        // The character size is a field of several bits, so it is masked and compared as a whole
        // rather than tested for one flag.
        EXPECT_EQ(settings.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
        EXPECT_EQ(settings.c_cflag & (CSTOPB | CRTSCTS), 0u);
        EXPECT_EQ(settings.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
        // Each of these would change or swallow binary data: IXON eats 0x11 and 0x13, ICRNL turns
        // 0x0D into 0x0A, ISTRIP clears the top bit.
        EXPECT_EQ(settings.c_iflag & (IXON | IXOFF | IXANY | INPCK | PARMRK | IGNPAR | ICRNL | ISTRIP), 0u);
        // In canonical mode bytes would be held back until a line end, echo would send the device
        // its own bytes, and ISIG would turn 0x03 into a signal.
        EXPECT_EQ(settings.c_lflag & (ICANON | ECHO | ISIG), 0u);
        EXPECT_EQ(settings.c_oflag & OPOST, 0u);
        // With both values 0 a read returns at once with whatever is there, so the tty itself adds
        // no wait to the caller's deadline.
        EXPECT_EQ(settings.c_cc[VMIN], 0);
        EXPECT_EQ(settings.c_cc[VTIME], 0);
        EXPECT_TRUE(exclusive_flag(device.link.slave_fd));
        close_line(&port);
    }
}

TEST(SerialLineOpen, FailuresNameThePath) {
    std::string regular = scratch_path("regular");
    // Creates an empty regular file: it opens without trouble, so the refusal has to come from a
    // check that it is a tty.
    FILE* file = std::fopen(regular.c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fclose(file);
    struct Case {
        std::string path;
        LineOpenResult result;
        const char* says;
    } cases[] = {
        {scratch_path("missing"), LineOpenResult::Missing, "no such port"},
        {regular, LineOpenResult::Failed, "is not a serial port"},
        {"/dev/null", LineOpenResult::Failed, "is not a serial port"},
        {"/tmp", LineOpenResult::Failed, "cannot open"},  // a directory: EISDIR, in the system's words
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        SerialLine port;
        std::string error;
        EXPECT_EQ(open_line(c.path, kBaudRate, &port, &error), c.result);
        // Every failure must leave the handle at -1, so that nobody takes the port for an open
        // one.
        EXPECT_EQ(port.handle, -1);
        EXPECT_NE(error.find(c.path), std::string::npos) << error;
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
        // The library names no front end's options.
        EXPECT_EQ(error.find("--"), std::string::npos) << error;
    }
    unlink(regular.c_str());
}

TEST(SerialLineOpen, UnknownSpeedFailsAndLeavesThePortFree) {
    Device device;
    SerialLine port;
    std::string error;
    EXPECT_EQ(open_line(device.path, 12345, &port, &error), LineOpenResult::Failed);
    EXPECT_NE(error.find(device.path), std::string::npos) << error;
    EXPECT_NE(error.find("12345"), std::string::npos) << error;
    // The failed open must not leave the exclusive flag on the tty, which lives on because the
    // link still has it open.
    EXPECT_FALSE(exclusive_flag(device.link.slave_fd));
    // Uses the same SerialLine object again, so a failed open must also leave that fit for another
    // try.
    EXPECT_EQ(open_line(device.path, kBaudRate, &port, &error), LineOpenResult::Opened) << error;
    close_line(&port);
}

TEST(SerialLineExclusive, SecondOpenIsHeldUntilTheFirstCloses) {
    Device device;
    SerialLine first;
    std::string error;
    ASSERT_EQ(open_line(device.path, kBaudRate, &first, &error), LineOpenResult::Opened) << error;

    // The same tty under either name; as root the open itself succeeds, the flag tells.
    for (const std::string& path : {device.path, device.link.slave_path}) {
        SCOPED_TRACE(path);
        SerialLine second;
        // Clears the text of the round before, so the message checked below has to come from this
        // open.
        error.clear();
        EXPECT_EQ(open_line(path, kBaudRate, &second, &error), LineOpenResult::Held);
        EXPECT_EQ(second.handle, -1);
        EXPECT_EQ(error, "another program holds " + path + ": close it and run again");
    }
    // A refused open must not take the holder's flag away.
    EXPECT_TRUE(exclusive_flag(device.link.slave_fd));

    close_line(&first);
    // The handle is reset on closing, which lets a second close see that there is nothing left to
    // do.
    EXPECT_EQ(first.handle, -1);
    close_line(&first);  // a second close is harmless
    // The master is still open, so the tty (and a flag left on it) lives on.
    EXPECT_FALSE(exclusive_flag(device.link.slave_fd));
    SerialLine again;
    // A full open is the last proof that neither the flag nor a lock was left behind.
    EXPECT_EQ(open_line(device.path, kBaudRate, &again, &error), LineOpenResult::Opened) << error;
    close_line(&again);
}

TEST(SerialLineExclusive, PortHeldByAnotherDescriptorIsHeld) {
    struct Case {
        const char* holder;
        // Plain function pointers are enough because the lambdas capture nothing. One takes the
        // hold and the other gives it back on the same descriptor.
        int (*take)(int fd);
        int (*give_back)(int fd);
    } cases[] = {
        {"TIOCEXCL", [](int fd) { return ioctl(fd, TIOCEXCL); }, [](int fd) { return ioctl(fd, TIOCNXCL); }},
        {"flock", [](int fd) { return flock(fd, LOCK_EX | LOCK_NB); }, [](int fd) { return flock(fd, LOCK_UN); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.holder);
        Device device;
        // The hold is taken through the link's own descriptor. flock works between separate opens
        // of a file even within one process, so this stands in for another program.
        ASSERT_EQ(c.take(device.link.slave_fd), 0) << std::strerror(errno);
        SerialLine port;
        std::string error;
        EXPECT_EQ(open_line(device.path, kBaudRate, &port, &error), LineOpenResult::Held);
        EXPECT_EQ(error, "another program holds " + device.path + ": close it and run again");
        ASSERT_EQ(c.give_back(device.link.slave_fd), 0) << std::strerror(errno);
        // The same port opens once the hold is gone, so the refusal before it came from the hold
        // and from nothing else.
        EXPECT_EQ(open_line(device.path, kBaudRate, &port, &error), LineOpenResult::Opened) << error;
        close_line(&port);
    }
}

// A device with the line already open on it. The destructor body closes the line first, and only
// then does the device member take the pty away.
struct OpenLine {
    Device device;
    SerialLine port;

    OpenLine() {
        std::string error;
        if (open_line(device.path, kBaudRate, &port, &error) != LineOpenResult::Opened) {
            ADD_FAILURE() << error;
        }
    }
    ~OpenLine() { close_line(&port); }
};

TEST(SerialLineBytes, RoundTripBothWays) {
    for (std::size_t size : {std::size_t{1}, std::size_t{256}, kLargeFrame}) {
        SCOPED_TRACE(size);
        OpenLine line;
        Bytes sent = pattern(size);

        Bytes at_device;
        // The device reads on its own thread, because the large frame may not fit into the pty's
        // buffer and the write would then wait for a reader.
        std::thread device([&] { at_device = read_master(line.device.link.master_fd, size); });
        EXPECT_TRUE(write_line(&line.port, sent.data(), sent.size()));
        // Joining comes before the comparison, as the thread is still filling the buffer until
        // then.
        device.join();
        EXPECT_EQ(at_device, sent);

        std::thread answer([&] { write_master(line.device.link.master_fd, sent); });
        Bytes at_host;
        std::uint8_t buffer[1024];
        // One deadline covers the whole loop, so many small reads cannot stretch the wait beyond
        // three seconds.
        std::uint32_t deadline = tick_count() + 3000;
        while (at_host.size() < size) {
            long n = read_line(&line.port, buffer, sizeof buffer, deadline);
            // Ends on 0, the deadline, as well as on -1, a lost line; the comparison below then
            // fails on the missing bytes.
            if (n <= 0) {
                break;
            }
            at_host.insert(at_host.end(), buffer, buffer + n);
        }
        answer.join();
        EXPECT_EQ(at_host, sent);
        EXPECT_FALSE(line.port.line_lost);
    }
}

TEST(SerialLineBytes, PurgeDropsWhatTheDeviceSent) {
    OpenLine line;
    write_master(line.device.link.master_fd, pattern(64));
    struct pollfd slave = {line.device.link.slave_fd, POLLIN, 0};
    // Waits until the bytes have reached the slave side. A purge made before that would find
    // nothing, and the read would get them afterwards.
    ASSERT_EQ(poll(&slave, 1, 1000), 1);
    purge_line(&line.port);
    std::uint8_t buffer[64];
    EXPECT_EQ(read_line(&line.port, buffer, sizeof buffer, tick_count() + 100), 0);
}

TEST(SerialLineRead, ReturnsZeroAtTheDeadline) {
    OpenLine line;
    std::uint8_t buffer[16];
    std::uint32_t start = tick_count();
    EXPECT_EQ(read_line(&line.port, buffer, sizeof buffer, start + 200), 0);
    std::uint32_t waited = elapsed_since(start);
    // One millisecond of slack, as the start may fall anywhere within a tick.
    EXPECT_GE(waited, 199u);
    EXPECT_LT(waited, 200 + kPromptMs);
}

TEST(SerialLineRead, DeadlineAlreadyPassedStillTakesWaitingBytes) {
    OpenLine line;
    std::uint8_t buffer[16];
    // Just passed, and half the counter's range ago: neither may be read as a wait far ahead.
    for (std::uint32_t ago : {1u, 0x7FFFFFFFu}) {
        SCOPED_TRACE(ago);
        std::uint32_t start = tick_count();
        // The trap is the unsigned counter: a deadline 1 ms ago, less the time now, is 4294967295,
        // which would look like a wait of some 49 days.
        EXPECT_EQ(read_line(&line.port, buffer, sizeof buffer, start - ago), 0);
        EXPECT_LT(elapsed_since(start), kPromptMs);

        write_master(line.device.link.master_fd, {0x5A, 0xA5});
        struct pollfd slave = {line.device.link.slave_fd, POLLIN, 0};
        ASSERT_EQ(poll(&slave, 1, 1000), 1);
        // Waiting bytes are handed over even though the time is up, so a late caller does not lose
        // an answer that is already there.
        EXPECT_EQ(read_line(&line.port, buffer, sizeof buffer, tick_count() - ago), 2);
        EXPECT_EQ(buffer[0], 0x5A);
        EXPECT_EQ(buffer[1], 0xA5);
    }
}

// A stop ends a wait at once whichever way it comes (its update's cancel from another thread,
// or the process-wide interrupt), and never reaches an update that starts after it: the old
// wake pipe stayed readable for good, so every later wait ended at once.
TEST(SerialLineRead, AStopEndsTheWaitAndDiesWithItsUpdate) {
    // Both cases use the same open line, so a stop that stuck to the port after the first would
    // spoil the second.
    OpenLine line;
    struct Case {
        const char* name;
        bool by_cancel;
    };
    for (const Case& c : {Case{"cancel", true}, Case{"interrupt", false}}) {
        SCOPED_TRACE(c.name);
        vxt7::Cancel cancel;
        StopSignal stop;
        std::string error;
        ASSERT_TRUE(stop_signal_open(&stop, &cancel, &error)) << error;
        line.port.stop = &stop;
        std::uint32_t start = tick_count();
        std::thread stopper([&] {
            // The delay lets the read get into its wait, so that the stop has to wake it.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (c.by_cancel) {
                cancel.set();
            } else {
                vxt7::interrupt_updates();
            }
        });
        std::uint8_t buffer[16];
        // A stop gives 0, just like a deadline; the caller has to ask stop_requested to tell them
        // apart.
        EXPECT_EQ(read_line(&line.port, buffer, sizeof buffer, start + 5000), 0);
        std::uint32_t waited = elapsed_since(start);
        stopper.join();
        // The lower bound shows that the read really waited for the stop. The upper one, 600 ms,
        // is far below the 5000 ms deadline.
        EXPECT_GE(waited, 90u);
        EXPECT_LT(waited, 100 + kPromptMs);
        EXPECT_FALSE(line.port.line_lost);
        EXPECT_TRUE(stop_requested(&stop));
        stop_signal_close(&stop);

        // The next update, even one given the same (set) token, sees its own signal.
        StopSignal next;
        // After a cancel the next signal gets no token, since one that is already set stops an
        // update at its start, as the end of this test shows. After an interrupt it gets the
        // case's token, which was never set.
        ASSERT_TRUE(stop_signal_open(&next, c.by_cancel ? nullptr : &cancel, &error)) << error;
        line.port.stop = &next;
        EXPECT_FALSE(stop_requested(&next));
        start = tick_count();
        EXPECT_EQ(read_line(&line.port, buffer, sizeof buffer, start + 200), 0);
        // The read has to last its full 200 ms; a stop left over from before would end it at once.
        EXPECT_GE(elapsed_since(start), 190u);
        stop_signal_close(&next);
        // The port only points at the signal and outlives it, so the pointer is cleared before the
        // signal goes out of scope.
        line.port.stop = nullptr;
    }
    // A token already set stops an update at its start.
    vxt7::Cancel set_before;
    // Set before the signal is opened, so there is no later event to wake anything: opening has to
    // look at the token's state.
    set_before.set();
    StopSignal late;
    std::string error;
    ASSERT_TRUE(stop_signal_open(&late, &set_before, &error)) << error;
    EXPECT_TRUE(stop_requested(&late));
    stop_signal_close(&late);
}

enum class Probe { Read, Write };

TEST(SerialLineLineLost, ReadAndWriteSeeTheLineGoPromptly) {
    struct Case {
        const char* name;
        bool close_slave_too;  // nothing but our descriptor keeps the pair
        bool during_wait;      // the line goes while the call waits on it
    } cases[] = {
        {"master closed", false, false},
        {"master and slave closed", true, false},
        {"master closed while waiting", false, true},
    };
    for (const Case& c : cases) {
        for (Probe probe : {Probe::Read, Probe::Write}) {
            SCOPED_TRACE(std::string(c.name) + (probe == Probe::Read ? ", read" : ", write"));
            OpenLine line;
            // Closing the master is the pty's form of pulling the plug: the slave side sees a
            // hangup.
            auto unplug = [&] {
                line.device.close_master();
                if (c.close_slave_too) {
                    line.device.close_slave();
                }
            };
            // Holds a running thread only in the case where the line goes during the wait;
            // otherwise it stays empty and must not be joined.
            std::thread later;
            if (c.during_wait) {
                later = std::thread([&] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    unplug();
                });
            } else {
                unplug();
            }
            std::uint32_t start = tick_count();
            if (probe == Probe::Read) {
                std::uint8_t buffer[16];
                // The deadline is five seconds away, so an answer of -1 within the limit below
                // means that the loss itself was seen and not a timeout.
                EXPECT_EQ(read_line(&line.port, buffer, sizeof buffer, start + 5000), -1);
            } else {
                // More than the pty holds, so a write in progress is still waiting when the line goes.
                Bytes frame = pattern(1024 * 1024);
                EXPECT_FALSE(write_line(&line.port, frame.data(), frame.size()));
            }
            // Taken before the join, so that waiting for the helper thread is not counted.
            std::uint32_t took = elapsed_since(start);
            // A thread object destroyed while still joinable ends the whole program.
            if (later.joinable()) {
                later.join();
            }
            EXPECT_TRUE(line.port.line_lost);
            // The limit is 500 ms, or 600 ms where the line is only cut 100 ms into the call.
            EXPECT_LT(took, (c.during_wait ? 100 : 0) + kPromptMs);

            // Once lost, nothing more goes through, and closing is still clean.
            std::uint8_t byte = 0;
            // The loss is remembered: the read reports -1 again and does not turn into a timeout.
            EXPECT_EQ(read_line(&line.port, &byte, 1, tick_count() + 1000), -1);
            EXPECT_FALSE(write_line(&line.port, &byte, 1));
            close_line(&line.port);
            EXPECT_EQ(line.port.handle, -1);
        }
    }
}

TEST(SerialLineLineLost, WriteToADeviceThatStopsReadingGivesUp) {
    OpenLine line;  // the master stays open and never reads
    // One MiB is more than the pty can buffer, so with nobody reading the write has to stall
    // partway.
    Bytes frame = pattern(1024 * 1024);
    std::uint32_t start = tick_count();
    EXPECT_FALSE(write_line(&line.port, frame.data(), frame.size()));
    std::uint32_t took = elapsed_since(start);
    EXPECT_TRUE(line.port.line_lost);
    // The write has to be patient for about five seconds before it gives up; the upper bound
    // leaves room for a loaded machine.
    EXPECT_GE(took, 4900u);
    EXPECT_LT(took, 8000u);
}

TEST(PortList, PtysHaveNoUsbIdentity) {
    Device device;
    EXPECT_FALSE(usb_identity_of(device.path).has_value());
    EXPECT_FALSE(usb_identity_of(device.link.slave_path).has_value());
    // A path that does not exist gives no identity either, rather than an error.
    EXPECT_FALSE(usb_identity_of(scratch_path("missing")).has_value());
}

TEST(PortList, ListedPortsAreSortedAndConsistent) {
    // What is listed depends on the machine. With no serial ports the list is empty and the loops
    // below check nothing, so only the rules are tested and no fixed names.
    std::vector<PortInfo> ports = list_serial_ports();
    EXPECT_TRUE(std::is_sorted(ports.begin(), ports.end(),
                               [](const PortInfo& a, const PortInfo& b) { return a.path < b.path; }));
    for (const PortInfo& port : ports) {
        SCOPED_TRACE(port.path);
        // rfind with position 0 looks only at the start of the string, so this is a prefix test.
        EXPECT_EQ(port.path.rfind("/dev/", 0), 0u);
        EXPECT_TRUE(port.by_id.empty() || port.by_id.rfind("/dev/serial/by-id/", 0) == 0) << port.by_id;
        std::optional<UsbIdentity> identity = usb_identity_of(port.path);
        // The list and the direct query have to agree on whether a port has a USB identity.
        EXPECT_EQ(identity.has_value(), port.usb.has_value());
        if (port.usb) {
            for (const std::string& id : {port.usb->vid, port.usb->pid}) {
                EXPECT_EQ(id.size(), 4u);
                // Four lower-case hex digits with leading zeros kept, such as 00ff, so ids can be
                // compared as plain text.
                EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
            }
        }
    }
    std::vector<PortInfo> usb_ports = list_usb_ports();
    EXPECT_LE(usb_ports.size(), ports.size());
    for (const PortInfo& port : usb_ports) {
        EXPECT_TRUE(port.usb.has_value()) << port.path;
    }
}

}  // namespace
