// What the command line itself needs from the system, beside the library's: the kind of
// console, and SIGINT, SIGTERM and SIGHUP (on Windows Ctrl+C and a closed console window).
// cli/posix/ and cli/win32/ hold each system's side.
#pragma once

#include <cstdint>

#include "flash/vxt7_flash.h"

enum class ConsoleKind {
    Plain,           // a file or pipe: whole lines only
    Redraw,          // a terminal that takes cursor movement: one line per device, redrawn
    CarriageReturn,  // a console without it: one line, rewritten after a carriage return
};
ConsoleKind console_kind();

void install_interrupt_handlers();
bool interrupt_requested();
// Sleeps up to `milliseconds`; an interrupt ends it at once.
void wait_for_interrupt(std::uint32_t milliseconds);
// The token every update of this run is given: an interrupt sets it.
const vxt7::Cancel* interrupt_cancel();
