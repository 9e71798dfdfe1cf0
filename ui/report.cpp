// Reporting on Windows: console log, the status field of the main window and the
// fatal error report's message box.
#include "ui/report.h"

#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "ui/main_window.h"

// Sends printf-style text to standard output, standard error or a status field in the window. A
// fatal error instead turns the last Win32 error code and a message into a report, shows it and
// ends the process. The status and fatal paths share main_window, which starts null.
HWND main_window = nullptr;

namespace {

constexpr char kFatalCaption[] = "Terminate Program";
constexpr DWORD kBeepHz = 200;
constexpr DWORD kBeepMs = 1000;

char status_buffer[kStatusBufferSize];

}  // namespace

void log_message(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
}

void flush_log() {
    std::fflush(stdout);
}

void log_error(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
}

void set_status(const char* format, ...) {
    va_list args;
    va_start(args, format);
    // Longer text is cut to 103 characters, as the 104-byte buffer also holds the zero.
    std::vsnprintf(status_buffer, sizeof status_buffer, format, args);
    va_end(args);
    SetDlgItemTextA(main_window, kStatusControlId, status_buffer);
}

void fatal_error(const char* message) {
    // Read before anything else can overwrite it.
    DWORD error_code = GetLastError();
    char system_text[kFatalReportSize];
    DWORD system_length = 0;
    if (error_code != 0) {
        system_length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, error_code, 0, system_text,
                                       sizeof system_text, nullptr);
    }
    char report[kFatalReportSize];
    // A zero length means system_text was never filled, so null is passed instead.
    compose_fatal_report(report, message, error_code, system_length > 0 ? system_text : nullptr);
    MessageBoxA(main_window, report, kFatalCaption, MB_ICONWARNING);
    // Sounds only after the box is dismissed, and holds up the exit for its one second.
    Beep(kBeepHz, kBeepMs);
    std::exit(1);
}
