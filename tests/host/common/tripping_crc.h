// CRC values that a reader cutting a reply at its earliest valid trailer gets wrong: a
// region checksum answer (11 header bytes, the device's CRC high byte first, the trailer)
// also ends in a valid trailer after 13 or 14 bytes for about one reported CRC in 256.
// Found by search, and forced into data, so tests need no magic numbers.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/frame.h"

namespace tripping_crc {

using Bytes = std::vector<std::uint8_t>;

inline Bytes with_trailer(Bytes frame) {
    std::uint16_t crc = crc16_modbus(frame.data(), static_cast<std::int32_t>(frame.size()));
    frame.push_back(static_cast<std::uint8_t>(crc));
    frame.push_back(static_cast<std::uint8_t>(crc >> 8));
    return frame;
}

inline Bytes region_header(std::uint32_t address, std::uint32_t length) {
    return {0x04,
            0xF3,
            0x02,
            static_cast<std::uint8_t>(address >> 24),
            static_cast<std::uint8_t>(address >> 16),
            static_cast<std::uint8_t>(address >> 8),
            static_cast<std::uint8_t>(address),
            static_cast<std::uint8_t>(length >> 24),
            static_cast<std::uint8_t>(length >> 16),
            static_cast<std::uint8_t>(length >> 8),
            static_cast<std::uint8_t>(length)};
}

inline Bytes region_answer(std::uint32_t address, std::uint32_t length, std::uint16_t device_crc) {
    Bytes answer = region_header(address, length);
    answer.push_back(static_cast<std::uint8_t>(device_crc >> 8));
    answer.push_back(static_cast<std::uint8_t>(device_crc));
    return with_trailer(answer);
}

// Where a reader taking the earliest valid trailer would end `frame`.
inline std::size_t earliest_trailer(const Bytes& frame) {
    for (std::size_t n = 4; n <= frame.size(); ++n) {
        std::uint16_t trailer = static_cast<std::uint16_t>(frame[n - 2] | frame[n - 1] << 8);
        if (crc16_modbus(frame.data(), static_cast<std::int32_t>(n - 2)) == trailer) {
            return n;
        }
    }
    return 0;
}

// Every device CRC whose answer to this region request carries an early valid trailer.
inline std::vector<std::uint16_t> tripping_values(std::uint32_t address, std::uint32_t length) {
    std::vector<std::uint16_t> values;
    for (std::uint32_t crc = 0; crc <= 0xFFFF; ++crc) {
        Bytes answer = region_answer(address, length, static_cast<std::uint16_t>(crc));
        if (earliest_trailer(answer) < answer.size()) {
            values.push_back(static_cast<std::uint16_t>(crc));
        }
    }
    return values;
}

// CRC-16/MODBUS carried on from `crc` over more bytes.
inline std::uint16_t crc_continue(std::uint16_t crc, const std::uint8_t* bytes, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        crc ^= bytes[i];
        for (int bit = 0; bit < 8; ++bit) {
            crc = static_cast<std::uint16_t>((crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1);
        }
    }
    return crc;
}

// Sets the last two bytes of `data` (at least 2) so that its CRC is `target`.
inline bool force_crc(Bytes* data, std::uint16_t target) {
    Bytes& bytes = *data;
    std::size_t n = bytes.size();
    std::uint16_t head = crc_continue(0xFFFF, bytes.data(), n - 2);
    for (std::uint32_t pair = 0; pair <= 0xFFFF; ++pair) {
        bytes[n - 2] = static_cast<std::uint8_t>(pair);
        bytes[n - 1] = static_cast<std::uint8_t>(pair >> 8);
        if (crc_continue(head, bytes.data() + n - 2, 2) == target) {
            return crc16_modbus(bytes.data(), static_cast<std::int32_t>(n)) == target;
        }
    }
    return false;
}

}  // namespace tripping_crc
