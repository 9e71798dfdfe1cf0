// The portable half of reporting: formatting into buffers and the fatal report's
// composition. No Win32 here, so the native tests can check it.
#include "ui/report.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

constexpr char kHeader[] = "\n\nAn Error has occurred as follows:\n";
constexpr char kClosing[] = "\n\n The program will now abort\n\n\n";
constexpr char kErrorLine[] = "Error number %ld reported\n";
// The error line with the longest number a 32-bit long can print.
constexpr std::size_t kLongestErrorLine = sizeof "Error number -2147483648 reported\n" - 1;
constexpr std::size_t kMessageLineFrame = sizeof "          \n" - 1;
// Message characters that still leave room for every other piece of the report.
constexpr int kLongestMessage = static_cast<int>(kFatalReportSize - 1 - (sizeof kHeader - 1) - kMessageLineFrame -
                                                 kLongestErrorLine - (sizeof kClosing - 1));

}  // namespace

int format_text(char* buffer, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int length = std::vsprintf(buffer, format, args);
    va_end(args);
    return length;
}

int format_text(char* buffer, std::size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int length = std::vsnprintf(buffer, size, format, args);
    va_end(args);
    return length;
}

int compose_fatal_report(char* report, const char* message, std::uint32_t error_code, const char* system_text) {
    std::size_t used = 0;
    // Each piece goes behind the last, bounded by what is left; pieces are sized
    // so that the closing lines always fit.
    auto append = [&](int length) {
        if (length > 0) {
            used += static_cast<std::size_t>(length);
        }
        if (used > kFatalReportSize - 1) {
            used = kFatalReportSize - 1;
        }
    };
    append(format_text(report, kFatalReportSize, "%s", kHeader));
    append(format_text(report + used, kFatalReportSize - used, "          %.*s\n", kLongestMessage, message));
    if (error_code != 0) {
        // %ld of the 32-bit code, as a 32-bit Windows long prints it.
        long code = static_cast<std::int32_t>(error_code);
        append(format_text(report + used, kFatalReportSize - used, kErrorLine, code));
        // Room the system may fill: all but the closing lines and the zero. A text
        // and its own zero that do not fit are left out, as the system does.
        std::size_t room = kFatalReportSize - used - sizeof kClosing;
        if (system_text != nullptr && std::strlen(system_text) + 1 <= room) {
            append(format_text(report + used, kFatalReportSize - used, "%s", system_text));
        }
    }
    append(format_text(report + used, kFatalReportSize - used, "%s", kClosing));
    return static_cast<int>(used);
}
