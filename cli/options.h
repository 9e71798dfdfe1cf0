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

// Why --flash-size's value is refused; empty when it is a byte count the program takes.
std::string flash_size_problem(const std::string& text);

// Returns -1 to go on with *settings; otherwise the exit code to end with at once
// (0 after --help or --version, kExitUsage after a usage error, already explained).
int parse_command_line(int argc, char** argv, RunSettings* settings);
