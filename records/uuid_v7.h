// Record ids: UUID version 7, made on the station. The first 48 bits are the Unix time in
// milliseconds, so ids made later sort later and an index on them grows at its end.
#pragma once

#include <cstdint>
#include <string>

// Lower-case 8-4-4-4-12; the 74 random bits come from getrandom. False with a message
// when the system gives no random bytes.
bool make_uuid_v7(std::uint64_t unix_ms, std::string* id, std::string* error);

// True for a lower-case 8-4-4-4-12 UUID of any version.
bool is_uuid_text(const std::string& text);
