// The option tables of `history`, `stats` and `serve`, also read by the shell completions'
// generator.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace CLI {
class App;
}

struct HistoryOptions {
    std::string db, serial, port, station, firmware, results, since, until, json;
    std::uint64_t limit = 50;  // 0: all
};

struct StatsOptions {
    std::string db, by = "firmware", since, until, json;
};

struct ServeOptions {
    std::string db, since, address;
};

// What stats --by takes, for its check and the completions.
const std::vector<std::string>& stats_group_names();

std::unique_ptr<CLI::App> history_options(HistoryOptions* options);
std::unique_ptr<CLI::App> stats_options(StatsOptions* options);
std::unique_ptr<CLI::App> serve_options(ServeOptions* options);
