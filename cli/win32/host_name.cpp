#include "records/host_name.h"

#include <windows.h>

std::string host_name() {
    char name[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD size = sizeof name;
    if (!GetComputerNameA(name, &size)) {
        return "unknown";
    }
    return std::string(name, size);
}
