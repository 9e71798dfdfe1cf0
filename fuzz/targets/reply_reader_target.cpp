// The reply reader fed arbitrary chunks: every frame it gives starts 04 F3, ends in a valid
// trailer and has its kind's length; what it keeps, and so its work per byte, stays bounded.
#include <vector>

#include "flash/reply_reader.h"
#include "engine/frame.h"
#include "fuzz_check.h"

void fuzz_reply_reader(const std::uint8_t* data, std::size_t size) {
    ReplyReader reader;
    Chunks chunks{data, size};
    const std::uint8_t* chunk;
    std::size_t length;
    std::vector<std::uint8_t> frame;
    std::size_t fed = 0;
    std::size_t taken = 0;
    while (chunks.next(&chunk, &length)) {
        feed_bytes(&reader, chunk, length);
        fed += length;
        // Open starts lie among the last kMaxReplyLength bytes, one in two bytes at most;
        // whole frames not yet taken come on top.
        std::size_t open = 0;
        for (const ReplyCandidate& c : reader.candidates) {
            open += c.length == 0;
        }
        FUZZ_CHECK(open <= kMaxReplyLength / 2);
        while (take_frame(&reader, &frame)) {
            FUZZ_CHECK(frame.size() >= static_cast<std::size_t>(kMinReplyLength));
            FUZZ_CHECK(frame[0] == 0x04 && frame[1] == 0xF3);
            std::uint16_t trailer = static_cast<std::uint16_t>(frame[frame.size() - 2] | frame[frame.size() - 1] << 8);
            FUZZ_CHECK(crc16_modbus(frame.data(), static_cast<std::int32_t>(frame.size() - 2)) == trailer);
            std::size_t kind = frame.size() >= 3 ? frame[2] : 0;
            if (kind == RegionChecksumRequest) {
                FUZZ_CHECK(frame.size() == static_cast<std::size_t>(kRegionReplyLength));
            } else if (kind == WriteBlockRequest) {
                FUZZ_CHECK(frame.size() == static_cast<std::size_t>(kBlockReplyLength));
            } else if (kind == ResetRequest) {
                FUZZ_CHECK(frame.size() == static_cast<std::size_t>(kResetReplyLength));
            } else {
                FUZZ_CHECK(frame.size() <= kMaxReplyLength);
            }
            taken += frame.size();
        }
        FUZZ_CHECK(reader.pending.size() < kMaxReplyLength);
        FUZZ_CHECK(taken + reader.pending.size() <= fed);
        for (const ReplyCandidate& c : reader.candidates) {
            FUZZ_CHECK(c.start < reader.pending.size() && reader.pending[c.start] == 0x04);
        }
    }
}
