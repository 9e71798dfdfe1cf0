// A stop signal's wake-up on Windows: a manual-reset event, set once.
#include <windows.h>

#include "flash/platform.h"

bool open_wake(std::intptr_t* wait_handle, std::intptr_t* raise_handle) {
    // Manual reset keeps the event signalled once set, so later waits also return at once.
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (event == nullptr) {
        return false;
    }
    *wait_handle = *raise_handle = reinterpret_cast<std::intptr_t>(event);
    return true;
}

void raise_wake(std::intptr_t raise_handle) noexcept {
    SetEvent(reinterpret_cast<HANDLE>(raise_handle));
}

// Both handles name the same event, so closing one is enough; a second CloseHandle would be an
// error.
void close_wake(std::intptr_t wait_handle, std::intptr_t) {
    CloseHandle(reinterpret_cast<HANDLE>(wait_handle));
}
