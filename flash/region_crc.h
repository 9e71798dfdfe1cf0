// The device's CRC of a whole region from the CRCs of its parts, without their bytes: what
// --changed-only's block answers say the device held before the update.
#pragma once

#include <cstddef>
#include <cstdint>

// CRC-16/MODBUS (no final xor) of A followed by B, given CRC(A), CRC(B) and B's length.
std::uint16_t crc16_modbus_combine(std::uint16_t first, std::uint16_t second, std::size_t second_length);
