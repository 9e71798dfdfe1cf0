// The wall clock, the engine's tick count and the console on Windows.
#include <windows.h>

#include <cstdio>

#include "cli/platform.h"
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

// A console that takes escape sequences gets the redrawn lines; an older one, only a
// carriage return; a file or pipe, whole lines.
ConsoleKind console_kind() {
    HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    if (error == INVALID_HANDLE_VALUE || error == nullptr || !GetConsoleMode(error, &mode)) {
        return ConsoleKind::Plain;
    }
    if (SetConsoleMode(error, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING)) {
        return ConsoleKind::Redraw;
    }
    return ConsoleKind::CarriageReturn;
}
