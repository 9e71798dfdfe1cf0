// vxt7-flash doctor: why a port cannot be used, one check a line, each failing one with the
// command that mends it.
#pragma once

#include <string>
#include <vector>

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
// The system's checks, then each port's.
std::vector<DoctorCheck> doctor_system_checks(const std::vector<std::string>& ports);

// Whether the device on `port` answers a link request now: only link requests, for at most
// kProbeLimitMs; nothing is written to its flash and no reset is sent.
constexpr unsigned kProbeLimitMs = 2000;
DoctorCheck doctor_probe_link(const std::string& port);
