#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "image/load_image.h"
#include "ui/app.h"
#include "ui/main_window.h"
#include "ui/report.h"

HINSTANCE app_instance;
PortTable port_table;
UpdateJob job;

namespace {

constexpr const char* kWindowClass = "DWB";
constexpr const char* kDialogTemplate = "DWB";
// Fixed at build time: the system is not asked.
constexpr unsigned kReportedWindowsVersion = 0xa00;

// Lists every COM port that opens now; a port held by another program does not.
void probe_ports(HWND port_list) {
    int used = 0;
    for (int number = 1; number <= kHighestPortNumber; ++number) {
        PortEntry* entry = &port_table[used];
        format_text(entry->name, sizeof entry->name, "\\\\.\\com%d", number);
        FILE* port = std::fopen(entry->name, "r");
        if (port == nullptr) {
            continue;
        }
        std::fclose(port);
        LRESULT item = SendMessageA(port_list, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(entry->name));
        // The list sorts its items, so each remembers its entry.
        SendMessageA(port_list, CB_SETITEMDATA, static_cast<WPARAM>(item), used);
        entry->number = number;
        ++used;
    }
}

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int show_command) {
    WNDCLASSA window_class{};
    window_class.style = CS_HREDRAW | CS_VREDRAW;
    window_class.lpfnWndProc = main_window_proc;
    window_class.cbClsExtra = 0;
    window_class.cbWndExtra = DLGWINDOWEXTRA;
    window_class.hInstance = instance;
    window_class.hIcon = nullptr;
    window_class.hCursor = LoadCursorA(nullptr, IDC_ARROW);
    window_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    window_class.lpszMenuName = nullptr;
    window_class.lpszClassName = kWindowClass;
    app_instance = instance;
    if (RegisterClassA(&window_class) == 0) {
        fatal_error("Unabled to register window class");
    }

    main_window = CreateDialogParamA(app_instance, kDialogTemplate, nullptr, nullptr, 0);
    if (main_window == nullptr) {
        fatal_error("Could not create dialog");
    }
    ShowWindow(main_window, show_command);
    HWND port_list = GetDlgItem(main_window, kPortListId);
    log_message("Running on windows version: %x\n", kReportedWindowsVersion);
    probe_ports(port_list);
    SendMessageA(port_list, CB_SETCURSEL, 0, 0);
    set_status(" - Idle - ");

    job.read_size = kFrameBufferSize;
    job.frame_buffer = static_cast<std::uint8_t*>(std::malloc(kFrameBufferSize));
    if (job.frame_buffer == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        fatal_error("Not enough memory for the frame buffer");
    }
    job.node_address = kNodeAddress;
    job.port_handle = kNoPort;
    load_image(&job, app_instance);

    MSG message;
    while (GetMessageA(&message, nullptr, 0, 0) != 0) {
        if (IsWindow(main_window) && IsDialogMessageA(main_window, &message)) {
            continue;
        }
        TranslateMessage(&message);
        DispatchMessageA(&message);
    }
    return static_cast<int>(message.wParam);
}
