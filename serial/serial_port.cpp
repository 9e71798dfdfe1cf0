// The COM port on Windows: one exclusive, synchronous handle per job.
#include "serial/serial_port.h"

#include <windows.h>

#include "serial/line_settings.h"
#include "ui/report.h"

namespace {

constexpr DWORD kTotalReadTimeoutMs = 100;

}  // namespace

void open_port(UpdateJob* job) {
    job->port_handle = CreateFileA(job->port_path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
    if (job->port_handle == INVALID_HANDLE_VALUE) {
        fatal_error("Unable to open serial port. In use already, or not present");
    }
}

std::int32_t configure_port(PortHandle handle, std::uint32_t baud_rate, std::uint32_t read_interval_ms) {
    DCB dcb;
    if (!GetCommState(handle, &dcb)) {
        log_error("Could not get Port State\n");
        return -1;
    }
    COMMTIMEOUTS timeouts;
    if (!GetCommTimeouts(handle, &timeouts)) {
        log_error("Could not read comm timeouts\n");
        return -1;
    }
    set_line_settings(&dcb, baud_rate);
    // A read ends after read_interval_ms of quiet following a byte, or 100 ms after
    // it began; writes have no limit.
    timeouts.ReadIntervalTimeout = read_interval_ms;
    timeouts.ReadTotalTimeoutMultiplier = 0;
    timeouts.ReadTotalTimeoutConstant = kTotalReadTimeoutMs;
    timeouts.WriteTotalTimeoutMultiplier = 0;
    timeouts.WriteTotalTimeoutConstant = 0;
    SetCommState(handle, &dcb);
    SetCommTimeouts(handle, &timeouts);
    SetCommMask(handle, 0);
    return 0;
}

// A failed write or read reports 0 bytes through its count; the flag adds nothing.
std::uint32_t port_write(PortHandle handle, const std::uint8_t* buffer, std::uint32_t count) {
    DWORD written = 0;
    WriteFile(handle, buffer, count, &written, nullptr);
    return written;
}

std::int32_t port_read(PortHandle handle, std::uint8_t* buffer, std::uint32_t count) {
    DWORD received = 0;
    ReadFile(handle, buffer, count, &received, nullptr);
    return static_cast<std::int32_t>(received);
}

void purge_port(PortHandle handle) {
    PurgeComm(handle, PURGE_TXCLEAR | PURGE_RXCLEAR);
    FlushFileBuffers(handle);
}

void close_port(UpdateJob* job) {
    if (job->port_handle != INVALID_HANDLE_VALUE) {
        CloseHandle(job->port_handle);
    }
    job->port_handle = INVALID_HANDLE_VALUE;
}
