/*
 * Copies well-formed sequences unchanged in one left-to-right pass and substitutes the rest; the
 * lead byte alone decides how many bytes must follow and how far the second may range.
 */
#include "flash/utf8_text.h"

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The bytes a sequence starting with `lead` continues with, and the range its first
// continuation byte must lie in (which rules out overlong forms, surrogates and > U+10FFFF).
struct Lead {
    int continuations;
    unsigned char low;
    unsigned char high;
};

Lead lead_of(unsigned char byte) {
    if (byte >= 0xC2 && byte <= 0xDF) return {1, 0x80, 0xBF};
    if (byte == 0xE0) return {2, 0xA0, 0xBF};
    if (byte == 0xED) return {2, 0x80, 0x9F};
    if (byte >= 0xE1 && byte <= 0xEF) return {2, 0x80, 0xBF};
    if (byte == 0xF0) return {3, 0x90, 0xBF};
    if (byte >= 0xF1 && byte <= 0xF3) return {3, 0x80, 0xBF};
    if (byte == 0xF4) return {3, 0x80, 0x8F};
    // Stray continuation bytes, 0xC0, 0xC1 and 0xF5 upward start nothing. ASCII lands here too, so
    // the caller must deal with it first.
    return {-1, 0, 0};
}

}  // namespace

std::string valid_utf8(std::string_view text) {
    std::string out;
    // Only a starting size: one bad byte grows to three.
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        unsigned char byte = static_cast<unsigned char>(text[at]);
        if (byte != 0 && byte < 0x80) {
            out += static_cast<char>(byte);
            ++at;
            continue;
        }
        Lead lead = byte == 0 ? Lead{-1, 0, 0} : lead_of(byte);
        if (lead.continuations < 0) {
            out += kReplacement;
            ++at;
            continue;
        }
        std::size_t end = at + 1;
        int taken = 0;
        unsigned char low = lead.low;
        unsigned char high = lead.high;
        while (taken < lead.continuations && end < text.size()) {
            unsigned char next = static_cast<unsigned char>(text[end]);
            if (next < low || next > high) {
                break;
            }
            // The narrowed range binds the second byte only; later ones may be any continuation
            // byte.
            low = 0x80;
            high = 0xBF;
            ++end;
            ++taken;
        }
        if (taken == lead.continuations) {
            out.append(text.substr(at, end - at));
        } else {
            out += kReplacement;
        }
        // The byte that broke a sequence is not consumed but read again as a possible start: E2 82
        // 41 gives one U+FFFD, then "A".
        at = end;
    }
    return out;
}
