#include <windows.h>

#include "cli/system.h"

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
