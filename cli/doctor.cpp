/*
 * Runs the doctor subcommand: parses its options, settles which ports to look at, runs the checks
 * and prints each as a text line or a JSON object. Ports come from the command line, else from the
 * configuration file, else from the defaults. Usage and configuration errors end the run before
 * any check; after the checks the exit code is 1 if one of them failed, otherwise 0.
 */
#include "cli/doctor.h"
#include "cli/doctor_options.h"

#include <cstdio>
#include <string>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "cli/config_file.h"
#include "cli/settings.h"
#include "cli/system.h"
#include "flash/platform.h"

namespace {

// The ports a watch with these patterns would see now; a pattern that matches nothing stays as it
// is, so its check says it is not there.
std::vector<std::string> station_ports(const std::vector<std::string>& patterns) {
    // Ports keep the order of the patterns, and a port matched by two patterns appears twice.
    std::vector<std::string> ports;
    for (const std::string& pattern : patterns) {
        std::vector<std::string> matches = is_port_pattern(pattern) ? ports_matching(pattern)
                                                                    : std::vector<std::string>{pattern};
        ports.insert(ports.end(), matches.begin(), matches.end());
        if (matches.empty()) {
            ports.push_back(pattern);
        }
    }
    return ports;
}

const char* mark_text(Mark mark) {
    switch (mark) {
    case Mark::Ok: return "ok";
    case Mark::Warn: return "warn";
    case Mark::Fail: return "fail";
    }
    // Reached only by a value outside the enumerators, which is then treated as a failure.
    return "fail";
}

void print_human(const DoctorCheck& c) {
    std::string line = mark_text(c.mark);
    // Pads the mark to six characters so that the check names line up: "ok" gets four spaces,
    // "warn" two.
    line.resize(6, ' ');
    line += c.check;
    if (!c.port.empty()) {
        line += " " + c.port;
    }
    line += ": " + c.detail;
    if (!c.fix.empty()) {
        line += "; fix: " + c.fix;
    }
    std::printf("%s\n", line.c_str());
}

void print_json(const DoctorCheck& c) {
    using Json = nlohmann::ordered_json;
    // A warning has ok true; only the mark field tells it from a clean pass. An empty port or fix
    // becomes null.
    Json record = {{"check", c.check},
                   {"port", c.port.empty() ? Json(nullptr) : Json(c.port)},
                   {"ok", c.mark != Mark::Fail},
                   {"mark", mark_text(c.mark)},
                   {"detail", c.detail},
                   {"fix", c.fix.empty() ? Json(nullptr) : Json(c.fix)}};
    // Names from the system (program names, paths) may hold any bytes: replaced, never fatal.
    std::printf("%s\n", record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
}

}  // namespace

int doctor_main(int argc, char** argv) {
    DoctorOptions options;
    std::unique_ptr<CLI::App> made = doctor_options(&options);
    CLI::App& app = *made;
    std::vector<std::string>& ports = options.ports;
    const std::string& json_path = options.json_path;
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        // CLI11 reports a request for help as a ParseError too, with exit code 0; app.exit prints
        // the text.
        if (error.get_exit_code() == 0) {
            app.exit(error);
            return 0;
        }
        std::fprintf(stderr, "vxt7-flash doctor: %s\nTry 'vxt7-flash doctor --help'.\n", error.what());
        return kExitUsage;
    }
    if (!json_path.empty() && json_path != "-") {
        std::fprintf(stderr, "vxt7-flash doctor: --json writes only to standard output (--json -)\n");
        return kExitUsage;
    }
    // Ports given on the command line win, and the file is then not even read.
    if (!options.config_path.empty() && ports.empty()) {
        try {
            for (const ConfigEntry& entry : read_config_file(options.config_path)) {
                if (entry.key == "port") {
                    ports = station_ports(entry.inputs);
                }
            }
        } catch (const ConfigFileError& error) {
            std::fprintf(stderr, "vxt7-flash doctor: %s\n", error.what());
            return kExitUsage;
        }
    }
    install_interrupt_handlers();

    // Taken before the defaults are filled in, so only ports that were named, by argument or file,
    // are probed.
    bool probe = !ports.empty();
    if (ports.empty()) {
        ports = doctor_default_ports();
    }
    std::vector<DoctorCheck> checks = doctor_system_checks(ports, probe);
    bool failed = false;
    for (const DoctorCheck& c : checks) {
        json_path.empty() ? print_human(c) : print_json(c);
        // Every check is printed even after a failure, and warnings do not change the exit code.
        failed = failed || c.mark == Mark::Fail;
    }
    return failed ? 1 : 0;
}
