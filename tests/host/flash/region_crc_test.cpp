// The whole region's CRC from its blocks' CRCs, as --changed-only records what the device held.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "engine/frame.h"
#include "flash/region_crc.h"

// Folding the CRCs of the blocks together from left to right must give the same value as one pass
// over all the bytes.
TEST(RegionCrc, BlocksCombineToTheWholeRegionsCrc) {
    constexpr std::size_t kBlock = 16384;
    struct Case {
        const char* what;
        std::size_t blocks;
        std::uint8_t fill;  // 0: pseudo-random bytes
    };
    const Case cases[] = {{"one block", 1, 0}, {"three random blocks", 3, 0}, {"erased flash", 4, 0xFF},
                          {"zeros", 2, 0x00}};
    for (const Case& c : cases) {
        std::vector<std::uint8_t> region(c.blocks * kBlock, c.fill);
        // A fixed seed gives the same bytes on every run, so a failure can be repeated.
        std::uint32_t x = 12345;
        for (std::uint8_t& byte : region) {
            x = x * 1103515245 + 12345;
            byte = c.fill ? c.fill : static_cast<std::uint8_t>(x >> 16);
        }
        // Starts from the first block's own CRC; with one block the loop below does not run and
        // this is the result.
        std::uint16_t combined = crc16_modbus(region.data(), kBlock);
        for (std::size_t block = 1; block < c.blocks; ++block) {
            // The last argument is the length of the right-hand part, as the CRC so far has to be
            // moved on past that many bytes.
            combined = crc16_modbus_combine(combined, crc16_modbus(region.data() + block * kBlock, kBlock), kBlock);
        }
        EXPECT_EQ(combined, crc16_modbus(region.data(), static_cast<std::int32_t>(region.size()))) << c.what;
    }
    // The check value of CRC-16/MODBUS, "123456789" split unevenly.
    const std::uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    // Four digits and then five, so the length passed is 5, not 4.
    EXPECT_EQ(crc16_modbus_combine(crc16_modbus(digits, 4), crc16_modbus(digits + 4, 5), 5), 0x4B37);
}
