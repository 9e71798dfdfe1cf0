// The options that name where the records go and which firmware is expected.
#pragma once

#include <string>

#include <CLI/CLI.hpp>

#include "cli/settings.h"

void add_record_options(CLI::App* app, RunSettings* settings);
// A usage problem with them (empty when none); takes VXT7_DB when --db is not given.
std::string check_record_options(const CLI::App& app, RunSettings* settings);
