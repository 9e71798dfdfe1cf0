#include "flash/reply_reader.h"

#include <algorithm>
#include <cstring>

#include "engine/frame.h"
#include "engine/update_job.h"

namespace {

constexpr std::size_t kTrailerLength = 2;
constexpr std::size_t kDeviceCrcLength = 2;
// The header bytes a reply echoes: address, function and sub-command, then the
// request's address and length fields where it has them.
constexpr std::size_t kRegionEcho = 11;
constexpr std::size_t kBlockEcho = 9;
constexpr std::size_t kResetEcho = 3;

bool starts_frame(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    if (bytes[at] != static_cast<std::uint8_t>(kNodeAddress)) {
        return false;
    }
    return at + 1 == bytes.size() || bytes[at + 1] == kFunctionCode;
}

// Length of the frame that starts at `at`, or 0 when no valid trailer ends one yet.
std::size_t frame_length_at(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    std::size_t available = std::min(bytes.size() - at, kMaxReplyLength);
    for (std::size_t n = static_cast<std::size_t>(kMinReplyLength); n <= available; ++n) {
        const std::uint8_t* frame = bytes.data() + at;
        std::uint16_t trailer = static_cast<std::uint16_t>(frame[n - 2] | frame[n - 1] << 8);
        if (crc16_modbus(frame, static_cast<std::int32_t>(n - kTrailerLength)) == trailer) {
            return n;
        }
    }
    return 0;
}

}  // namespace

void feed_bytes(ReplyReader* reader, const std::uint8_t* bytes, std::size_t count) {
    reader->pending.insert(reader->pending.end(), bytes, bytes + count);
}

bool take_frame(ReplyReader* reader, std::vector<std::uint8_t>* frame) {
    std::vector<std::uint8_t>& pending = reader->pending;
    std::size_t keep_from = pending.size();
    for (std::size_t at = 0; at < pending.size(); ++at) {
        if (!starts_frame(pending, at)) {
            continue;
        }
        if (std::size_t length = frame_length_at(pending, at)) {
            frame->assign(pending.begin() + static_cast<std::ptrdiff_t>(at),
                          pending.begin() + static_cast<std::ptrdiff_t>(at + length));
            pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(at + length));
            return true;
        }
        // A start that may still be completed by bytes to come.
        if (keep_from == pending.size() && pending.size() - at < kMaxReplyLength) {
            keep_from = at;
        }
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(keep_from));
    return false;
}

bool reply_answers(const std::uint8_t* request, std::size_t request_length, const std::uint8_t* reply,
                   std::size_t reply_length) {
    if (request_length < kResetEcho) {
        return false;
    }
    std::size_t echo = 0;
    std::size_t carried = 0;
    switch (request[2]) {
    case RegionChecksumRequest:
        echo = kRegionEcho;
        carried = kDeviceCrcLength;
        break;
    case WriteBlockRequest:
        echo = kBlockEcho;
        break;
    case ResetRequest:
        echo = kResetEcho;
        break;
    default:
        return false;
    }
    if (request_length < echo || reply_length < echo + carried + kTrailerLength) {
        return false;
    }
    return std::memcmp(request, reply, echo) == 0;
}
