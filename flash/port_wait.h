// Opening a device's port once no other process holds it.
#pragma once

#include <string>

#include "flash/device_run.h"

enum class PortWait { Opened, Held, Failed, Interrupted };

// Opens the run's port. While another process holds it (a terminal program left open,
// ModemManager probing a port just plugged in), posts one Held event naming the holder and
// tries again until the wait runs out (Held, naming the holder) or the run is stopped.
// *error: one line naming the port and what to do.
PortWait open_when_free(DeviceRun* run, std::string* error);
