#include "flash/platform.h"

// A COM port name says nothing of the device behind it before the open, which tells.
bool is_non_tty_device(const std::string&) {
    return false;
}
