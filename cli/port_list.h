// The serial ports present, with the USB identity of those that are USB devices.
#pragma once

#include <optional>
#include <string>
#include <vector>

struct UsbIdentity {
    std::string vid;      // four hex digits, as the kernel writes them
    std::string pid;
    std::string serial;   // empty when the device has none
    std::string product;
};

struct PortInfo {
    std::string path;       // the device node, /dev/ttyACM0
    std::string by_id;      // its /dev/serial/by-id name, empty when none
    std::optional<UsbIdentity> usb;
};

// Every serial port the system lists (libserialport), sorted by path.
std::vector<PortInfo> list_serial_ports();

// Only the USB ones: the candidates when no port is named.
std::vector<PortInfo> list_usb_ports();

// The USB identity of the port at `path` (a symlink is followed to the real node), or none for
// a port that is not a USB device (a pty, say).
std::optional<UsbIdentity> usb_identity_of(const std::string& path);
