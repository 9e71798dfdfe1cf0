// The options that name where the records go and which firmware is expected.
#pragma once

#include <string>

#include <CLI/CLI.hpp>

#include "cli/settings.h"
#include "flash/vxt7_flash.h"

void add_record_options(CLI::App* app, RunSettings* settings);
// A usage problem with them (empty when none); takes VXT7_DB when --db is not given.
std::string check_record_options(const CLI::App& app, RunSettings* settings);

// Why the loaded firmware is not the one --expect-sha256 names (empty when it is, or none named).
std::string unexpected_firmware(const RunSettings& settings, const vxt7::Firmware& firmware);
