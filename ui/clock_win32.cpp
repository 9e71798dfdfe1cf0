// The engine's clock on Windows.
#include <windows.h>

#include "engine/seam.h"

std::uint32_t tick_count() {
    return GetTickCount();
}

void pause_ms(std::uint32_t milliseconds) {
    Sleep(milliseconds);
}
