// Ctrl+C, Ctrl+Break and a closed console window on Windows: the same end as SIGINT on POSIX.
#include <windows.h>

#include <atomic>
#include <cstdlib>

#include "cli/system.h"

namespace {

// Windows ends the process a few seconds after a console window is closed; the handler
// waits this long at most for the run to close its ports and write its records.
constexpr DWORD kCloseGraceMs = 4000;

std::atomic<bool> requested{false};
vxt7::Cancel cancel;
HANDLE wake_event = nullptr;     // set on an interrupt, never reset: every wait ends at once from then on
HANDLE exiting_event = nullptr;  // set when the program ends normally (atexit), records written

void mark_exiting() {
    SetEvent(exiting_event);
}

BOOL WINAPI on_control(DWORD event) {
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
        requested.store(true);
        cancel.set();
        SetEvent(wake_event);
        return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        requested.store(true);
        cancel.set();
        SetEvent(wake_event);
        // The process ends when this returns. Once the program is exiting by itself, stay here
        // so that its own exit (code 130) ends the process, not the system's.
        if (WaitForSingleObject(exiting_event, kCloseGraceMs) == WAIT_OBJECT_0) {
            Sleep(kCloseGraceMs);
        }
        return TRUE;
    default: return FALSE;
    }
}

}  // namespace

void install_interrupt_handlers() {
    wake_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    exiting_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::atexit(mark_exiting);
    SetConsoleCtrlHandler(on_control, TRUE);
}

bool interrupt_requested() {
    return requested.load();
}

void wait_for_interrupt(std::uint32_t milliseconds) {
    if (wake_event != nullptr) {
        WaitForSingleObject(wake_event, milliseconds);
    } else {
        Sleep(milliseconds);
    }
}

const vxt7::Cancel* interrupt_cancel() {
    return &cancel;
}
