// The COM port: every use of it goes through these operations.
// port_write, port_read and purge_port are declared with the engine's seam.
#pragma once

#include <cstdint>

#include "engine/seam.h"
#include "engine/update_job.h"

// Opens job->port_path for exclusive synchronous use into job->port_handle;
// ends the program through fatal_error when it cannot.
void open_port(UpdateJob* job);

// 8E1 at baud_rate, no flow control, read interval time-out read_interval_ms and a
// total read time-out of 100 ms. 0 on success; -1 (and one line on standard error)
// when the current settings or time-outs cannot be read, in which case nothing is written.
std::int32_t configure_port(PortHandle handle, std::uint32_t baud_rate, std::uint32_t read_interval_ms);

// Closes the job's port if it has one; afterwards the job holds kNoPort.
void close_port(UpdateJob* job);
