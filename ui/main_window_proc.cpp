#include <windows.h>

#include "engine/job_step.h"
#include "serial/serial_port.h"
#include "ui/app.h"
#include "ui/report.h"

namespace {

constexpr std::uint32_t kReadIntervalMs = 20;
constexpr UINT kTickMs = 10;
// While a step runs the timer is pushed out, so the next tick comes one tick after the step ends.
constexpr UINT kStepGuardMs = 10000;
constexpr DWORD kDoneBeepHz = 2000;
constexpr DWORD kDoneBeepMs = 100;

void start_update(HWND window) {
    HWND port_list = GetDlgItem(window, kPortListId);
    LRESULT item = SendMessageA(port_list, CB_GETCURSEL, 0, 0);
    if (item == CB_ERR) {
        // Nothing listed, or the operator typed into the list: there is no port to open.
        set_status("Select a COM port first");
        return;
    }
    LRESULT entry = SendMessageA(port_list, CB_GETITEMDATA, static_cast<WPARAM>(item), 0);
    job.baud_rate = kBaudRate;
    job.port_path = port_table[entry].name;
    close_port(&job);
    log_message(" . Opening serial port %s at %ld baud\n", job.port_path, static_cast<long>(job.baud_rate));
    open_port(&job);
    if (configure_port(job.port_handle, job.baud_rate, kReadIntervalMs) != 0) {
        // Unknown line settings or time-outs could hang the reads or garble the flash: do not start.
        close_port(&job);
        KillTimer(window, kTimerId);
        set_status("Could not set up the serial port");
        return;
    }
    job.state = Start;
    set_status("Contacting Device...");
    SetTimer(window, kTimerId, kTickMs, nullptr);
}

void step_update(HWND window) {
    SetTimer(window, kTimerId, kStepGuardMs, nullptr);
    job_step(&job);
    SetTimer(window, kTimerId, kTickMs, nullptr);
    if (job.state == Done) {
        KillTimer(window, kTimerId);
        Beep(kDoneBeepHz, kDoneBeepMs);
        set_status("Programming Completed");
        close_port(&job);
    }
}

}  // namespace

LRESULT CALLBACK main_window_proc(HWND window, UINT message, WPARAM word_param, LPARAM long_param) {
    switch (message) {
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    case WM_COMMAND:
        if (LOWORD(word_param) == kUpdateButtonId) {
            start_update(window);
            return 0;
        }
        break;
    case WM_TIMER:
        if (LOWORD(word_param) == kTimerId) {
            step_update(window);
            return 0;
        }
        break;
    }
    return DefWindowProcA(window, message, word_param, long_param);
}
