// The doctor on Windows: the COM ports, which one another program holds (its open is refused
// with access denied), and the device's USB identity.
#include "cli/doctor.h"
#include "flash/platform.h"
#include "engine/update_job.h"

namespace {

// Gives, for example, "USB 1234:abcd, serial A1, Widget". A missing serial number is stated, while
// an empty product name is left out.
std::string identity_text(const UsbIdentity& usb) {
    std::string text = "USB " + usb.vid + ":" + usb.pid;
    text += usb.serial.empty() ? ", no serial number" : ", serial " + usb.serial;
    if (!usb.product.empty()) {
        text += ", " + usb.product;
    }
    return text;
}

// Marked Ok either way: a port without a USB identity is reported but is not a failure.
DoctorCheck usb_check(const std::string& port) {
    std::optional<UsbIdentity> usb = usb_identity_of(port);
    return usb ? DoctorCheck{"usb", port, Mark::Ok, identity_text(*usb), ""}
               : DoctorCheck{"usb", port, Mark::Ok, "no USB identity (not a USB device, or not listed)", ""};
}

}  // namespace

std::vector<std::string> doctor_default_ports() {
    std::vector<std::string> ports;
    for (const PortInfo& port : list_serial_ports()) {
        ports.push_back(port.path);
    }
    return ports;
}

// Gives one row for the port list, then the rows of each port in `ports` in turn: open, usb where
// it applies, and the link row when `probe` is set.
std::vector<DoctorCheck> doctor_system_checks(const std::vector<std::string>& ports, bool probe) {
    std::vector<DoctorCheck> checks;
    std::vector<PortInfo> present = list_serial_ports();
    std::string names;
    for (const PortInfo& port : present) {
        names += (names.empty() ? "" : " ") + port.path;
    }
    if (present.empty()) {
        checks.push_back({"ports", "", Mark::Warn, "no COM port found",
                          "connect the device; Device Manager lists it under Ports (COM & LPT)"});
    } else {
        checks.push_back({"ports", "", Mark::Ok, "COM ports: " + names, ""});
    }
    for (const std::string& port : ports) {
        SerialLine line;
        std::string error;
        LineOpenResult opened = open_line(port, kBaudRate, &line, &error);
        if (opened == LineOpenResult::Opened) {
            checks.push_back({"open", port, Mark::Ok, "opens for this program alone", ""});
            // The probe takes the line as it is: opening a port twice in a row is not what is checked.
            DoctorCheck link = probe ? doctor_probe_link(&line) : DoctorCheck{};
            close_line(&line);
            checks.push_back(usb_check(port));
            if (probe) {
                checks.push_back(link);
            }
            continue;
        } else if (opened == LineOpenResult::Held) {
            checks.push_back({"open", port, Mark::Fail, "another program holds it (its open is refused: access denied)",
                              "close the program that uses " + port + " (a terminal, another updater)"});
            // A held port exists, so its USB identity is still looked up; a port that failed to
            // open gets no such row.
            checks.push_back(usb_check(port));
        } else {
            checks.push_back({"open", port, Mark::Fail, error, "check the port's name: vxt7-flash.exe --list-ports"});
        }
        // Reached only when the port did not open, as the opened case has already continued. With
        // `probe` set, every port therefore has a row about its link.
        if (probe) {
            checks.push_back(doctor_not_probed(port));
        }
    }
    return checks;
}
