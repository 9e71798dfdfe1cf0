// The COM ports present on Windows: SetupAPI's COM port interface, with the USB identity
// read from each device's instance id.
#include <windows.h>  // with winioctl.h: GUID_DEVINTERFACE_COMPORT, defined in libuuid

#include <setupapi.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "flash/platform.h"
#include "flash/win32/port_name.h"
#include "flash/win32/usb_instance_id.h"

namespace {

constexpr DWORD kRegistryTextBytes = 256;
constexpr DWORD kPropertyBytes = 512;
constexpr DWORD kInstanceIdBytes = 512;
constexpr int kHighestProbedPort = 998;  // the window tool's

std::string registry_text(HKEY key, const char* value) {
    char text[kRegistryTextBytes] = {};
    DWORD type = 0;
    DWORD size = sizeof text - 1;  // room for a terminator the value may lack
    if (RegQueryValueExA(key, value, nullptr, &type, reinterpret_cast<BYTE*>(text), &size) != ERROR_SUCCESS ||
        type != REG_SZ) {
        return {};
    }
    return std::string(text, strnlen(text, size));
}

std::string device_property(HDEVINFO devices, SP_DEVINFO_DATA* device, DWORD property) {
    char text[kPropertyBytes] = {};
    DWORD type = 0;
    if (!SetupDiGetDeviceRegistryPropertyA(devices, device, property, &type, reinterpret_cast<BYTE*>(text),
                                           sizeof text - 1, nullptr) ||
        type != REG_SZ) {
        return {};
    }
    return text;
}

// The friendly name without the " (COM5)" that Windows puts after it, or the description.
std::string product_of(HDEVINFO devices, SP_DEVINFO_DATA* device, const std::string& port_name) {
    std::string name = device_property(devices, device, SPDRP_FRIENDLYNAME);
    std::string suffix = " (" + port_name + ")";
    if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
        name.resize(name.size() - suffix.size());
    }
    return name.empty() ? device_property(devices, device, SPDRP_DEVICEDESC) : name;
}

std::vector<PortInfo> ports_of_the_interface() {
    std::vector<PortInfo> ports;
    HDEVINFO devices =
        SetupDiGetClassDevsA(&GUID_DEVINTERFACE_COMPORT, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (devices == INVALID_HANDLE_VALUE) {
        return ports;
    }
    for (DWORD index = 0;; ++index) {
        SP_DEVINFO_DATA device{};
        device.cbSize = sizeof device;
        if (!SetupDiEnumDeviceInfo(devices, index, &device)) {
            break;
        }
        HKEY key = SetupDiOpenDevRegKey(devices, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
        if (key == INVALID_HANDLE_VALUE) {
            continue;
        }
        PortInfo info;
        info.path = registry_text(key, "PortName");
        RegCloseKey(key);
        if (info.path.empty()) {
            continue;
        }
        char instance_id[kInstanceIdBytes] = {};
        if (SetupDiGetDeviceInstanceIdA(devices, &device, instance_id, sizeof instance_id, nullptr)) {
            info.usb = usb_identity_in(instance_id, product_of(devices, &device, info.path));
        }
        ports.push_back(info);
    }
    SetupDiDestroyDeviceInfoList(devices);
    return ports;
}

// Wine's SetupAPI lists no COM ports, and its DOS device names hold only the ports it found
// when the prefix started, not a dosdevices/comN link made later. Without SetupAPI's list the
// ports are the COM numbers that open now as serial ports, as the window tool finds them
// (Wine does not keep a port to one process, so this open does not get in an update's way).
std::vector<PortInfo> ports_that_open() {
    std::vector<PortInfo> ports;
    for (int number = 1; number <= kHighestProbedPort; ++number) {
        std::string name = "COM" + std::to_string(number);
        HANDLE port = CreateFileA(device_path_of(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (port == INVALID_HANDLE_VALUE) {
            continue;
        }
        DCB line{};
        line.DCBlength = sizeof line;
        bool serial = GetCommState(port, &line) != 0;  // not a file that a comN link points at
        CloseHandle(port);
        if (serial) {
            PortInfo info;
            info.path = name;
            ports.push_back(info);
        }
    }
    return ports;
}

// Sorted by name, each port once.
std::vector<PortInfo> sorted(std::vector<PortInfo> ports) {
    std::sort(ports.begin(), ports.end(), [](const PortInfo& a, const PortInfo& b) {
        return port_name_less(port_identity(a.path), port_identity(b.path));
    });
    auto same = [](const PortInfo& a, const PortInfo& b) { return port_identity(a.path) == port_identity(b.path); };
    ports.erase(std::unique(ports.begin(), ports.end(), same), ports.end());
    return ports;
}

}  // namespace

std::vector<PortInfo> list_serial_ports() {
    std::vector<PortInfo> ports = ports_of_the_interface();
    return sorted(ports.empty() ? ports_that_open() : ports);
}

// Only SetupAPI's ports have a USB identity, so these two do not probe.
std::vector<PortInfo> list_usb_ports() {
    std::vector<PortInfo> usb_ports;
    for (const PortInfo& port : sorted(ports_of_the_interface())) {
        if (port.usb) {
            usb_ports.push_back(port);
        }
    }
    return usb_ports;
}

std::optional<UsbIdentity> usb_identity_of(const std::string& path) {
    std::string name = port_identity(path);
    for (const PortInfo& port : ports_of_the_interface()) {
        if (port_identity(port.path) == name) {
            return port.usb;
        }
    }
    return std::nullopt;
}

std::vector<std::string> ports_matching(const std::string& pattern) {
    std::string wanted = port_identity(pattern);
    std::vector<std::string> found;
    for (const PortInfo& port : list_serial_ports()) {
        if (wildcard_match(wanted, port_identity(port.path))) {
            found.push_back(port.path);
        }
    }
    return found;
}

const char* port_examples() {
    return "COM5, COM12 or \\\\.\\COM12";
}

std::vector<std::string> default_watch_patterns() {
    return {"COM*"};
}
