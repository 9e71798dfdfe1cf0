// Record ids: UUID version 7, made on the station. The first 48 bits are the Unix time in
// milliseconds, so ids made later sort later and an index on them grows at its end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Lower-case 8-4-4-4-12; the 74 random bits come from the system (getrandom). False with a
// message when it gives none.
bool make_uuid_v7(std::uint64_t unix_ms, std::string* id, std::string* error);

// The id for these 48 bits of time and the first 10 of `random` (version and variant bits
// replaced).
std::string format_uuid_v7(std::uint64_t unix_ms, const std::uint8_t* random);

// The system's random bytes; each system has its own file.
bool system_random_bytes(std::uint8_t* bytes, std::size_t count, std::string* error);

// True for a lower-case 8-4-4-4-12 UUID of any version.
bool is_uuid_text(const std::string& text);
