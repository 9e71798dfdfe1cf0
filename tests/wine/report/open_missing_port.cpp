// Opens a COM port that does not exist from behind a main window: the fatal error
// report's box (owned by that window) and exit code 1 end it. Driven by report_tests.
#include <windows.h>

#include "serial/serial_port.h"
#include "ui/main_window.h"

int main() {
    main_window = CreateWindowExA(0, "STATIC", "VXT7 owner window", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0,
                                  200, 100, nullptr, nullptr, GetModuleHandleA(nullptr), nullptr);
    UpdateJob job = {};
    job.port_path = "\\\\.\\com29";
    job.port_handle = kNoPort;
    open_port(&job);
    return 0;
}
