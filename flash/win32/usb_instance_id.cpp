// The USB identity in a device instance id, as SetupAPI gives it for a COM port.
#include "flash/win32/usb_instance_id.h"

#include <cctype>
#include <cstddef>
#include <cstring>

namespace {

constexpr char kUsbPrefix[] = "USB\\VID_";
constexpr char kPidPrefix[] = "&PID_";
constexpr std::size_t kHexDigits = 4;

// Whether `text` has `expected` at `at`, case ignored.
bool has_at(const std::string& text, std::size_t at, const char* expected) {
    std::size_t length = std::strlen(expected);
    if (text.size() < at + length) {
        return false;
    }
    for (std::size_t i = 0; i < length; ++i) {
        if (std::toupper(static_cast<unsigned char>(text[at + i])) !=
            std::toupper(static_cast<unsigned char>(expected[i]))) {
            return false;
        }
    }
    return true;
}

// Four hex digits of `text` from `at`, lower-cased; empty when they are not there.
std::string hex4_at(const std::string& text, std::size_t at) {
    if (text.size() < at + kHexDigits) {
        return {};
    }
    std::string digits = text.substr(at, kHexDigits);
    for (char& c : digits) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) {
            return {};
        }
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return digits;
}

}  // namespace

// USB\VID_1234&PID_5678\SERIAL. A device without a serial number, or one interface of a
// composite device (USB\VID_1234&PID_5678&MI_00\...), gets an instance id that Windows made
// up, with '&' in it: that is no serial number of the device's.
std::optional<UsbIdentity> usb_identity_in(const std::string& instance_id, const std::string& product) {
    std::size_t vid_at = sizeof kUsbPrefix - 1;
    std::size_t pid_at = vid_at + kHexDigits + sizeof kPidPrefix - 1;
    if (!has_at(instance_id, 0, kUsbPrefix) || !has_at(instance_id, vid_at + kHexDigits, kPidPrefix)) {
        return std::nullopt;
    }
    UsbIdentity identity;
    identity.vid = hex4_at(instance_id, vid_at);
    identity.pid = hex4_at(instance_id, pid_at);
    if (identity.vid.empty() || identity.pid.empty()) {
        return std::nullopt;
    }
    std::size_t slash = instance_id.find('\\', pid_at + kHexDigits);
    if (slash != std::string::npos) {
        std::string serial = instance_id.substr(slash + 1);
        if (serial.find('&') == std::string::npos) {
            identity.serial = serial;
        }
    }
    identity.product = product;
    return identity;
}
