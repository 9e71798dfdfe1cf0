// Frames off the line one at a time, and which reply answers which request.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "flash/reply_reader.h"
#include "engine/frame.h"
#include "tripping_crc.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// The CRC is taken before anything is appended and goes on low byte first: 0x4B37 is sent as 37
// 4B. The frame comes in by value, so the caller's bytes stay as they were.
Bytes with_trailer(Bytes frame) {
    std::uint16_t crc = crc16_modbus(frame.data(), static_cast<std::int32_t>(frame.size()));
    frame.push_back(static_cast<std::uint8_t>(crc));
    frame.push_back(static_cast<std::uint8_t>(crc >> 8));
    return frame;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// The header of a region request is 04 F3, the kind 02, then address and length with the high byte
// first: here 0x08008000 and 4.
const Bytes kLinkProbe = with_trailer({0x04, 0xF3, 0x02, 0x08, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00, 0x04});
// An answer repeats those 11 bytes, adds two bytes of region CRC and then its own trailer, 15
// bytes in all.
const Bytes kLinkAnswer = with_trailer({0x04, 0xF3, 0x02, 0x08, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00, 0x04, 0x12, 0x34});
// The same address as the link probe with a length of 0xCC000, so the two requests differ only in
// their length bytes and trailer.
const Bytes kVerifyRequest = with_trailer({0x04, 0xF3, 0x02, 0x08, 0x00, 0x80, 0x00, 0x00, 0x0C, 0xC0, 0x00});
const Bytes kVerifyAnswer = with_trailer({0x04, 0xF3, 0x02, 0x08, 0x00, 0x80, 0x00, 0x00, 0x0C, 0xC0, 0x00, 0xAB, 0xCD});
const Bytes kBlockAck = with_trailer({0x04, 0xF3, 0x01, 0x08, 0x00, 0x80, 0x00, 0x40, 0x00});
// The shortest frame here: three bytes and the trailer, with no address or length to echo.
const Bytes kResetAnswer = with_trailer({0x04, 0xF3, 0x03});
const Bytes kBanner = {'V', 'X', 'T', '7', ' ', 'a', 'p', 'p', '\r', '\n'};

// Feeds `chunks` one after another and collects every frame taken after each.
std::vector<Bytes> frames_from(const std::vector<Bytes>& chunks, ReplyReader* reader) {
    std::vector<Bytes> frames;
    Bytes frame;
    for (const Bytes& chunk : chunks) {
        feed_bytes(reader, chunk.data(), chunk.size());
        // One read may complete several frames, so the reader is drained before the next chunk
        // goes in.
        while (take_frame(reader, &frame)) {
            frames.push_back(frame);
        }
    }
    return frames;
}

// The last field is the number of bytes that must still be waiting in the reader once every chunk
// is in and every frame is out.
struct FramingCase {
    const char* what;
    std::vector<Bytes> chunks;
    std::vector<Bytes> frames;
    std::size_t left_pending;
};

TEST(ReplyReader, TakesOneFrameAtATime) {
    Bytes damaged = kBlockAck;
    // Flipping all bits of the last byte makes sure the trailer differs from the right one.
    damaged.back() ^= 0xFF;
    // Seven bytes end inside the address, so the first read holds a valid start but not even a
    // whole header.
    Bytes half(kLinkAnswer.begin(), kLinkAnswer.begin() + 7);
    Bytes rest(kLinkAnswer.begin() + 7, kLinkAnswer.end());
    const FramingCase cases[] = {
        {"a frame alone", {kBlockAck}, {kBlockAck}, 0},
        {"noise before it is dropped", {concat({{0x00, 0xFF, 0x04, 0x17}, kBlockAck})}, {kBlockAck}, 0},
        {"two link answers in one read", {concat({kLinkAnswer, kLinkAnswer})}, {kLinkAnswer, kLinkAnswer}, 0},
        {"the application's banner right behind the reset answer", {concat({kResetAnswer, kBanner})},
         {kResetAnswer}, 0},
        {"a frame split over two reads", {half, rest}, {kLinkAnswer}, 0},
        {"a false start of noise ahead of a frame", {concat({{0x04, 0xF3, 0x99}, kVerifyAnswer})}, {kVerifyAnswer}, 0},
        // A block's acknowledgement is 11 bytes: no later byte can make this one whole.
        {"a damaged trailer is no frame", {damaged}, {}, 0},
        {"a damaged frame, then a good one", {damaged, kResetAnswer}, {kResetAnswer}, 0},
        {"a lone address byte may start the next frame", {concat({kBlockAck, {0x04}})}, {kBlockAck}, 1},
    };
    for (const FramingCase& c : cases) {
        // A new reader for each case, so bytes left by one cannot complete a frame in the next.
        ReplyReader reader;
        EXPECT_EQ(frames_from(c.chunks, &reader), c.frames) << c.what;
        EXPECT_EQ(reader.pending.size(), c.left_pending) << c.what;
    }
}

TEST(ReplyReader, NoiseWithoutAFrameDoesNotPileUp) {
    ReplyReader reader;
    Bytes noise(1000, 0x55);
    // Puts a frame start in every seventh place, 143 of them in each 1000 bytes, so that the
    // reader keeps opening frames that never end.
    for (std::size_t i = 0; i < noise.size(); i += 7) {
        noise[i] = 0x04;
        if (i + 1 < noise.size()) {
            noise[i + 1] = 0xF3;
        }
    }
    EXPECT_TRUE(frames_from({noise, noise, noise}, &reader).empty());
    // 3000 bytes went in, so the limit holds only if starts that led nowhere are dropped along the
    // way.
    EXPECT_LT(reader.pending.size(), kMaxReplyLength);
}

// A region checksum answer is taken at its 15 bytes even when a valid trailer ends it
// earlier, for every CRC value where that happens, for each kind of region request.
TEST(ReplyReader, RegionAnswersAreTakenAtTheirRealLength) {
    struct Region {
        const char* what;
        std::uint32_t address;
        std::uint32_t length;
    };
    const Region regions[] = {
        {"the link probe", 0x08008000, 4},
        {"the verify of the demo image", 0x08008000, 0xCC000},
        {"the whole-region compare of two blocks", 0x08008000, 0x8000},
        {"the compare of the second block", 0x0800C000, 0x4000},
    };
    for (const Region& region : regions) {
        // These are the region CRCs for which some shorter part of the answer already ends in a
        // valid trailer; the assertion in the loop checks this for each one.
        std::vector<std::uint16_t> values = tripping_crc::tripping_values(region.address, region.length);
        // One value in 256 or so: a short early trailer at 13 bytes and 256 at 14.
        EXPECT_GE(values.size(), 200u) << region.what;
        // About 257 are expected. For any first CRC byte, one second byte equals the low half of
        // the CRC so far; the next CRC then begins with the high half, so the trailer at 14 bytes
        // matches by itself.
        EXPECT_LE(values.size(), 320u) << region.what;
        for (std::uint16_t crc : values) {
            Bytes answer = tripping_crc::region_answer(region.address, region.length, crc);
            ASSERT_LT(tripping_crc::earliest_trailer(answer), answer.size());
            // The false start in front and the reset answer behind show a wrong cut on either
            // side: an answer taken at 13 or 14 bytes would come out short.
            Bytes noise_then_answer = concat({{0x04, 0xF3, 0x55}, answer, kResetAnswer});
            // Fed byte by byte, the reader really sees the answer end at its early trailer and has
            // to wait for the rest. In one read the whole answer is already there.
            std::vector<Bytes> one_byte_reads;
            for (std::uint8_t byte : noise_then_answer) {
                one_byte_reads.push_back({byte});
            }
            ReplyReader whole, bytewise;
            EXPECT_EQ(frames_from({noise_then_answer}, &whole), (std::vector<Bytes>{answer, kResetAnswer}))
                << region.what << " crc " << crc;
            EXPECT_EQ(frames_from(one_byte_reads, &bytewise), (std::vector<Bytes>{answer, kResetAnswer}))
                << region.what << " crc " << crc;
            // The request has the same header, so the answer must match it whatever CRC it
            // carries.
            Bytes request = tripping_crc::with_trailer(tripping_crc::region_header(region.address, region.length));
            EXPECT_TRUE(reply_answers(request.data(), request.size(), answer.data(), answer.size()));
        }
    }
}

// A kind of unknown length still ends at its earliest valid trailer.
TEST(ReplyReader, AnUnknownKindEndsAtItsEarliestTrailer) {
    // Seven bytes with the trailer. The acknowledgement right behind it would be lost or joined on
    // if the reader waited for more.
    Bytes odd = tripping_crc::with_trailer({0x04, 0xF3, 0x7E, 0x01, 0x02});
    ReplyReader reader;
    EXPECT_EQ(frames_from({concat({odd, kBlockAck})}, &reader), (std::vector<Bytes>{odd, kBlockAck}));
}

// The work per byte is bounded by the starts open in the last few bytes, and what stays
// pending by the longest reply, however many starts the line brings.
TEST(ReplyReader, AFloodOfStartsKeepsLittle) {
    Bytes flood;
    for (int i = 0; i < 4096; ++i) {
        flood.insert(flood.end(), {0x04, 0xF3});
    }
    ReplyReader reader;
    Bytes frame;
    // Steps of three split every second pair: the first read is 04 F3 04, the next F3 04 F3. The
    // last read has only two bytes, as 8192 is not a multiple of three.
    for (std::size_t i = 0; i < flood.size(); i += 3) {
        feed_bytes(&reader, flood.data() + i, std::min<std::size_t>(3, flood.size() - i));
        EXPECT_FALSE(take_frame(&reader, &frame));
        ASSERT_LT(reader.pending.size(), kMaxReplyLength);
        // A start takes two bytes, so the bytes that may stay pending have room for at most half
        // as many starts.
        ASSERT_LE(reader.candidates.size(), kMaxReplyLength / 2);
    }
    feed_bytes(&reader, kVerifyAnswer.data(), kVerifyAnswer.size());
    // The starts still open from the flood must not hide a real answer that follows them.
    EXPECT_TRUE(take_frame(&reader, &frame));
    EXPECT_EQ(frame, kVerifyAnswer);
}

struct AnswerCase {
    const char* what;
    Bytes request;
    Bytes reply;
    bool answers;
};

TEST(ReplyReader, AReplyAnswersOnlyTheRequestWhoseHeaderItEchoes) {
    // Nine header bytes, 16384 of data and the trailer make 16395 bytes, while the acknowledgement
    // repeats only the first nine. Matching therefore cannot compare whole frames.
    Bytes block_request = concat({{0x04, 0xF3, 0x01, 0x08, 0x00, 0x80, 0x00, 0x40, 0x00}, Bytes(0x4000, 0xA5)});
    block_request = with_trailer(block_request);
    // The address is one block further on, 0x0800C000, so only the echoed address tells a late
    // acknowledgement of the block before from the right one.
    Bytes next_block = with_trailer(concat({{0x04, 0xF3, 0x01, 0x08, 0x00, 0xC0, 0x00, 0x40, 0x00}, Bytes(0x4000, 0)}));
    // Header and trailer without the two CRC bytes are the very bytes of the request, so a line
    // that merely echoes what was sent must not pass for an answer.
    Bytes short_verify = with_trailer({0x04, 0xF3, 0x02, 0x08, 0x00, 0x80, 0x00, 0x00, 0x0C, 0xC0, 0x00});
    const AnswerCase cases[] = {
        {"the link answer", kLinkProbe, kLinkAnswer, true},
        {"the verify answer", kVerifyRequest, kVerifyAnswer, true},
        {"a late link answer is no verify answer", kVerifyRequest, kLinkAnswer, false},
        {"a verify answer too short to carry the CRC", kVerifyRequest, short_verify, false},
        {"a block's acknowledgement", block_request, kBlockAck, true},
        {"the previous block's acknowledgement", next_block, kBlockAck, false},
        {"a link answer is no block acknowledgement", block_request, kLinkAnswer, false},
        {"the reset answer", with_trailer({0x04, 0xF3, 0x03}), kResetAnswer, true},
        {"a block acknowledgement is no reset answer", with_trailer({0x04, 0xF3, 0x03}), kBlockAck, false},
    };
    for (const AnswerCase& c : cases) {
        EXPECT_EQ(reply_answers(c.request.data(), c.request.size(), c.reply.data(), c.reply.size()), c.answers)
            << c.what;
    }
}

}  // namespace
