// The doctor's command line: its option table, also read by the shell completions' generator.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace CLI {
class App;
}

struct DoctorOptions {
    std::vector<std::string> ports;
    std::string json_path;  // empty: lines; "-": JSON records on standard output
    std::string config_path;  // --config: a station's file, whose ports are checked
};

std::unique_ptr<CLI::App> doctor_options(DoctorOptions* options);
