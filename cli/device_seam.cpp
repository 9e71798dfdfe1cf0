// The engine's seam on the command line. Every update runs on a thread of its own, so
// each call goes to the update of the calling thread: its line, its log, its status.
#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "cli/detail_log.h"
#include "cli/device_run.h"
#include "engine/seam.h"

namespace {

thread_local DeviceRun* current_run = nullptr;

DeviceLine* line_of(PortHandle handle) {
    return static_cast<DeviceLine*>(handle);
}

}  // namespace

void route_seam_to(DeviceRun* run) {
    current_run = run;
}

std::uint32_t port_write(PortHandle handle, const std::uint8_t* buffer, std::uint32_t count) {
    DeviceLine* line = line_of(handle);
    return write_line(&line->port, buffer, count) ? count : 0;
}

// The engine's own stepping reads this way; the command line's sequence reads whole frames itself.
std::int32_t port_read(PortHandle handle, std::uint8_t* buffer, std::uint32_t count) {
    DeviceLine* line = line_of(handle);
    constexpr std::uint32_t kReadLimitMs = 100;
    std::uint32_t deadline = tick_count() + kReadLimitMs;
    std::vector<std::uint8_t> frame;
    std::uint8_t chunk[256];
    while (!take_frame(&line->reader, &frame)) {
        long n = read_line(&line->port, chunk, sizeof chunk, deadline);
        if (n <= 0) {
            return 0;
        }
        feed_bytes(&line->reader, chunk, static_cast<std::size_t>(n));
    }
    std::uint32_t length = std::min(count, static_cast<std::uint32_t>(frame.size()));
    std::copy(frame.begin(), frame.begin() + length, buffer);
    return static_cast<std::int32_t>(length);
}

void purge_port(PortHandle handle) {
    DeviceLine* line = line_of(handle);
    purge_line(&line->port);
    line->reader = ReplyReader{};
}

void log_message(const char* format, ...) {
    DeviceRun* run = current_run;
    if (!run || !run->log) {
        return;
    }
    char text[512];
    va_list args;
    va_start(args, format);
    int length = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (length > 0) {
        run->log_text.append(text, std::min(static_cast<std::size_t>(length), sizeof text - 1));
        detail_log_lines(run->log, device_name(run), &run->log_text);
    }
}

void flush_log() {
    if (current_run && current_run->log) {
        detail_log_flush(current_run->log);
    }
}

// The engine's status texts are the window's one-line field; the command line shows its own
// progress lines (console.cpp) instead.
void set_status(const char*, ...) {}

// The engine pauses after a link request so that the answer is there for the next read;
// here the pause ends as soon as the line has bytes (or has gone), or on a signal, so no
// time is lost after the first answer.
void pause_ms(std::uint32_t milliseconds) {
    if (current_run) {
        wait_for_line(&current_run->line.port, milliseconds);
    } else {
        wait_for_interrupt(milliseconds);
    }
}
