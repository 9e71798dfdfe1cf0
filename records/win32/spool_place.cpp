// The spool's place on Windows: %LOCALAPPDATA%\vxt7-flash\spool.sqlite, the variable read as
// UTF-16 and named in UTF-8.
#include <windows.h>

#include "flash/win32/utf16.h"
#include "records/spool.h"

bool default_spool_path(std::string* path, std::string* error) {
    DWORD length = GetEnvironmentVariableW(L"LOCALAPPDATA", nullptr, 0);
    std::wstring folder(length, L'\0');
    if (length > 0) {
        folder.resize(GetEnvironmentVariableW(L"LOCALAPPDATA", folder.data(), length));
    }
    std::optional<std::string> narrow = utf8_from_utf16(folder);
    // Only an absolute folder: a relative one would put the spool wherever the run starts.
    bool absolute = folder.size() >= 3 && ((folder[1] == L':' && (folder[2] == L'\\' || folder[2] == L'/')) ||
                                           folder.rfind(L"\\\\", 0) == 0);
    if (!narrow || !absolute) {
        *error = "no place for the record spool: set LOCALAPPDATA";
        return false;
    }
    while (!narrow->empty() && (narrow->back() == '\\' || narrow->back() == '/')) {
        narrow->pop_back();
    }
    *path = *narrow + "\\vxt7-flash\\spool.sqlite";
    return true;
}
