// An SQLite target on Windows: the path as GetFullPathNameW gives it, and for the spool a key
// that does not depend on case (NTFS names do not) nor on a \\?\ prefix.
#include <windows.h>

#include "flash/win32/utf16.h"
#include "records/system.h"

bool sqlite_target_path(const std::string& text, std::string* full, std::string* spool_key, std::string* error) {
    std::optional<std::wstring> wide = utf16_from_utf8(text);
    if (!wide || wide->find(L'\0') != std::wstring::npos) {
        *error = "cannot name the database file " + text + ": not a valid file name";
        return false;
    }
    DWORD length = GetFullPathNameW(wide->c_str(), 0, nullptr, nullptr);
    std::wstring path(length, L'\0');
    if (length == 0 || (length = GetFullPathNameW(wide->c_str(), length, path.data(), nullptr)) == 0 ||
        length >= path.size()) {
        *error = "cannot name the database file " + text + ": not a valid file name";
        return false;
    }
    path.resize(length);
    std::optional<std::string> narrow = utf8_from_utf16(path);
    if (!narrow) {
        *error = "cannot name the database file " + text + ": not a valid file name";
        return false;
    }
    *full = *narrow;
    std::wstring key = path;
    if (key.rfind(L"\\\\?\\", 0) == 0 && key.size() > 6 && key[5] == L':') {
        key = key.substr(4);  // \\?\C:\... is C:\...
    }
    int size = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, key.c_str(), static_cast<int>(key.size()),
                             nullptr, 0, nullptr, nullptr, 0);
    std::wstring upper(static_cast<std::size_t>(size), L'\0');
    if (size <= 0 || LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, key.c_str(), static_cast<int>(key.size()),
                                   upper.data(), size, nullptr, nullptr, 0) != size) {
        upper = key;
    }
    *spool_key = utf8_from_utf16(upper).value_or(*full);
    return true;
}
