// The read-only queries behind `history` and `stats`: times as the user writes them, and the
// statistics of a window of records.
#pragma once

#include <array>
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
    // Groups in order of their value, the one without a value last. Once: it hands over
    // what the tally gathered.
    std::vector<GroupStats> groups();

private:
    struct Group {
        std::uint64_t updates = 0;
        std::uint64_t done = 0;
        std::map<std::string, std::uint64_t> failed;
        std::vector<double> done_seconds;
        std::uint64_t units = 0;
        std::uint64_t passed = 0;
    };
    // A unit's earliest update so far; its serial lives in unit_keys_.
    struct Unit {
        std::uint64_t hash;
        std::uint32_t key_offset;
        std::uint32_t key_size;
        std::array<char, 40> started;
        std::array<char, 40> id;
        std::uint8_t started_size;
        std::uint8_t id_size;
        bool passed;
        std::uint32_t group;
    };
    static void set_first(Unit* unit, const StatsInput& row, std::size_t group, bool passed);
    static bool earlier(const StatsInput& row, const Unit& than);
    // An open-addressing table over units_: a million units cost a few flat arrays, not a
    // million heap blocks.
    Unit* find_or_add_unit(std::string_view serial, bool* added);
    std::size_t group_index(const std::optional<std::string_view>& group);

    std::unordered_map<std::string, std::size_t> index_;
    std::optional<std::size_t> no_group_;
    std::optional<std::string> last_group_;  // rows often come in runs of one group
    std::size_t last_index_ = 0;
    std::string key_;  // reused for look-ups, so a row costs no allocation
    std::vector<Group> groups_;
    std::vector<Unit> units_;
    std::string unit_keys_;
    std::vector<std::uint64_t> slots_;  // 0: empty; else the hash's top 32 bits and the unit's index + 1
};

// The value at nearest rank ceil(p * n) of `values` (reordered); nullopt when empty.
std::optional<double> nearest_rank(std::vector<double>* values, double p);

nlohmann::json stats_json(const GroupStats& stats);
