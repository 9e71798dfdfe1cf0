// The serial line on Windows: one exclusive, synchronous COM port handle per device.
#include <windows.h>

#include <cstdio>

#include "flash/platform.h"
#include "flash/win32/port_name.h"
#include "engine/seam.h"
#include "serial/line_settings.h"

namespace {

// A read waits in slices of at most this long, so a stop ends it soon.
constexpr std::uint32_t kReadSliceMs = 50;
// With flow control off a UART drains at the line rate, so a port that takes no byte for this
// long is a USB device that stopped reading: the write fails instead of hanging the update.
constexpr DWORD kWriteStallMs = 5000;
// wait_for_line looks at the input queue this often.
constexpr std::uint32_t kQueuePollMs = 1;

HANDLE handle_of(const SerialLine* line) {
    return reinterpret_cast<HANDLE>(line->handle);
}

bool is_open(const SerialLine* line) {
    return handle_of(line) != INVALID_HANDLE_VALUE;
}

// Milliseconds until the deadline, 0 once it has passed; the unsigned difference read as
// signed keeps this right across the counter's wrap.
std::uint32_t remaining_ms(std::uint32_t deadline) {
    std::int32_t left = static_cast<std::int32_t>(deadline - tick_count());
    return left > 0 ? static_cast<std::uint32_t>(left) : 0;
}

// Sleeps up to `milliseconds`; the line's stop signal ends it at once.
void wait_for_stop(const SerialLine* line, std::uint32_t milliseconds) {
    if (line->stop != nullptr) {
        WaitForSingleObject(reinterpret_cast<HANDLE>(line->stop->wait_handle), milliseconds);
    } else {
        Sleep(milliseconds);
    }
}

// The system's text for an error code, on one line.
std::string system_text(DWORD error) {
    char text[256];
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, text,
                                  sizeof text, nullptr);
    while (length > 0 && (text[length - 1] == '\r' || text[length - 1] == '\n' || text[length - 1] == '.' ||
                          text[length - 1] == ' ')) {
        --length;
    }
    char code[32];
    std::snprintf(code, sizeof code, "error %lu", static_cast<unsigned long>(error));
    return length > 0 ? std::string(text, length) + " (" + code + ")" : std::string(code);
}

std::string open_error(const std::string& name, DWORD error) {
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return "no such port " + name + ": check the cable";
    default: return "cannot open " + name + ": " + system_text(error);
    }
}

// Sets the line, then reads it back: a driver may take SetCommState and keep something else.
// Parity is not read back: under Wine the port is a pty, which carries bytes and reports no
// parity whatever it was given; a Windows driver without even parity fails SetCommState.
// The port may be as anything left it (an earlier run, a killed one, another program): under
// Wine a pty left with its parity checks on refuses even parity outright (error 87), so the
// line goes through no parity first, which every port takes, and then to 8E1.
bool set_line(HANDLE port, DWORD baud_rate) {
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(port, &dcb)) {
        return false;
    }
    set_line_settings(&dcb, baud_rate);
    DCB no_parity = dcb;
    no_parity.Parity = NOPARITY;
    SetCommState(port, &no_parity);  // a refusal shows in the settings that count, next
    if (!SetCommState(port, &dcb)) {
        return false;
    }
    DCB back{};
    back.DCBlength = sizeof back;
    if (!GetCommState(port, &back)) {
        return false;
    }
    return back.BaudRate == baud_rate && back.ByteSize == 8 && back.StopBits == ONESTOPBIT && !back.fOutxCtsFlow &&
           !back.fOutxDsrFlow && !back.fOutX && !back.fInX && back.fRtsControl != RTS_CONTROL_HANDSHAKE &&
           back.fDtrControl != DTR_CONTROL_HANDSHAKE;
}

// A read returns as soon as bytes are there, or after `wait_ms` (> 0) with none. Writes give
// up after kWriteStallMs without progress.
bool set_timeouts(HANDLE port, std::uint32_t wait_ms) {
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = MAXDWORD;
    timeouts.ReadTotalTimeoutMultiplier = MAXDWORD;
    timeouts.ReadTotalTimeoutConstant = wait_ms;
    timeouts.WriteTotalTimeoutMultiplier = 0;
    timeouts.WriteTotalTimeoutConstant = kWriteStallMs;
    return SetCommTimeouts(port, &timeouts) != 0;
}

// The bytes waiting in the port's input queue; false once the port has failed. A read that
// times out says nothing of the line (under Wine it goes on returning nothing after a
// hang-up), but this fails once the device has gone.
bool input_queue(HANDLE port, DWORD* waiting) {
    DWORD errors = 0;
    COMSTAT status{};
    if (!ClearCommError(port, &errors, &status)) {
        return false;
    }
    *waiting = status.cbInQue;
    return true;
}

// Up to `count` of the bytes the port holds now, at once.
bool read_waiting(HANDLE port, std::uint8_t* buffer, DWORD count, DWORD* received) {
    *received = 0;
    DWORD waiting = 0;
    if (!input_queue(port, &waiting)) {
        return false;
    }
    return waiting == 0 || ReadFile(port, buffer, waiting < count ? waiting : count, received, nullptr) != 0;
}

long lose_line(SerialLine* line) {
    line->line_lost = true;
    return -1;
}

}  // namespace

LineOpenResult open_line(const std::string& path, std::uint32_t baud_rate, SerialLine* line, std::string* error) {
    line->handle = reinterpret_cast<std::intptr_t>(INVALID_HANDLE_VALUE);
    line->path = path;
    line->line_lost = false;
    std::string name = port_identity(path);
    // Share mode 0: the port is this process's alone, and one that another program holds fails.
    HANDLE port = CreateFileA(device_path_of(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (port == INVALID_HANDLE_VALUE) {
        DWORD saved = GetLastError();
        if (saved == ERROR_ACCESS_DENIED || saved == ERROR_SHARING_VIOLATION) {
            *error = "another program holds " + name + ": close it and run again";
            return LineOpenResult::Held;
        }
        *error = open_error(name, saved);
        return saved == ERROR_FILE_NOT_FOUND || saved == ERROR_PATH_NOT_FOUND ? LineOpenResult::Missing
                                                                              : LineOpenResult::Failed;
    }
    DCB probe{};
    probe.DCBlength = sizeof probe;
    if (!GetCommState(port, &probe)) {
        CloseHandle(port);
        *error = name + " is not a serial port";
        return LineOpenResult::Failed;
    }
    if (!set_line(port, baud_rate) || !set_timeouts(port, kReadSliceMs)) {
        CloseHandle(port);
        *error = name + " does not take the line settings (" + std::to_string(baud_rate) + " 8E1)";
        return LineOpenResult::Failed;
    }
    SetCommMask(port, 0);
    line->handle = reinterpret_cast<std::intptr_t>(port);
    return LineOpenResult::Opened;
}

long read_line(SerialLine* line, std::uint8_t* buffer, std::size_t capacity, std::uint32_t deadline) {
    if (!is_open(line) || line->line_lost) {
        return -1;
    }
    if (capacity == 0) {
        return 0;
    }
    DWORD wanted = capacity > MAXDWORD ? MAXDWORD : static_cast<DWORD>(capacity);
    for (;;) {
        if (stop_requested(line->stop)) {
            return 0;  // bytes that came with it stay in the port for the next read
        }
        DWORD received = 0;
        if (!read_waiting(handle_of(line), buffer, wanted, &received)) {
            return lose_line(line);  // access denied, bad command, aborted, not connected: unplugged
        }
        if (received > 0) {
            return static_cast<long>(received);
        }
        std::uint32_t left = remaining_ms(deadline);
        if (left == 0) {
            return 0;
        }
        // The wait is for one byte: Windows ends a longer read as soon as bytes come, but Wine
        // only at its time-out.
        if (!set_timeouts(handle_of(line), left < kReadSliceMs ? left : kReadSliceMs) ||
            !ReadFile(handle_of(line), buffer, 1, &received, nullptr)) {
            return lose_line(line);
        }
        if (received > 0) {
            DWORD more = 0;
            if (wanted > 1 && !read_waiting(handle_of(line), buffer + 1, wanted - 1, &more)) {
                return lose_line(line);
            }
            return static_cast<long>(1 + more);
        }
    }
}

bool write_line(SerialLine* line, const std::uint8_t* bytes, std::size_t count) {
    if (!is_open(line) || line->line_lost) {
        return false;
    }
    std::size_t done = 0;
    while (done < count) {
        std::size_t rest = count - done;
        DWORD chunk = rest > MAXDWORD ? MAXDWORD : static_cast<DWORD>(rest);
        DWORD written = 0;
        // A write that times out returns success with what it took: only no progress at all is a stall.
        if (!WriteFile(handle_of(line), bytes + done, chunk, &written, nullptr) || written == 0) {
            lose_line(line);
            return false;
        }
        done += written;
    }
    return true;
}

void wait_for_line(SerialLine* line, std::uint32_t milliseconds) {
    if (!is_open(line)) {
        wait_for_stop(line, milliseconds);
        return;
    }
    std::uint32_t deadline = tick_count() + milliseconds;
    for (;;) {
        DWORD waiting = 0;
        if (!input_queue(handle_of(line), &waiting)) {
            lose_line(line);
            return;
        }
        if (waiting > 0 || stop_requested(line->stop)) {
            return;
        }
        std::uint32_t left = remaining_ms(deadline);
        if (left == 0) {
            return;
        }
        wait_for_stop(line, left < kQueuePollMs ? left : kQueuePollMs);
    }
}

void purge_line(SerialLine* line) {
    if (is_open(line)) {
        PurgeComm(handle_of(line), PURGE_TXCLEAR | PURGE_RXCLEAR);
    }
}

void close_line(SerialLine* line) {
    if (!is_open(line)) {
        return;
    }
    CloseHandle(handle_of(line));
    line->handle = reinterpret_cast<std::intptr_t>(INVALID_HANDLE_VALUE);
}
