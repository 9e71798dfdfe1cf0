// The COM port on a POSIX tty, for native builds (the host tests and a native
// front end). A PortHandle holds the file descriptor, so kNoPort is descriptor -1.
// port_write, port_read and purge_port of engine/seam.h come with this file.
#pragma once

#include <cstdint>

#include "engine/seam.h"
#include "engine/update_job.h"

// Opens the tty for exclusive use (TIOCEXCL); kNoPort with errno set on failure.
PortHandle open_tty(const char* path);

// Raw 8E1 at baud_rate, no flow control; reads end read_interval_ms after the last
// byte or 100 ms after they began. 0 on success; -1 with "Could not get Port State\n"
// on standard error when the current settings cannot be read (nothing is changed then).
std::int32_t configure_tty(PortHandle handle, std::uint32_t baud_rate, std::uint32_t read_interval_ms);

void close_tty(PortHandle handle);
