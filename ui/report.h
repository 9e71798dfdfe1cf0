// Reporting: console log (standard output), complaints (standard error), the
// status field of the main window, and the fatal error report.
// log_message, flush_log and set_status are declared with the engine's seam.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/seam.h"

constexpr std::size_t kStatusBufferSize = 104;
constexpr std::size_t kFatalReportSize = 1000;
constexpr int kStatusControlId = 5;

void log_error(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Unbounded: the caller guarantees room. Returns the characters written, or -1.
int format_text(char* buffer, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Bounded: at most size - 1 characters and always a terminating zero. Returns the
// length of the whole text (more than size - 1 when it was cut), or -1.
int format_text(char* buffer, std::size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));

// Composes the fatal report for `message` and the last error code into `report`
// (kFatalReportSize bytes). `system_text` is the system's text for the code, or
// null when it has none; it is left out when it does not fit. Returns the length.
int compose_fatal_report(char* report, const char* message, std::uint32_t error_code, const char* system_text);

// Shows the report in a message box, beeps and ends the process with exit code 1.
[[noreturn]] void fatal_error(const char* message);
