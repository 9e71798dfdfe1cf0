// --config FILE: a station's options in a TOML file, read by toml++ and handed to CLI11 as its
// config formatter. The keys are the long option names (and `firmware`); every value is checked
// by the same option table as on the command line before any of it is used.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "cli/settings.h"

// A problem with the file, already worded "FILE:LINE: KEY: reason" (or "FILE: reason").
class ConfigFileError : public CLI::ParseError {
public:
    explicit ConfigFileError(const std::string& text) : CLI::ParseError("ConfigFileError", text, kExitUsage) {}
};

struct ConfigEntry {
    std::string key;                  // as written: "port", "flash-size", "firmware"
    std::vector<std::string> inputs;  // as a command line would give them; flags "true" or "false"
    std::size_t line = 0;
};

// Reads `path` and checks every entry against the run's options; relative paths are taken from
// the file's folder. Throws ConfigFileError.
std::vector<ConfigEntry> read_config_file(const std::string& path);

// --config and --print-config on the run's option table, the file read through toml++.
void add_config_options(CLI::App* app, RunSettings* settings);

// The message for a --config that names no readable file.
std::string config_file_unreadable(const std::string& path);

// `history`, `stats` and `serve`: `--config FILE` in `args` (before any "--") is taken out; the
// file is checked whole and its `db` becomes `--db` unless the command line gives one.
// Returns -1 to go on, else the exit code (the message already printed).
int take_config_db(const char* command, std::vector<std::string>* args);

// The options in force as a file --config reads back, in --help's order.
// False (and `error` set) when a value cannot be written as TOML.
bool write_config(const CLI::App& app, const RunSettings& settings, std::FILE* out, std::string* error);
