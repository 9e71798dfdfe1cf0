/*
 * Gives this computer's NetBIOS name as valid UTF-8, or "unknown" when Windows gives none or it
 * cannot be converted.
 */
#include "records/host_name.h"

#include <windows.h>

#include "flash/utf8_text.h"
#include "flash/win32/utf16.h"

std::string host_name() {
    wchar_t name[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
    if (!GetComputerNameW(name, &size)) {
        return "unknown";
    }
    // After success, size no longer counts the terminating null.
    std::optional<std::string> text = utf8_from_utf16(std::wstring(name, size));
    return text ? valid_utf8(*text) : "unknown";
}
