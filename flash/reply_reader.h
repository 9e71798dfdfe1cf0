// Replies taken off the line one frame at a time, without waiting for the line to go
// quiet: a frame starts with the node address and function byte, and ends at the
// earliest point where its bytes carry a valid trailer. What follows stays for the next.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// The longest reply the boot loader sends is 15 bytes; a start with no valid trailer
// within this many bytes was noise.
constexpr std::size_t kMaxReplyLength = 64;

struct ReplyReader {
    std::vector<std::uint8_t> pending;  // read from the line, not yet part of a frame
};

void feed_bytes(ReplyReader* reader, const std::uint8_t* bytes, std::size_t count);

// Moves the next complete frame into *frame, dropping the noise before it. False when
// no complete frame is pending yet.
bool take_frame(ReplyReader* reader, std::vector<std::uint8_t>* frame);

// Whether `reply` answers `request` (both whole frames): it echoes the request's
// header (sub-command, address, length) and is long enough for what it must carry.
bool reply_answers(const std::uint8_t* request, std::size_t request_length, const std::uint8_t* reply,
                   std::size_t reply_length);
