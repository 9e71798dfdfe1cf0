/*
 * Enumerates serial ports through libserialport and ties each one to its USB identity and its
 * stable by-id link. Device names are compared after symlinks are resolved, so a by-id link and
 * the tty it points to count as the same port. The USB-only list and the lookup by path both
 * filter a fresh full listing, and nothing is cached between calls. Patterns are expanded by glob
 * without asking libserialport.
 */
#include "flash/platform.h"

#include <dirent.h>
#include <glob.h>
#include <libserialport.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>

// libserialport only lists and describes ports here and never opens one: the line itself is
// serial_line.cpp's, which also serves the ptys that libserialport cannot open.

namespace {

constexpr char kByIdDirectory[] = "/dev/serial/by-id";

std::string real_path_of(const std::string& path) {
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved) == nullptr) {
        return {};
    }
    return resolved;
}

// libserialport returns null for a descriptor string the device lacks, and building a std::string
// from null is undefined.
std::string text_of(const char* text) {
    return text != nullptr ? text : "";
}

// The mask keeps the result to four digits, so the buffer cannot overflow; 0x403 gives "0403".
std::string hex4(int value) {
    char digits[8];
    std::snprintf(digits, sizeof digits, "%04x", static_cast<unsigned>(value) & 0xFFFFu);
    return digits;
}

std::optional<UsbIdentity> usb_identity(const sp_port* port) {
    if (sp_get_port_transport(port) != SP_TRANSPORT_USB) {
        return std::nullopt;
    }
    int vid = 0;
    int pid = 0;
    if (sp_get_port_usb_vid_pid(port, &vid, &pid) != SP_OK) {
        return std::nullopt;
    }
    UsbIdentity identity;
    identity.vid = hex4(vid);
    identity.pid = hex4(pid);
    identity.serial = text_of(sp_get_port_usb_serial(port));
    identity.product = text_of(sp_get_port_usb_product(port));
    return identity;
}

// The by-id link that resolves to `real_path`; the first by name when a device has several.
std::string by_id_name(const std::string& real_path) {
    DIR* directory = opendir(kByIdDirectory);
    if (directory == nullptr) {
        return {};
    }
    std::string found;
    while (struct dirent* entry = readdir(directory)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        std::string link = std::string(kByIdDirectory) + "/" + entry->d_name;
        // readdir returns entries in no set order, so the smallest name is kept to give the same
        // answer on every call.
        if (real_path_of(link) == real_path && (found.empty() || link < found)) {
            found = link;
        }
    }
    closedir(directory);
    return found;
}

}  // namespace

std::vector<PortInfo> list_serial_ports() {
    std::vector<PortInfo> ports;
    struct sp_port** listed = nullptr;
    if (sp_list_ports(&listed) != SP_OK) {
        return ports;
    }
    for (int i = 0; listed[i] != nullptr; ++i) {
        PortInfo info;
        info.path = text_of(sp_get_port_name(listed[i]));
        if (info.path.empty()) {
            continue;
        }
        std::string real_path = real_path_of(info.path);
        if (!real_path.empty()) {
            info.by_id = by_id_name(real_path);
        }
        info.usb = usb_identity(listed[i]);
        ports.push_back(info);
    }
    // Freeing the list invalidates the strings libserialport handed out; each PortInfo already
    // holds its own copies.
    sp_free_port_list(listed);
    std::sort(ports.begin(), ports.end(), [](const PortInfo& a, const PortInfo& b) { return a.path < b.path; });
    return ports;
}

std::vector<PortInfo> list_usb_ports() {
    std::vector<PortInfo> usb_ports;
    for (const PortInfo& port : list_serial_ports()) {
        if (port.usb) {
            usb_ports.push_back(port);
        }
    }
    return usb_ports;
}

// An empty result covers a path that does not resolve, a port that is not listed and a port that
// is not USB.
std::optional<UsbIdentity> usb_identity_of(const std::string& path) {
    std::string real_path = real_path_of(path);
    if (real_path.empty()) {
        return std::nullopt;
    }
    for (const PortInfo& port : list_serial_ports()) {
        if (real_path_of(port.path) == real_path) {
            return port.usb;
        }
    }
    return std::nullopt;
}

bool is_port_pattern(const std::string& text) {
    return text.find_first_of("*?[") != std::string::npos;
}

std::vector<std::string> ports_matching(const std::string& pattern) {
    std::vector<std::string> found;
    glob_t matches{};
    // No match is a nonzero return and yields an empty list. The zeroed glob_t keeps globfree
    // valid on that path too.
    if (glob(pattern.c_str(), 0, nullptr, &matches) == 0) {
        for (std::size_t i = 0; i < matches.gl_pathc; ++i) {
            found.push_back(matches.gl_pathv[i]);
        }
    }
    globfree(&matches);
    return found;
}

// Two names of one device give the same string. A path that does not resolve, such as an unplugged
// port, stands for itself.
std::string port_identity(const std::string& path) {
    std::string real_path = real_path_of(path);
    return real_path.empty() ? path : real_path;
}

const char* port_examples() {
    return "/dev/ttyACM0, a /dev/serial/by-id name, any tty or symlink";
}

std::vector<std::string> default_watch_patterns() {
    return {std::string(kByIdDirectory) + "/*"};
}
