#include "records/win32/system_message.h"

#include <optional>

#include "flash/win32/utf16.h"

std::string system_message(DWORD code) {
    wchar_t text[512] = {};
    DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text,
                                  512, nullptr);
    while (length > 0 && (text[length - 1] == L'\n' || text[length - 1] == L'\r' || text[length - 1] == L'.')) {
        text[--length] = L'\0';
    }
    std::optional<std::string> narrow = utf8_from_utf16(std::wstring(text, length));
    return length > 0 && narrow ? *narrow : "error " + std::to_string(code);
}
