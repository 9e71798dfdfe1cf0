// What the command line itself needs from the system, beside the library's: the kind of
// console, and SIGINT, SIGTERM and SIGHUP (on Windows Ctrl+C and a closed console window).
// cli/posix/ and cli/win32/ hold each system's side.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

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

// The program itself, after each system's entry has handed it the arguments in UTF-8 (on
// Windows read as UTF-16).
int vxt7_main(int argc, char** argv);

// An environment variable in UTF-8 (on Windows read as UTF-16); empty when unset, none when
// its value is not valid UTF-16 (a name must not be guessed at).
std::optional<std::string> environment_text(const char* name);

// Ends the process at once, as a power cut would (test points only): SIGKILL, or on Windows
// TerminateProcess.
[[noreturn]] void end_process_now();

// Where the record spool is, as --help names it, and what else it says of records here.
extern const char* const kSpoolPlace;
extern const char* const kRecordsNote;
