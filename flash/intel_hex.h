// Intel HEX text (records 00 to 05) turned into the bytes of one flash region.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct HexRegion {
    std::vector<std::uint8_t> bytes;  // from `base` to the last byte written; gaps are 0xFF
};

// Parses `text`, whose data must lie in [base, base + limit) with no byte written
// twice. False with "line N: ..." in *error on the first fault, *region then unchanged.
// A limit above 64 MiB is refused: memory grows with the highest address written.
bool parse_intel_hex(std::string_view text, std::uint32_t base, std::uint32_t limit, HexRegion* region,
                     std::string* error);
