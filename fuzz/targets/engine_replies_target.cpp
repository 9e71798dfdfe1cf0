// The engine's reply handling, as the window tool steps it: reads of any bytes in any
// state. The job's fields stay in range, and a reset is asked for only after a verify
// answer that carries the image's CRC.
#include <cstdarg>
#include <cstring>
#include <vector>

#include "engine/frame.h"
#include "engine/job_step.h"
#include "engine/seam.h"
#include "fuzz_check.h"

namespace {

constexpr std::int32_t kImageSize = 2 * kChunkSize;
constexpr int kMaxSteps = 2000;

Chunks* reads = nullptr;
std::uint32_t now_ms = 0;
int resets_sent = 0;
std::vector<std::uint8_t> last_read;

}  // namespace

std::uint32_t port_write(PortHandle, const std::uint8_t* buffer, std::uint32_t count) {
    if (count >= 3 && buffer[2] == ResetRequest) {
        ++resets_sent;
    }
    return count;
}

std::int32_t port_read(PortHandle, std::uint8_t* buffer, std::uint32_t count) {
    const std::uint8_t* chunk;
    std::size_t length;
    if (!reads->next(&chunk, &length)) {
        return 0;
    }
    length = length < count ? length : count;
    std::memcpy(buffer, chunk, length);
    last_read.assign(chunk, chunk + length);
    return static_cast<std::int32_t>(length);
}

void purge_port(PortHandle) {}
void log_message(const char* format, ...) {
    char text[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
}
void flush_log() {}
void set_status(const char* format, ...) {
    char text[128];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
}
std::uint32_t tick_count() {
    return now_ms;
}
void pause_ms(std::uint32_t milliseconds) {
    now_ms += milliseconds;
}

void fuzz_engine_replies(const std::uint8_t* data, std::size_t size) {
    if (size < 1) {
        return;
    }
    std::vector<std::uint8_t> frame(kFrameBufferSize, 0);
    // One image for every input (the engine only reads it), its CRC worked out once.
    static std::vector<std::uint8_t> image = [] {
        std::vector<std::uint8_t> bytes(kImageSize);
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
        }
        return bytes;
    }();
    static const std::uint16_t image_crc = crc16_modbus(image.data(), kImageSize);
    UpdateJob job{};
    job.port_handle = reinterpret_cast<PortHandle>(1);
    job.node_address = kNodeAddress;
    job.read_size = kFrameBufferSize;
    job.frame_buffer = frame.data();
    job.image_buffer = image.data();
    job.flash_base = kFlashBase;
    job.extended_size = kImageSize;
    job.state = Start;
    // The first byte picks the state to start reading in, as if the update had got there.
    Chunks chunks{data + 1, size - 1};
    reads = &chunks;
    now_ms = 1000;
    resets_sent = 0;
    last_read.clear();
    job_step(&job);
    job_step(&job);
    JobState start = static_cast<JobState>(Linking + data[0] % 4);  // Linking .. Resetting
    if (start != Linking) {
        enter_state(&job, start);
    }
    bool verified = start == Resetting;
    for (int step = 0; step < kMaxSteps && chunks.at < chunks.size; ++step) {
        JobState before = job.state;
        job_step(&job);
        now_ms += 10;
        FUZZ_CHECK(job.frame_length >= 0 && job.frame_length <= static_cast<std::int32_t>(kFrameBufferSize));
        FUZZ_CHECK(job.next_offset >= 0 && job.next_offset <= job.extended_size);
        FUZZ_CHECK(job.block_length > 0 && job.block_length <= kChunkSize);
        if (before == Verifying && job.state == Resetting) {
            // The reset request went out in this step: the answer just read carried the image's CRC.
            FUZZ_CHECK(last_read.size() >= static_cast<std::size_t>(kRegionReplyLength));
            FUZZ_CHECK((last_read[11] << 8 | last_read[12]) == image_crc);
            verified = true;
        }
        FUZZ_CHECK(resets_sent == 0 || verified);
        FUZZ_CHECK(job.state != Done || verified);
        if (job.state == Done || job.state == Failed) {
            break;
        }
    }
    reads = nullptr;
}
