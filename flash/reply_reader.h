// Replies taken off the line one frame at a time, without waiting for the line to go
// quiet: a frame starts with the node address and function byte, and is as long as its
// kind's reply (a region checksum, a block's acknowledgement, the reset answer), ending in
// a valid trailer; a kind of unknown length ends at its earliest valid trailer. What
// follows stays for the next.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// The longest reply the boot loader sends is 15 bytes; a start with no valid trailer
// within this many bytes was noise.
constexpr std::size_t kMaxReplyLength = 64;

// A place in `pending` where a frame may start, followed byte by byte with a running CRC,
// so each byte read costs one CRC step per start still open (at most one start in two bytes
// of the last kMaxReplyLength).
struct ReplyCandidate {
    std::size_t start;     // index into pending
    std::size_t seen;      // bytes of it looked at
    std::size_t expected;  // its kind's length; 0 while the kind is not known or has none
    std::uint16_t crc;     // over all of its bytes seen but the last two
    std::size_t length;    // > 0 once it is a whole frame
};

struct ReplyReader {
    std::vector<std::uint8_t> pending;        // read from the line, not yet part of a frame
    std::vector<ReplyCandidate> candidates;   // by start; none is dead
    std::uint64_t passed = 0;                 // bytes of the line before pending[0]
};

void feed_bytes(ReplyReader* reader, const std::uint8_t* bytes, std::size_t count);

// Where the next byte fed will be in the line's bytes since the reader began: a request
// written now is answered only by a frame that starts there or later.
std::uint64_t line_position(const ReplyReader* reader);

// Moves the next complete frame into *frame, dropping the noise before it, and its first
// byte's line position into *at (when given). False when no complete frame is pending yet.
bool take_frame(ReplyReader* reader, std::vector<std::uint8_t>* frame, std::uint64_t* at = nullptr);

// Drops everything pending; the line positions go on counting.
void drop_pending(ReplyReader* reader);

// Whether `reply` answers `request` (both whole frames): it echoes the request's
// header (sub-command, address, length) and is long enough for what it must carry.
bool reply_answers(const std::uint8_t* request, std::size_t request_length, const std::uint8_t* reply,
                   std::size_t reply_length);
