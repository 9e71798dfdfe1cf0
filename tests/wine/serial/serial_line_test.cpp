// The COM port under Wine, against serial_peer on the Linux end of the pty. The
// peer acts on text commands sent over the line (see its source).
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "serial/serial_port.h"

namespace {

#define VXT7_STR2(x) #x
#define VXT7_STR(x) VXT7_STR2(x)
constexpr char kPortPath[] = "\\\\.\\com" VXT7_STR(VXT7_TEST_COM);
constexpr std::uint32_t kReadIntervalMs = 20;

using Bytes = std::vector<std::uint8_t>;

double now_ms() {
    LARGE_INTEGER counter, frequency;
    QueryPerformanceCounter(&counter);
    QueryPerformanceFrequency(&frequency);
    return 1000.0 * static_cast<double>(counter.QuadPart) / static_cast<double>(frequency.QuadPart);
}

struct TimedRead {
    Bytes bytes;
    double ms;
};

TimedRead timed_read(PortHandle handle) {
    std::uint8_t buffer[kFrameBufferSize];
    double start = now_ms();
    std::int32_t count = port_read(handle, buffer, sizeof buffer);
    double ms = now_ms() - start;
    return TimedRead{Bytes(buffer, buffer + (count > 0 ? count : 0)), ms};
}

void send_text(PortHandle handle, const std::string& text) {
    ASSERT_EQ(port_write(handle, reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), text.size());
}

// Reads until `count` bytes have come or two seconds have passed.
Bytes read_bytes(PortHandle handle, std::size_t count) {
    Bytes bytes;
    double deadline = now_ms() + 2000;
    while (bytes.size() < count && now_ms() < deadline) {
        Bytes more = timed_read(handle).bytes;
        bytes.insert(bytes.end(), more.begin(), more.end());
    }
    return bytes;
}

// Reads one text line of the peer's, without its "\n".
std::string read_line(PortHandle handle) {
    std::string line;
    double deadline = now_ms() + 2000;
    while (now_ms() < deadline) {
        std::uint8_t byte;
        if (port_read(handle, &byte, 1) == 1) {
            if (byte == '\n') {
                return line;
            }
            line += static_cast<char>(byte);
        }
    }
    return line + "<no line end>";
}

class LineTest : public ::testing::Test {
protected:
    void SetUp() override {
        job.port_path = kPortPath;
        job.port_handle = kNoPort;
        open_port(&job);
        ASSERT_EQ(configure_port(job.port_handle, kBaudRate, kReadIntervalMs), 0);
        // Nothing left over from an earlier test.
        while (!timed_read(job.port_handle).bytes.empty()) {
        }
    }
    void TearDown() override { close_port(&job); }

    UpdateJob job = {};
};

// A pty cannot hold everything: Linux clears PARENB and forces CS8 on it, and has no
// modem lines, so Wine reads back no parity and DTR/RTS as enabled. Those fields are
// checked where configure_port hands them over (ConfigureCalls below); for parity the
// Linux end still shows what Wine asked for: parity checking (INPCK), not odd.
TEST_F(LineTest, SettingsReachTheLine) {
    DCB dcb = {};
    dcb.DCBlength = sizeof dcb;
    ASSERT_TRUE(GetCommState(job.port_handle, &dcb));
    EXPECT_EQ(dcb.BaudRate, 921600u);
    EXPECT_EQ(dcb.ByteSize, 8);
    EXPECT_EQ(dcb.StopBits, ONESTOPBIT);
    EXPECT_EQ(dcb.fBinary, 1u);
    EXPECT_EQ(dcb.fOutxCtsFlow, 0u);
    EXPECT_EQ(dcb.fOutxDsrFlow, 0u);
    EXPECT_EQ(dcb.fOutX, 0u);
    EXPECT_EQ(dcb.fInX, 0u);
    EXPECT_EQ(dcb.fNull, 0u);

    COMMTIMEOUTS timeouts = {};
    ASSERT_TRUE(GetCommTimeouts(job.port_handle, &timeouts));
    EXPECT_EQ(timeouts.ReadIntervalTimeout, 20u);
    EXPECT_EQ(timeouts.ReadTotalTimeoutMultiplier, 0u);
    EXPECT_EQ(timeouts.ReadTotalTimeoutConstant, 100u);
    EXPECT_EQ(timeouts.WriteTotalTimeoutMultiplier, 0u);
    EXPECT_EQ(timeouts.WriteTotalTimeoutConstant, 0u);

    // What the Linux end sees: a raw 8E1 line without XON/XOFF or hardware flow
    // control, also when the line had other settings before.
    send_text(job.port_handle, "DIRTY\n");
    ASSERT_EQ(read_line(job.port_handle), "OK");
    ASSERT_EQ(configure_port(job.port_handle, kBaudRate, kReadIntervalMs), 0);
    send_text(job.port_handle, "TERMIOS\n");
    EXPECT_EQ(read_line(job.port_handle),
              "speed=921600 csize=8 parenb=0 parodd=0 inpck=1 cstopb=0 crtscts=0 ixon=0 ixoff=0 "
              "icanon=0 echo=0 isig=0 opost=0 icrnl=0 istrip=0");
}

TEST_F(LineTest, QuietLineReadEndsEmptyAtTheTotalTimeout) {
    TimedRead read = timed_read(job.port_handle);
    std::printf("quiet read: %zu bytes after %.1f ms\n", read.bytes.size(), read.ms);
    EXPECT_TRUE(read.bytes.empty());
    EXPECT_GE(read.ms, 75.0);
    EXPECT_LT(read.ms, 1000.0);
}

TEST_F(LineTest, BurstComesBackWholeFromOneRead) {
    // The burst starts 30 ms into the read; the read ends on the quiet after it,
    // well before its 100 ms total.
    send_text(job.port_handle, "SEND 30 0402f3a1b2c3d4e5f60718\n");
    TimedRead read = timed_read(job.port_handle);
    std::printf("burst read: %zu bytes after %.1f ms\n", read.bytes.size(), read.ms);
    EXPECT_EQ(read.bytes, (Bytes{0x04, 0x02, 0xF3, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0x07, 0x18}));
    EXPECT_LT(read.ms, 95.0);
}

TEST_F(LineTest, PauseInsideBurstSplitsItIntoTwoReads) {
    // Both halves arrive within 100 ms of the first read's start: only the interval
    // time-out can end it between them.
    send_text(job.port_handle, "SEND 5 010203 40 040506\n");
    TimedRead first = timed_read(job.port_handle);
    TimedRead second = timed_read(job.port_handle);
    std::printf("split burst: %zu bytes after %.1f ms, then %zu bytes after %.1f ms\n", first.bytes.size(),
                first.ms, second.bytes.size(), second.ms);
    EXPECT_EQ(first.bytes, (Bytes{0x01, 0x02, 0x03}));
    EXPECT_EQ(second.bytes, (Bytes{0x04, 0x05, 0x06}));
}

TEST_F(LineTest, ControlBytesPassThroughBothWays) {
    // NUL, XON, XOFF and the line-end bytes a cooked line would alter.
    const Bytes data = {0x00, 0x11, 0x13, 0x0A, 0x0D, 0xFF};

    std::string echo = "ECHO 6\n";
    Bytes out(echo.begin(), echo.end());
    out.insert(out.end(), data.begin(), data.end());
    ASSERT_EQ(port_write(job.port_handle, out.data(), out.size()), out.size());
    EXPECT_EQ(read_line(job.port_handle), "RX 00 11 13 0a 0d ff");

    send_text(job.port_handle, "SEND 0 001113" "0a0dff\n");
    EXPECT_EQ(read_bytes(job.port_handle, data.size()), data);
    EXPECT_TRUE(timed_read(job.port_handle).bytes.empty());
}

TEST_F(LineTest, PurgeDiscardsBytesReceivedBeforeIt) {
    send_text(job.port_handle, "SEND 0 a1a2a3\n");
    Sleep(150);  // let them reach the driver's queue unread
    purge_port(job.port_handle);
    send_text(job.port_handle, "SEND 0 b1b2\n");
    Bytes received = read_bytes(job.port_handle, 2);
    Bytes later = timed_read(job.port_handle).bytes;
    received.insert(received.end(), later.begin(), later.end());
    EXPECT_EQ(received, (Bytes{0xB1, 0xB2}));
}

TEST_F(LineTest, ClosePortTwiceClosesOnce) {
    HANDLE port = job.port_handle;
    close_port(&job);
    EXPECT_EQ(job.port_handle, INVALID_HANDLE_VALUE);
    DWORD flags;
    EXPECT_FALSE(GetHandleInformation(port, &flags));

    // A handle opened now may get the closed value again; the second close must
    // leave it alone.
    HANDLE other = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(other, nullptr);
    close_port(&job);
    EXPECT_EQ(job.port_handle, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(GetHandleInformation(other, &flags));
    CloseHandle(other);
}

TEST(NoLine, ReadsAndWritesOnNoPortTransferNothing) {
    std::uint8_t buffer[16] = {1, 2, 3};
    EXPECT_EQ(port_write(kNoPort, buffer, sizeof buffer), 0u);
    EXPECT_EQ(port_read(kNoPort, buffer, sizeof buffer), 0);
    purge_port(kNoPort);
    UpdateJob job = {};
    job.port_handle = kNoPort;
    close_port(&job);
    EXPECT_EQ(job.port_handle, kNoPort);
}

TEST(NoLine, ConfigureOnPlainFileComplainsAndWritesNothing) {
    char folder[MAX_PATH];
    char path[MAX_PATH];
    ASSERT_NE(GetTempPathA(sizeof folder, folder), 0u);
    ASSERT_NE(GetTempFileNameA(folder, "vxt", 0, path), 0u);
    HANDLE file = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    const char content[] = "plain file";
    DWORD written;
    ASSERT_TRUE(WriteFile(file, content, sizeof content, &written, nullptr));

    testing::internal::CaptureStderr();
    std::int32_t result = configure_port(file, kBaudRate, kReadIntervalMs);
    std::string complaint = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, -1);
    EXPECT_EQ(complaint, "Could not get Port State\n");

    LARGE_INTEGER size;
    EXPECT_TRUE(GetFileSizeEx(file, &size));
    EXPECT_EQ(size.QuadPart, static_cast<LONGLONG>(sizeof content));
    char back[sizeof content] = {};
    DWORD got = 0;
    SetFilePointer(file, 0, nullptr, FILE_BEGIN);
    EXPECT_TRUE(ReadFile(file, back, sizeof back, &got, nullptr));
    EXPECT_EQ(std::string(back, got), std::string(content, sizeof content));
    CloseHandle(file);
    DeleteFileA(path);
}

}  // namespace
