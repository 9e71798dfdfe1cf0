/*
 * Converts in two passes: a call without a buffer measures the result and rejects malformed text,
 * then a second call fills a string of exactly that length.
 */
#include "flash/win32/utf16.h"

#include <windows.h>

std::optional<std::wstring> utf16_from_utf8(const std::string& text) {
    // The system call fails on a zero length, which would make empty text look invalid.
    if (text.empty()) {
        return std::wstring();
    }
    // The explicit length keeps a terminator out of the count: a two-byte "é" gives length 1.
    int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                                     nullptr, 0);
    if (length <= 0) {
        return std::nullopt;
    }
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), wide.data(),
                        length);
    return wide;
}

std::optional<std::string> utf8_from_utf16(const std::wstring& text) {
    if (text.empty()) {
        return std::string();
    }
    // The flag makes an unpaired surrogate fail instead of turning into U+FFFD.
    int length = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                                     nullptr, 0, nullptr, nullptr);
    if (length <= 0) {
        return std::nullopt;
    }
    std::string narrow(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), narrow.data(),
                        length, nullptr, nullptr);
    return narrow;
}
