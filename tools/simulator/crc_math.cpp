/*
 * Computes CRC registers over bytes, over runs of zeros and over slices of a buffer. Feeding a
 * zero byte is linear in the register's bits, so a table built at start-up holds the maps for 1,
 * 2, 4 and more zero bytes. crc_zeros combines these for a given length, and crc_between uses it
 * to cancel what came before the slice.
 */
#include "crc_math.h"

namespace {

constexpr int kPowers = 32;

// A linear map of the 16-bit register, by the images of its 16 bits.
using Map = std::array<std::uint16_t, 16>;

std::uint16_t apply(const Map& map, std::uint16_t value) {
    std::uint16_t result = 0;
    for (int bit = 0; bit < 16; ++bit) {
        if (value & (1u << bit)) {
            result ^= map[static_cast<std::size_t>(bit)];
        }
    }
    return result;
}

// zero_powers[k]: 2^k zero bytes.
std::array<Map, kPowers> make_zero_powers() {
    std::array<Map, kPowers> powers{};
    for (int bit = 0; bit < 16; ++bit) {
        powers[0][static_cast<std::size_t>(bit)] = crc16_modbus_step(static_cast<std::uint16_t>(1u << bit), 0);
    }
    for (int k = 1; k < kPowers; ++k) {
        // Putting the images of the previous map through that same map doubles the number of zero
        // bytes.
        for (std::size_t bit = 0; bit < 16; ++bit) {
            powers[static_cast<std::size_t>(k)][bit] =
                apply(powers[static_cast<std::size_t>(k - 1)], powers[static_cast<std::size_t>(k - 1)][bit]);
        }
    }
    return powers;
}
const std::array<Map, kPowers> kZeroPowers = make_zero_powers();

}  // namespace

std::uint16_t crc_run(std::uint16_t crc, const std::uint8_t* bytes, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        crc = crc16_modbus_step(crc, bytes[i]);
    }
    return crc;
}

std::uint16_t crc_zeros(std::uint16_t crc, std::size_t count) {
    // Bit k of count selects the map for 2^k bytes: a count of 5 applies those for 1 and 4.
    for (std::size_t k = 0; count != 0 && k < kZeroPowers.size(); ++k, count >>= 1) {
        if (count & 1) {
            crc = apply(kZeroPowers[k], crc);
        }
    }
    return crc;
}

std::uint16_t crc_between(const std::uint16_t* prefix, std::size_t from, std::size_t to) {
    // prefix[to] = zeros(prefix[from], n) ^ run(0, B), and run(start, B) = zeros(start, n) ^ run(0, B).
    std::size_t n = to - from;
    return static_cast<std::uint16_t>(prefix[to] ^ crc_zeros(prefix[from], n) ^ crc_zeros(kCrcInitial, n));
}
