#include "records/uuid_v7.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

bool make_uuid_v7(std::uint64_t unix_ms, std::string* id, std::string* error) {
    std::uint8_t bytes[16];
    std::size_t have = 0;
    while (have < 10) {
        ssize_t got = getrandom(bytes + 6 + have, 10 - have, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            *error = std::string("no random bytes for a record id: ") + std::strerror(errno);
            return false;
        }
        have += static_cast<std::size_t>(got);
    }
    for (int i = 0; i < 6; ++i) {
        bytes[i] = static_cast<std::uint8_t>(unix_ms >> (40 - 8 * i));
    }
    bytes[6] = static_cast<std::uint8_t>(0x70 | (bytes[6] & 0x0F));  // version 7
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
    *id = text;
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
