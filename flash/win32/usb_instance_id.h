// Inside the Windows platform files: the USB identity in a device instance id.
#pragma once

#include <optional>
#include <string>

#include "flash/platform.h"

// USB\VID_1234&PID_5678\SERIAL gives vid 1234, pid 5678 and the serial; `product` is taken
// as it is. None for an id of another bus.
std::optional<UsbIdentity> usb_identity_in(const std::string& instance_id, const std::string& product);
