// The engine's seam in the library. Every update runs on its caller's thread, so each call
// goes to the update of the calling thread: its line, its log lines, its stop signal.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <thread>

#include "flash/device_run.h"
#include "engine/seam.h"

namespace {

thread_local DeviceRun* current_run = nullptr;

DeviceLine* line_of(PortHandle handle) {
    return static_cast<DeviceLine*>(handle);
}

// A log line longer than this is cut: the engine's lines are far shorter.
constexpr std::size_t kMaxLogLine = 4096;

}  // namespace

void route_seam_to(DeviceRun* run) {
    current_run = run;
}

// Bytes already on the line are taken in before a request goes out, so that its line position
// parts what came before it from what can answer it. Bounded, against a line that never stops.
void take_in_waiting(DeviceLine* line) {
    constexpr int kMaxReads = 64;
    std::uint8_t chunk[4096];
    for (int i = 0; i < kMaxReads; ++i) {
        long n = read_line(&line->port, chunk, sizeof chunk, tick_count());
        if (n <= 0) {
            return;
        }
        feed_bytes(&line->reader, chunk, static_cast<std::size_t>(n));
    }
}

std::uint32_t port_write(PortHandle handle, const std::uint8_t* buffer, std::uint32_t count) {
    DeviceLine* line = line_of(handle);
    take_in_waiting(line);
    line->written_at = line_position(&line->reader);
    return write_line(&line->port, buffer, count) ? count : 0;
}

// The engine's own stepping reads this way; the library's sequence reads whole frames itself.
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
    drop_pending(&line->reader);
}

// Whole lines become log events; the rest waits for the line's end.
void log_message(const char* format, ...) {
    DeviceRun* run = current_run;
    if (!run || !run->on_event || !*run->on_event) {
        return;
    }
    char text[512];
    va_list args;
    va_start(args, format);
    int length = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (length <= 0) {
        return;
    }
    run->log_text.append(text, std::min(static_cast<std::size_t>(length), sizeof text - 1));
    std::size_t start = 0;
    for (std::size_t end; (end = run->log_text.find('\n', start)) != std::string::npos; start = end + 1) {
        vxt7::Event event;
        event.kind = vxt7::EventKind::Log;
        event.text = run->log_text.substr(start, end - start);
        post_event(run, std::move(event));
    }
    run->log_text.erase(0, start);
    if (run->log_text.size() > kMaxLogLine) {
        run->log_text.resize(kMaxLogLine);
    }
}

// Log events go out whole lines at a time, between frames.
void flush_log() {}

// The engine's status texts are the window's one-line field; the library's callers get events.
void set_status(const char*, ...) {}

// The engine pauses after a link request so that the answer is there for the next read;
// here the pause ends as soon as the line has bytes (or has gone), or on a stop, so no time
// is lost after the first answer.
void pause_ms(std::uint32_t milliseconds) {
    if (current_run) {
        wait_for_line(&current_run->line.port, milliseconds);
    } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    }
}
