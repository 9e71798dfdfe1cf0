// Requests and replies of the boot loader protocol, built and judged in the
// job's frame buffer. Nothing here touches the port.
#pragma once

#include <cstdint>

#include "engine/update_job.h"

enum SubCommand : std::uint8_t {
    WriteBlockRequest = 0x01,
    RegionChecksumRequest = 0x02,
    ResetRequest = 0x03,
};

constexpr std::int32_t kRegionRequestLength = 13;
constexpr std::int32_t kBlockRequestOverhead = 11;  // header of 9 bytes and the trailer
constexpr std::int32_t kResetRequestLength = 5;
constexpr std::int32_t kMinReplyLength = 4;
// A verify reply carries the device's CRC at offsets 11 and 12, ahead of its trailer.
constexpr std::int32_t kRegionReplyLength = 15;
// A block's acknowledgement echoes its 9-byte header; the reset answer its 3-byte header.
constexpr std::int32_t kBlockReplyLength = 11;
constexpr std::int32_t kResetReplyLength = 5;

// CRC-16/MODBUS, bit by bit. A count of 0 or less gives 0xFFFF.
std::uint16_t crc16_modbus(const std::uint8_t* bytes, std::int32_t count);
// A running CRC-16/MODBUS, from kCrcInitial, one byte further (from a table): for code that
// carries a CRC along as bytes come.
constexpr std::uint16_t kCrcInitial = 0xFFFF;
std::uint16_t crc16_modbus_step(std::uint16_t crc, std::uint8_t byte);

// CRC of every byte of the current frame but the last two; 0xFFFF for 2 bytes or fewer.
std::uint16_t frame_checksum(const UpdateJob* job);

void build_region_request(UpdateJob* job, std::uint32_t start_address, std::uint32_t length);
void build_block_request(UpdateJob* job);
void build_reset_request(UpdateJob* job);

// After a read of frame_length bytes: at least 4 bytes ending in a valid trailer.
bool check_reply(const UpdateJob* job);
// The length of the shortest leading part of the read, at least 4 bytes, that ends in a
// valid trailer; 0 when none does. One pass over the read.
std::int32_t leading_reply_length(const UpdateJob* job);
// The device's CRC in a verify reply: offset 11 high byte, offset 12 low byte.
std::uint16_t reply_region_crc(const UpdateJob* job);
