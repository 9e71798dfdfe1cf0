// The check of an option that takes a whole number: its message tells a value that is no
// whole number (1.5, abc, 1e3) from one out of range, and names the unit and the range.
#pragma once

#include <cstdint>

#include <CLI/CLI.hpp>

// `unit` in the plural: "seconds", "resends", "milliseconds", "records".
CLI::Validator whole_number(std::uint64_t low, std::uint64_t high, const char* unit);
