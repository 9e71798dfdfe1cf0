// The SHA-256 of a firmware file, as sha256sum prints it.
#pragma once

#include <string>

bool firmware_file_sha256(const std::string& path, std::string* digest, std::string* error);

// Whether `text` is a SHA-256 as 64 hex digits, either case.
inline bool is_sha256_hex(const std::string& text) {
    if (text.size() != 64) {
        return false;
    }
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}
