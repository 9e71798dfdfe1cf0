// The read-only queries behind `history` and `stats`: times as the user writes them, and the
// statistics of a window of records.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/store.h"

// YYYY-MM-DD, or ISO 8601 date and time (YYYY-MM-DDTHH:MM[:SS[.fff]], a space for the T
// allowed) with Z or +HH:MM / -HH:MM; UTC without a zone. Gives the record's own form,
// YYYY-MM-DDTHH:MM:SS.mmmZ, in UTC.
bool parse_query_time(const std::string& text, std::string* record_time, std::string* error);

struct GroupStats {
    std::optional<std::string> group;  // nullopt: rows without a value to group by
    std::uint64_t updates = 0;
    std::uint64_t done = 0;
    std::map<std::string, std::uint64_t> failed;  // result -> count, every result but the good ones
    std::optional<double> first_pass_yield;
    std::optional<double> median_s;
    std::optional<double> p95_s;
};

// Takes the rows one at a time; memory grows with the groups, the units and the done rows.
class StatsTally {
public:
    void add(const StatsInput& row);
    // Groups in order of their value, the one without a value last.
    std::vector<GroupStats> groups() const;

private:
    struct Group {
        std::uint64_t updates = 0;
        std::uint64_t done = 0;
        std::map<std::string, std::uint64_t> failed;
        std::vector<double> done_seconds;
        std::uint64_t units = 0;
        std::uint64_t passed = 0;
    };
    struct FirstUpdate {
        std::string order;
        std::size_t group;
        bool passed;
    };
    std::size_t group_index(const std::optional<std::string>& group);

    std::map<std::optional<std::string>, std::size_t> index_;
    std::vector<Group> groups_;
    std::unordered_map<std::string, FirstUpdate> units_;
};

// The value at nearest rank ceil(p * n) of `values` (reordered); nullopt when empty.
std::optional<double> nearest_rank(std::vector<double>* values, double p);

nlohmann::json stats_json(const GroupStats& stats);
