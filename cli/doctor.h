// vxt7-flash doctor: why a port cannot be used, one check a line, each failing one with the
// command that mends it.
#pragma once

#include <string>
#include <vector>

#include "flash/platform.h"

enum class Mark { Ok, Warn, Fail };

struct DoctorCheck {
    std::string check;   // "present", "access", "holder", ...
    std::string port;    // empty for a check of the whole system
    Mark mark = Mark::Ok;
    std::string detail;  // what was found
    std::string fix;     // the command that mends it; empty when nothing to do
};

// `vxt7-flash doctor ...`: argv[0] is "doctor".
int doctor_main(int argc, char** argv);

// Each system's side (cli/posix/doctor_checks.cpp, cli/win32/doctor_checks.cpp).

// The ports to look at when none is named.
std::vector<std::string> doctor_default_ports();
// The system's checks, then each port's; with `probe`, each port that failed no check ends
// with its link probe.
std::vector<DoctorCheck> doctor_system_checks(const std::vector<std::string>& ports, bool probe);

// Whether the device on the open line answers a link request now: only link requests, for at
// most kProbeLimitMs; nothing is written to its flash and no reset is sent. Closes the line.
constexpr unsigned kProbeLimitMs = 2000;
DoctorCheck doctor_probe_link(SerialLine* line);
// The same after opening the port; a port that does not open is not probed.
DoctorCheck doctor_open_and_probe(const std::string& port);
// The probe's line for a port that failed another check.
DoctorCheck doctor_not_probed(const std::string& port);
