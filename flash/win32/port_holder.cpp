#include "flash/platform.h"

// Windows opens a COM port for one program only: its open failing with access denied is how a
// holder shows (serial_line.cpp), and no system call names the holder.
std::optional<PortHolder> find_port_holder(const std::string&) {
    return std::nullopt;
}
