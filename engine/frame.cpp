/*
 * Builds requests in the job's frame buffer and judges replies read into that same buffer, so a
 * request is gone once a reply is read. Each builder writes a header and its fields, then
 * finish_frame sets frame_length and appends a CRC; the reply checks recompute that CRC. Fields
 * are written high byte first, the trailer low byte first.
 */
#include "engine/frame.h"

#include <array>
#include <cstring>

namespace {

constexpr std::uint16_t kCrcPolynomial = 0xA001;  // 0x8005 bit-reversed

void put_be32(std::uint8_t* at, std::uint32_t value) {
    at[0] = static_cast<std::uint8_t>(value >> 24);
    at[1] = static_cast<std::uint8_t>(value >> 16);
    at[2] = static_cast<std::uint8_t>(value >> 8);
    at[3] = static_cast<std::uint8_t>(value);
}

void put_header(UpdateJob* job, SubCommand sub_command) {
    job->frame_buffer[0] = static_cast<std::uint8_t>(job->node_address);
    job->frame_buffer[1] = kFunctionCode;
    job->frame_buffer[2] = sub_command;
}

// Sets the frame length, then appends the CRC of everything before the trailer, low byte first.
void finish_frame(UpdateJob* job, std::int32_t length) {
    // Must come first, since frame_checksum takes its span from frame_length. For length 5 the CRC
    // covers bytes 0 to 2 and lands in 3 and 4.
    job->frame_length = length;
    std::uint16_t crc = frame_checksum(job);
    job->frame_buffer[length - 2] = static_cast<std::uint8_t>(crc);
    job->frame_buffer[length - 1] = static_cast<std::uint8_t>(crc >> 8);
}

std::uint16_t crc_byte(std::uint16_t crc, std::uint8_t byte) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit) {
        if (crc & 1) {
            crc = static_cast<std::uint16_t>((crc >> 1) ^ kCrcPolynomial);
        } else {
            crc = static_cast<std::uint16_t>(crc >> 1);
        }
    }
    return crc;
}

constexpr std::array<std::uint16_t, 256> make_crc_table() {
    std::array<std::uint16_t, 256> table{};
    for (unsigned byte = 0; byte < 256; ++byte) {
        std::uint16_t crc = static_cast<std::uint16_t>(byte);
        for (int bit = 0; bit < 8; ++bit) {
            crc = static_cast<std::uint16_t>((crc & 1) ? (crc >> 1) ^ kCrcPolynomial : crc >> 1);
        }
        table[byte] = crc;
    }
    return table;
}
constexpr std::array<std::uint16_t, 256> kCrcTable = make_crc_table();

}  // namespace

// Does the eight shifts of crc_byte in one lookup: the low byte mixed with the new one picks the
// entry, and the high byte moves down. From 0xFFFF, byte 0x01 picks entry 0xFE (0x8081) and gives
// 0x807E.
std::uint16_t crc16_modbus_step(std::uint16_t crc, std::uint8_t byte) {
    return static_cast<std::uint16_t>((crc >> 8) ^ kCrcTable[(crc ^ byte) & 0xFF]);
}

std::uint16_t crc16_modbus(const std::uint8_t* bytes, std::int32_t count) {
    std::uint16_t crc = kCrcInitial;
    for (std::int32_t i = 0; i < count; ++i) {
        crc = crc_byte(crc, bytes[i]);
    }
    return crc;
}

std::uint16_t frame_checksum(const UpdateJob* job) {
    return crc16_modbus(job->frame_buffer, job->frame_length - 2);
}

void build_region_request(UpdateJob* job, std::uint32_t start_address, std::uint32_t length) {
    put_header(job, RegionChecksumRequest);
    put_be32(job->frame_buffer + 3, start_address);
    put_be32(job->frame_buffer + 7, length);
    finish_frame(job, kRegionRequestLength);
}

// block_length must fit the 16-bit length field. A full block of 0x4000 bytes makes a frame of
// 16384 + 11 = 16395 bytes, within the buffer's 16400.
void build_block_request(UpdateJob* job) {
    std::int32_t length = job->block_length;
    put_header(job, WriteBlockRequest);
    put_be32(job->frame_buffer + 3, job->flash_base + static_cast<std::uint32_t>(job->next_offset));
    job->frame_buffer[7] = static_cast<std::uint8_t>(length >> 8);
    job->frame_buffer[8] = static_cast<std::uint8_t>(length);
    std::memcpy(job->frame_buffer + 9, job->image_buffer + job->next_offset, static_cast<std::size_t>(length));
    finish_frame(job, length + kBlockRequestOverhead);
}

void build_reset_request(UpdateJob* job) {
    put_header(job, ResetRequest);
    finish_frame(job, kResetRequestLength);
}

bool check_reply(const UpdateJob* job) {
    std::int32_t n = job->frame_length;
    // Shorter reads, an empty one included, stop here, before n - 2 could index in front of the
    // buffer.
    if (n < kMinReplyLength) {
        return false;
    }
    std::uint16_t trailer = static_cast<std::uint16_t>(job->frame_buffer[n - 2] + 256 * job->frame_buffer[n - 1]);
    return frame_checksum(job) == trailer;
}

std::int32_t leading_reply_length(const UpdateJob* job) {
    const std::uint8_t* bytes = job->frame_buffer;
    // The CRC of all bytes but the last two of each leading part, carried on as it grows.
    std::uint16_t crc = kCrcInitial;
    // The round for n = 3 only takes byte 0 into the CRC; at n = 4 it covers bytes 0 and 1 and is
    // compared with bytes 2 and 3.
    for (std::int32_t n = 3; n <= job->frame_length; ++n) {
        crc = crc_byte(crc, bytes[n - 3]);
        std::uint16_t trailer = static_cast<std::uint16_t>(bytes[n - 2] + 256 * bytes[n - 1]);
        if (n >= kMinReplyLength && crc == trailer) {
            return n;
        }
    }
    return 0;
}

// The caller must first check for kRegionReplyLength bytes. Bytes 0x12 0x34 give 0x1234, the
// opposite order to the trailer.
std::uint16_t reply_region_crc(const UpdateJob* job) {
    return static_cast<std::uint16_t>(job->frame_buffer[11] * 256 + job->frame_buffer[12]);
}
