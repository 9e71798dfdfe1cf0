// The command line turned into a RunSettings record.
#pragma once

#include "cli/settings.h"

// Returns -1 to go on with *settings; otherwise the exit code to end with at once
// (0 after --help or --version, kExitUsage after a usage error, already explained).
int parse_command_line(int argc, char** argv, RunSettings* settings);
