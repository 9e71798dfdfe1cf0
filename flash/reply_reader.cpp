#include "flash/reply_reader.h"

#include <algorithm>
#include <cstring>

#include "engine/frame.h"
#include "engine/update_job.h"

namespace {

constexpr std::size_t kTrailerLength = 2;
constexpr std::size_t kDeviceCrcLength = 2;
// The header bytes a reply echoes: address, function and sub-command, then the
// request's address and length fields where it has them.
constexpr std::size_t kRegionEcho = 11;
constexpr std::size_t kBlockEcho = 9;
constexpr std::size_t kResetEcho = 3;

// The length of a reply by its sub-command; 0 for a kind whose length is not known.
std::size_t reply_length_of(std::uint8_t sub_command) {
    switch (sub_command) {
    case RegionChecksumRequest: return static_cast<std::size_t>(kRegionReplyLength);
    case WriteBlockRequest: return static_cast<std::size_t>(kBlockReplyLength);
    case ResetRequest: return static_cast<std::size_t>(kResetReplyLength);
    default: return 0;
    }
}

// Takes the candidate's next byte (the one at `at`); false when it can no longer be a frame.
bool advance(ReplyCandidate* c, const std::vector<std::uint8_t>& bytes, std::size_t at) {
    std::size_t n = at - c->start + 1;
    c->seen = n;
    if (n == 2) {
        return bytes[at] == kFunctionCode;
    }
    if (n == 3) {
        c->expected = reply_length_of(bytes[at]);
    }
    c->crc = crc16_modbus_step(c->crc, bytes[at - 2]);
    if (n >= static_cast<std::size_t>(kMinReplyLength) && (c->expected == 0 || n == c->expected)) {
        std::uint16_t trailer = static_cast<std::uint16_t>(bytes[at - 1] | bytes[at] << 8);
        if (c->crc == trailer) {
            c->length = n;
            return true;
        }
    }
    return n != c->expected && n < kMaxReplyLength;
}

// Drops the bytes before `from` and moves the candidates' starts with them.
void drop_front(ReplyReader* reader, std::size_t from) {
    reader->pending.erase(reader->pending.begin(), reader->pending.begin() + static_cast<std::ptrdiff_t>(from));
    reader->passed += from;
    for (ReplyCandidate& c : reader->candidates) {
        c.start -= from;
    }
}

}  // namespace

void feed_bytes(ReplyReader* reader, const std::uint8_t* bytes, std::size_t count) {
    std::vector<std::uint8_t>& pending = reader->pending;
    std::vector<ReplyCandidate>& candidates = reader->candidates;
    for (std::size_t i = 0; i < count; ++i) {
        std::size_t at = pending.size();
        pending.push_back(bytes[i]);
        // Only starts among the last kMaxReplyLength bytes can be open; older ones are whole
        // frames waiting to be taken.
        std::size_t open = candidates.size();
        while (open > 0 && candidates[open - 1].start + kMaxReplyLength > at) {
            --open;
        }
        std::size_t kept = open;
        for (std::size_t k = open; k < candidates.size(); ++k) {
            ReplyCandidate& c = candidates[k];
            if (c.length > 0 || advance(&c, pending, at)) {
                candidates[kept++] = c;
            }
        }
        candidates.resize(kept);
        if (bytes[i] == static_cast<std::uint8_t>(kNodeAddress)) {
            candidates.push_back(ReplyCandidate{at, 1, 0, kCrcInitial, 0});
        }
        // Noise ahead of every start is of no more use.
        std::size_t from = candidates.empty() ? pending.size() : candidates.front().start;
        if (from > 0) {
            drop_front(reader, from);
        }
    }
}

std::uint64_t line_position(const ReplyReader* reader) {
    return reader->passed + reader->pending.size();
}

void drop_pending(ReplyReader* reader) {
    std::uint64_t next = line_position(reader);
    *reader = ReplyReader{};
    reader->passed = next;
}

bool take_frame(ReplyReader* reader, std::vector<std::uint8_t>* frame, std::uint64_t* at) {
    std::vector<ReplyCandidate>& candidates = reader->candidates;
    auto whole = std::find_if(candidates.begin(), candidates.end(), [](const ReplyCandidate& c) { return c.length > 0; });
    if (whole == candidates.end()) {
        return false;
    }
    std::size_t end = whole->start + whole->length;
    frame->assign(reader->pending.begin() + static_cast<std::ptrdiff_t>(whole->start),
                  reader->pending.begin() + static_cast<std::ptrdiff_t>(end));
    if (at != nullptr) {
        *at = reader->passed + whole->start;
    }
    // Starts before the frame's end were noise ahead of it or lie inside it.
    auto after = std::find_if(whole, candidates.end(), [end](const ReplyCandidate& c) { return c.start >= end; });
    candidates.erase(candidates.begin(), after);
    drop_front(reader, candidates.empty() ? reader->pending.size() : candidates.front().start);
    return true;
}

bool reply_answers(const std::uint8_t* request, std::size_t request_length, const std::uint8_t* reply,
                   std::size_t reply_length) {
    if (request_length < kResetEcho) {
        return false;
    }
    std::size_t echo = 0;
    std::size_t carried = 0;
    switch (request[2]) {
    case RegionChecksumRequest:
        echo = kRegionEcho;
        carried = kDeviceCrcLength;
        break;
    case WriteBlockRequest:
        echo = kBlockEcho;
        break;
    case ResetRequest:
        echo = kResetEcho;
        break;
    default:
        return false;
    }
    if (request_length < echo || reply_length < echo + carried + kTrailerLength) {
        return false;
    }
    return std::memcmp(request, reply, echo) == 0;
}
