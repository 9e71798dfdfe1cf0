// SHA-256, for the firmware's digests: small and the same on every system the library builds for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct Sha256 {
    std::uint32_t state[8];
    std::uint8_t block[64];
    std::size_t block_used = 0;
    std::uint64_t total_bytes = 0;
};

void sha256_start(Sha256* hash);
void sha256_add(Sha256* hash, const std::uint8_t* bytes, std::size_t count);
// The digest as 64 lower-case hex digits; the hash must be started again to be reused.
std::string sha256_finish(Sha256* hash);
std::string sha256_hex(const std::uint8_t* bytes, std::size_t count);
