/*
 * Checks the wire format byte by byte, with no port or clock involved. A fixture owns the buffers
 * that the job structure points into; a test either builds a request and compares its bytes, or
 * copies a reply in and asks whether it is accepted. The CRC is pinned against fixed values, which
 * lets other tests use the same routine to make trailers. Address, length and device CRC fields
 * travel high byte first, the two-byte trailer low byte first.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/frame.h"
#include "fakes.h"

namespace {

using fake::Bytes;

// The job holds raw pointers into frame and image, so neither vector may be resized while the job
// is in use.
struct FrameJob {
    // The 0xAA fill lets a test tell bytes a builder wrote from bytes it left alone.
    Bytes frame = Bytes(kFrameBufferSize, 0xAA);
    Bytes image;
    UpdateJob job{};

    explicit FrameJob(std::int32_t image_size = kChunkSize) : image(static_cast<std::size_t>(image_size), 0) {
        job.frame_buffer = frame.data();
        job.read_size = kFrameBufferSize;
        job.node_address = kNodeAddress;
        job.flash_base = kFlashBase;
        job.image_buffer = image.data();
        job.extended_size = image_size;
        job.block_length = kChunkSize;
    }
    // Cuts the buffer to frame_length, so a comparison checks the reported length as well as the
    // bytes.
    Bytes built() const { return Bytes(frame.begin(), frame.begin() + job.frame_length); }
    void receive(const Bytes& reply) {
        std::copy(reply.begin(), reply.end(), frame.begin());
        job.frame_length = static_cast<std::int32_t>(reply.size());
    }
};

TEST(Crc16Modbus, PublishedVectors) {
    const std::uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    const std::uint8_t node[] = {0x04};
    const std::uint8_t node_function[] = {0x04, 0xF3};
    // A count of zero or less reads nothing and gives the start value 0xFFFF.
    struct Case { const std::uint8_t* bytes; std::int32_t count; std::uint16_t crc; } cases[] = {
        {digits, 9, 0x4B37}, {digits, 0, 0xFFFF}, {digits, -1, 0xFFFF}, {digits, INT32_MIN, 0xFFFF},
        {node, 1, 0x83BE},   {node_function, 2, 0x3543},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(crc16_modbus(c.bytes, c.count), c.crc) << "count " << c.count;
    }
}

TEST(FrameChecksum, CoversAllButTheTrailer) {
    FrameJob f;
    f.frame[0] = 0x04;
    f.frame[1] = 0xF3;
    // Length 4 covers 04 F3 and gives 0x3543; length 3 covers 04 alone. Lengths 0 to 2 leave
    // nothing in front of the trailer, hence the CRC start value.
    struct Case { std::int32_t length; std::uint16_t crc; } cases[] = {
        {0, 0xFFFF}, {1, 0xFFFF}, {2, 0xFFFF}, {3, 0x83BE}, {4, 0x3543},
    };
    for (const Case& c : cases) {
        f.job.frame_length = c.length;
        EXPECT_EQ(frame_checksum(&f.job), c.crc) << "frame length " << c.length;
    }
}

TEST(Requests, ExactBytes) {
    FrameJob f;
    build_region_request(&f.job, kFlashBase, 4);
    EXPECT_EQ(f.built(), (Bytes{0x04, 0xF3, 0x02, 0x08, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00, 0x04, 0xE0, 0xDD}));

    build_region_request(&f.job, kFlashBase, 0xCC000);
    EXPECT_EQ(f.built(), (Bytes{0x04, 0xF3, 0x02, 0x08, 0x00, 0x80, 0x00, 0x00, 0x0C, 0xC0, 0x00, 0x71, 0x1D}));

    build_reset_request(&f.job);
    EXPECT_EQ(f.built(), (Bytes{0x04, 0xF3, 0x03, 0x34, 0xF0}));

    const std::uint8_t data[] = {1, 2, 3, 4};
    std::memcpy(f.image.data(), data, sizeof data);
    f.job.block_length = 4;
    build_block_request(&f.job);
    // A block header carries a two-byte length, here 00 04, where a region request carries four
    // bytes.
    EXPECT_EQ(f.built(),
              (Bytes{0x04, 0xF3, 0x01, 0x08, 0x00, 0x80, 0x00, 0x00, 0x04, 0x01, 0x02, 0x03, 0x04, 0x97, 0xD3}));
}

TEST(Requests, OnlyTheNodeAddressLowByteIsSent) {
    FrameJob f;
    f.job.node_address = 0x12345604;
    build_reset_request(&f.job);
    EXPECT_EQ(f.built(), (Bytes{0x04, 0xF3, 0x03, 0x34, 0xF0}));
}

TEST(Requests, FullBlockAtAnOffset) {
    FrameJob f(3 * kChunkSize);
    for (std::size_t i = 0; i < f.image.size(); ++i) {
        f.image[i] = static_cast<std::uint8_t>(i * 7 + 3);
    }
    // Offset 0x8000 from the flash base 0x08008000 gives address 0x08010000, sent as 08 01 00 00.
    f.job.next_offset = 2 * kChunkSize;
    build_block_request(&f.job);

    // 9 header bytes, 16384 data bytes and 2 trailer bytes.
    ASSERT_EQ(f.job.frame_length, 16395);
    Bytes header(f.frame.begin(), f.frame.begin() + 9);
    EXPECT_EQ(header, (Bytes{0x04, 0xF3, 0x01, 0x08, 0x01, 0x00, 0x00, 0x40, 0x00}));
    EXPECT_TRUE(std::equal(f.frame.begin() + 9, f.frame.begin() + 9 + kChunkSize, f.image.begin() + 2 * kChunkSize));
    EXPECT_EQ(f.built(), fake::with_trailer(Bytes(f.frame.begin(), f.frame.begin() + 16393)));
    // The rest of the buffer is untouched: the largest request leaves 5 bytes to spare.
    EXPECT_EQ(f.frame[16395], 0xAA);
}

TEST(Replies, AcceptedByLengthAndTrailerOnly) {
    // FF FF is the CRC of no data and would match as a trailer, so the length has to be checked as
    // well; the shortest frame accepted here has 4 bytes.
    struct Case { std::string name; Bytes reply; bool accepted; } cases[] = {
        {"empty", {}, false},
        {"one byte", {0xFF}, false},
        {"two bytes", {0xFF, 0xFF}, false},
        {"three bytes with a valid CRC of the first", {0x04, 0xBE, 0x83}, false},
        {"node and function with trailer", {0x04, 0xF3, 0x43, 0x35}, true},
        {"swapped trailer", {0x04, 0xF3, 0x35, 0x43}, false},
        {"foreign node and function", fake::with_trailer({0x07, 0x10, 0x55}), true},
        {"damaged last byte", [] { Bytes b = fake::with_trailer({0x04, 0xF3, 0x01}); b.back() ^= 1; return b; }(),
         false},
    };
    for (const Case& c : cases) {
        FrameJob f;
        f.receive(c.reply);
        EXPECT_EQ(check_reply(&f.job), c.accepted) << c.name;
    }
}

TEST(Replies, DeviceCrcIsBigEndianAtOffsets11And12) {
    FrameJob f;
    Bytes reply{0x04, 0xF3, 0x02, 0x08, 0x00, 0x80, 0x00, 0x00, 0x0C, 0xC0, 0x00, 0x12, 0x34};
    f.receive(fake::with_trailer(reply));
    ASSERT_TRUE(check_reply(&f.job));
    EXPECT_EQ(reply_region_crc(&f.job), 0x1234);
}

}  // namespace
