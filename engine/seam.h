// Everything the engine needs from the outside world. Each build links its own
// definitions: the Windows tool (Win32 serial port, GetTickCount, the window's
// status field), the native tests (fakes) and native front ends (POSIX).
#pragma once

#include <cstdint>

#include "engine/update_job.h"

std::uint32_t port_write(PortHandle handle, const std::uint8_t* buffer, std::uint32_t count);
std::int32_t port_read(PortHandle handle, std::uint8_t* buffer, std::uint32_t count);
void purge_port(PortHandle handle);

// Console log: the text exactly as formatted, no line break added, no flush.
void log_message(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Makes the log written so far visible at once (standard output's flush).
void flush_log();
// The operator's one-line status text; each call replaces the last.
void set_status(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Milliseconds of the system tick counter; wraps after about 49.7 days.
std::uint32_t tick_count();
void pause_ms(std::uint32_t milliseconds);
