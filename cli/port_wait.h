// Opening a device's port once no other process holds it.
#pragma once

#include <string>

#include "cli/device_run.h"

enum class PortWait { Opened, Held, Failed, Interrupted };

// Opens the run's port. While another process holds it (a terminal program left open,
// ModemManager probing a port just plugged in), says once whom it waits for and tries again
// until --wait runs out (Held, naming the holder) or an interrupt comes. *error: one line
// naming the port and what to do.
PortWait open_when_free(DeviceRun* run, std::string* error);
