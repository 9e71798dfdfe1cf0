// The command line turned into a RunSettings record.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cli/settings.h"

namespace CLI {
class App;
}

// What --format takes, for its check and the completions.
const std::vector<std::string>& format_names();

// The option table, bound to *settings (and *flash_size, checked after parsing): what --help
// shows and what the shell completions offer.
std::unique_ptr<CLI::App> run_options(RunSettings* settings, std::string* flash_size);

// Returns -1 to go on with *settings; otherwise the exit code to end with at once
// (0 after --help or --version, kExitUsage after a usage error, already explained).
int parse_command_line(int argc, char** argv, RunSettings* settings);
