#include "records/host_name.h"

#include <windows.h>

#include "flash/utf8_text.h"

std::string host_name() {
    char name[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD size = sizeof name;
    if (!GetComputerNameA(name, &size)) {
        return "unknown";
    }
    // In the ANSI code page: the records take UTF-8.
    return valid_utf8(std::string(name, size));
}
