/*
 * Takes the place of the serial port, console, status line and clock, so the engine runs with no
 * hardware and no real waiting. A write is recorded and, when boot loader behaviour is switched
 * on, answered at once into a queue; a later read takes one entry from that queue. All state is
 * global, so reset has to run before a test relies on it. Time stands still until a pause or a
 * test moves it.
 */
#include "fakes.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "engine/frame.h"
#include "engine/seam.h"

namespace fake {

Device device;
std::uint32_t now_ms;
std::string log;
std::string log_with_flushes;
std::vector<std::string> statuses;

// Index 0 of the flash stands for kFlashBase, so addresses in requests must lie within 0x100000
// bytes above it.
constexpr std::size_t kFlashSize = 0x100000;

void reset(PortHandle handle) {
    device = Device{};
    device.handle = handle;
    device.flash.assign(kFlashSize, 0xFF);
    now_ms = 0;
    log.clear();
    log_with_flushes.clear();
    statuses.clear();
}

Bytes with_trailer(Bytes bytes) {
    std::uint16_t crc = crc16_modbus(bytes.data(), static_cast<std::int32_t>(bytes.size()));
    // Low byte first: a CRC of 0x3543 is appended as 43 35.
    bytes.push_back(static_cast<std::uint8_t>(crc));
    bytes.push_back(static_cast<std::uint8_t>(crc >> 8));
    return bytes;
}

namespace {

std::uint32_t be32(const std::uint8_t* at) {
    return (std::uint32_t{at[0]} << 24) | (std::uint32_t{at[1]} << 16) | (std::uint32_t{at[2]} << 8) | at[3];
}

std::string format(const char* format, va_list args) {
    // Longer text is cut to 511 characters and the terminator.
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    return text;
}

void answer(const Bytes& request) {
    switch (request.at(2)) {
    case RegionChecksumRequest: {
        std::uint32_t offset = be32(&request[3]) - kFlashBase;
        std::uint32_t length = be32(&request[7]);
        std::uint16_t crc = crc16_modbus(device.flash.data() + offset, static_cast<std::int32_t>(length));
        // The link probe asks for 4 bytes and keeps its right CRC, so a run can get as far as the
        // verify request.
        if (device.wrong_verify_crc && length > 4) {
            crc ^= 0x0101;
        }
        // The answer echoes the 11 header bytes, then adds the CRC high byte first and the trailer
        // low byte first, 15 bytes in all.
        Bytes reply(request.begin(), request.begin() + 11);
        reply.push_back(static_cast<std::uint8_t>(crc >> 8));
        reply.push_back(static_cast<std::uint8_t>(crc));
        device.replies.push_back(with_trailer(reply));
        break;
    }
    case WriteBlockRequest: {
        std::uint32_t offset = be32(&request[3]) - kFlashBase;
        std::copy(request.begin() + 9, request.end() - 2, device.flash.begin() + offset);
        device.replies.push_back(with_trailer(Bytes(request.begin(), request.begin() + 9)));
        break;
    }
    case ResetRequest:
        device.replies.push_back(with_trailer(Bytes(request.begin(), request.begin() + 3)));
        break;
    }
}

}  // namespace

}  // namespace fake

std::uint32_t port_write(PortHandle handle, const std::uint8_t* buffer, std::uint32_t count) {
    if (handle != fake::device.handle) {
        return 0;
    }
    fake::device.requests.emplace_back(buffer, buffer + count);
    if (fake::device.answer_like_boot_loader) {
        // A request that goes unanswered has still been recorded, so tests can count probes sent
        // to a silent device.
        if (fake::device.unanswered_requests > 0) {
            --fake::device.unanswered_requests;
        } else {
            fake::answer(fake::device.requests.back());
        }
    }
    return count;
}

std::int32_t port_read(PortHandle handle, std::uint8_t* buffer, std::uint32_t count) {
    // Counted before the checks, so a read that finds nothing counts too.
    ++fake::device.reads;
    if (handle != fake::device.handle || fake::device.replies.empty()) {
        return 0;
    }
    fake::Bytes reply = fake::device.replies.front();
    fake::device.replies.pop_front();
    // Bytes beyond count are dropped with the queue entry, not kept for the next read.
    std::size_t n = std::min<std::size_t>(reply.size(), count);
    std::copy_n(reply.begin(), n, buffer);
    return static_cast<std::int32_t>(n);
}

void purge_port(PortHandle handle) {
    if (handle == fake::device.handle) {
        ++fake::device.purges;
        fake::device.replies.clear();
    }
}

void log_message(const char* format, ...) {
    va_list args;
    va_start(args, format);
    // A va_list can be walked once, so the text is formatted once and added to both logs.
    std::string text = fake::format(format, args);
    va_end(args);
    fake::log += text;
    fake::log_with_flushes += text;
}

void flush_log() {
    fake::log_with_flushes += "<FLUSH>";
}

void set_status(const char* format, ...) {
    va_list args;
    va_start(args, format);
    fake::statuses.push_back(fake::format(format, args));
    va_end(args);
}

std::uint32_t tick_count() {
    return fake::now_ms;
}

void pause_ms(std::uint32_t milliseconds) {
    fake::now_ms += milliseconds;
}
