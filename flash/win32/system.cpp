// The wall clock and the engine's tick count on Windows.
#include <windows.h>

#include <cstdio>

#include "flash/platform.h"
#include "engine/seam.h"

std::uint32_t tick_count() {
    return GetTickCount();
}

std::string utc_now() {
    SYSTEMTIME now;
    GetSystemTime(&now);
    char text[64];
    std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02u.%03uZ", now.wYear, now.wMonth, now.wDay, now.wHour,
                  now.wMinute, now.wSecond, now.wMilliseconds);
    return text;
}
