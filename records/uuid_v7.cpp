/*
 * Builds time-ordered record ids and checks the text form of an id. make_uuid_v7 draws ten random
 * bytes and hands them with the time to format_uuid_v7, whose result depends on its arguments
 * alone.
 */
#include "records/uuid_v7.h"

std::string format_uuid_v7(std::uint64_t unix_ms, const std::uint8_t* random) {
    std::uint8_t bytes[16];
    for (int i = 0; i < 6; ++i) {
        // Highest byte first (shifts 40, 32, ... 0), so that the order of the texts is the order
        // of the times; bits above the 48th are dropped.
        bytes[i] = static_cast<std::uint8_t>(unix_ms >> (40 - 8 * i));
    }
    for (int i = 0; i < 10; ++i) {
        bytes[6 + i] = random[i];
    }
    bytes[6] = static_cast<std::uint8_t>(0x70 | (bytes[6] & 0x0F));  // version 7
    // The fourth group so starts with 8, 9, a or b: 0xFF becomes 0xBF.
    bytes[8] = static_cast<std::uint8_t>(0x80 | (bytes[8] & 0x3F));  // RFC 4122 variant
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            text += '-';
        }
        text += kHex[bytes[i] >> 4];
        text += kHex[bytes[i] & 0x0F];
    }
    return text;
}

bool make_uuid_v7(std::uint64_t unix_ms, std::string* id, std::string* error) {
    std::uint8_t random[10];
    if (!system_random_bytes(random, sizeof random, error)) {
        return false;
    }
    *id = format_uuid_v7(unix_ms, random);
    return true;
}

bool is_uuid_text(const std::string& text) {
    if (text.size() != 36) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}
