// What `history` and `stats` share: the target, the spool's count, times and safe table cells.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "records/store.h"
#include "records/target.h"

// Exit codes of the queries: 1 when some rows could not be read (each named on standard error).
constexpr int kExitQueryBadRows = 1;

struct QueryTarget {
    Target target;
    std::unique_ptr<Store> store;
};

// --db, else VXT7_DB; opens it for reading and says on standard error how many of its
// records wait in this user's spool. Returns -1 to go on, else the exit code (already explained).
int open_query_target(const std::string& given, bool given_on_command_line, QueryTarget* out);

// CLI11's parse with this program's messages; -1 to go on, else the exit code.
int parse_query_command(CLI::App* app, int argc, char** argv);

// --since / --until into the record's own time form; false after a usage message.
bool query_time(const std::string& option, const std::string& text, std::optional<std::string>* out);

// A value from a row made fit for a terminal: control characters shown as '?', at most `width`.
std::string table_cell(const std::string& text, std::size_t width);

int query_usage_error(const std::string& text);
