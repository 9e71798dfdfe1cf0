/*
 * Turns a time typed by the user into the UTC text that records carry, and folds a stream of rows
 * into statistics per group. Each row given to add finds its group and updates its counters; a row
 * with a serial also competes to be the earliest of its unit. Units are credited to groups only in
 * groups(), because an earlier row that arrives late can still move a unit to another group. So
 * groups() comes after the last add, and stats_json then formats its results.
 */
#include "records/query.h"

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <ctime>

namespace {

// Accepts exactly count decimal digits, with no sign or space. On failure value is left untouched.
bool digits(const std::string& text, std::size_t at, std::size_t count, int* value) {
    if (at + count > text.size()) {
        return false;
    }
    int v = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
        v = v * 10 + (text[i] - '0');
    }
    *value = v;
    return true;
}

bool is_good_result(std::string_view result) {
    return result == "done" || result == "verified" || result == "up_to_date";
}

}  // namespace

bool parse_query_time(const std::string& text, std::string* record_time, std::string* error) {
    *error = "'" + text.substr(0, 64) + "' is not a date (YYYY-MM-DD) or an ISO 8601 time (YYYY-MM-DDTHH:MM:SS[Z|+HH:MM])";
    int year, month, day, hour = 0, minute = 0, second = 0, millis = 0;
    // The length test comes before the separators at 4 and 7 are read; digits checks its own
    // bounds.
    if (!digits(text, 0, 4, &year) || text.size() < 10 || text[4] != '-' || !digits(text, 5, 2, &month) ||
        text[7] != '-' || !digits(text, 8, 2, &day)) {
        return false;
    }
    std::size_t at = 10;
    int offset_minutes = 0;
    if (at < text.size()) {
        if ((text[at] != 'T' && text[at] != 't' && text[at] != ' ') || !digits(text, at + 1, 2, &hour) ||
            at + 3 >= text.size() || text[at + 3] != ':' || !digits(text, at + 4, 2, &minute)) {
            return false;
        }
        // Moves past "THH:MM", from 10 to 16. Seconds are optional, a fraction needs seconds, and
        // a zone may follow any of these.
        at += 6;
        if (at < text.size() && text[at] == ':') {
            if (!digits(text, at + 1, 2, &second)) {
                return false;
            }
            at += 3;
            if (at < text.size() && (text[at] == '.' || text[at] == ',')) {
                std::size_t first = ++at;
                // Weight of the next digit in milliseconds: ".25" gives 200 + 50. It reaches 0
                // after three digits, so digits four to nine are accepted but cut off, not
                // rounded.
                int scale = 100;
                while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - first < 9) {
                    millis += (text[at] - '0') * scale;
                    scale /= 10;
                    ++at;
                }
                if (at == first) {
                    return false;
                }
            }
        }
        if (at < text.size()) {
            if ((text[at] == 'Z' || text[at] == 'z') && at + 1 == text.size()) {
                at += 1;
            } else if (text[at] == '+' || text[at] == '-') {
                int zh, zm;
                // The zone may be written +05:30 or +0530; the colon shifts the minutes by one
                // place.
                bool colon = at + 3 < text.size() && text[at + 3] == ':';
                if (!digits(text, at + 1, 2, &zh) || !digits(text, at + (colon ? 4 : 3), 2, &zm) || zh > 23 || zm > 59) {
                    return false;
                }
                // Minutes ahead of UTC, subtracted below: +05:30 gives 330, so 10:00+05:30 becomes
                // 04:30Z.
                offset_minutes = (text[at] == '+' ? 1 : -1) * (zh * 60 + zm);
                at += colon ? 6 : 5;
            }
        }
        if (at != text.size()) {
            return false;
        }
    }
    static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    // The month is checked before it indexes kDays. February has 29 there, so the leap test must
    // reject the 29th in other years.
    if (year < 1970 || month < 1 || month > 12 || day < 1 || day > kDays[month - 1] ||
        (month == 2 && day == 29 && !leap) || hour > 23 || minute > 59 || second > 59) {
        return false;
    }
    // The civil calendar of <chrono>: the same on every system (no timegm on Windows).
    namespace chrono = std::chrono;
    chrono::sys_seconds when =
        chrono::sys_days(chrono::year_month_day(chrono::year(year), chrono::month(static_cast<unsigned>(month)),
                                                chrono::day(static_cast<unsigned>(day)))) +
        chrono::hours(hour) + chrono::minutes(minute) + chrono::seconds(second) - chrono::minutes(offset_minutes);
    // floor rounds down even before the epoch: 1970-01-01T00:00+01:00 is 23:00 on 1969-12-31, and
    // the time of day stays positive.
    chrono::sys_days date = chrono::floor<chrono::days>(when);
    chrono::year_month_day utc(date);
    chrono::hh_mm_ss<chrono::seconds> time(when - date);
    char out[64];
    std::snprintf(out, sizeof out, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(utc.year()),
                  static_cast<unsigned>(utc.month()), static_cast<unsigned>(utc.day()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()), millis);
    *record_time = out;
    error->clear();
    return true;
}

std::size_t StatsTally::group_index(const std::optional<std::string_view>& group) {
    // The empty test matters for the first row: last_group_ starts without a value, which would
    // otherwise match a row without a group.
    if (!groups_.empty() && group.has_value() == last_group_.has_value() && (!group || *group == *last_group_)) {
        return last_index_;
    }
    std::size_t index = groups_.size();
    if (!group) {
        if (!no_group_) {
            no_group_ = index;
            groups_.emplace_back();
        }
        index = *no_group_;
        last_group_.reset();
    } else {
        key_.assign(*group);
        // index is the place a new group would take. If the key is already known, nothing is
        // inserted and found holds the older index.
        auto [found, added] = index_.try_emplace(key_, index);
        if (added) {
            groups_.emplace_back();
        }
        index = found->second;
        last_group_ = key_;
    }
    last_index_ = index;
    return index;
}

// Texts longer than the 40-byte arrays are cut, and the stored sizes mark where each ends.
void StatsTally::set_first(Unit* unit, const StatsInput& row, std::size_t group, bool passed) {
    unit->started_size = static_cast<std::uint8_t>(std::min(row.started.size(), unit->started.size()));
    unit->id_size = static_cast<std::uint8_t>(std::min(row.id.size(), unit->id.size()));
    std::copy_n(row.started.begin(), unit->started_size, unit->started.begin());
    std::copy_n(row.id.begin(), unit->id_size, unit->id.begin());
    unit->passed = passed;
    unit->group = static_cast<std::uint32_t>(group);
}

// Orders by start time as text, then by id to settle ties. The row is cut to the same length as
// the stored text, so that a long value compares equal to its own stored copy.
bool StatsTally::earlier(const StatsInput& row, const Unit& than) {
    std::string_view started(than.started.data(), than.started_size);
    std::string_view id(than.id.data(), than.id_size);
    std::string_view row_started = row.started.substr(0, than.started.size());
    return row_started < started || (row_started == started && row.id.substr(0, than.id.size()) < id);
}

StatsTally::Unit* StatsTally::find_or_add_unit(std::string_view serial, bool* added) {
    // Grows before the lookup, so the table stays at most half full and each probe meets an empty
    // slot. The size is a power of two, which lets a mask replace the modulo: with 1024 slots, a
    // call that finds 512 units doubles the table.
    if (slots_.empty() || (units_.size() + 1) * 2 > slots_.size()) {
        std::vector<std::uint64_t> grown(slots_.empty() ? 1024 : slots_.size() * 2, 0);
        std::size_t mask = grown.size() - 1;
        for (std::size_t i = 0; i < units_.size(); ++i) {
            std::size_t at = units_[i].hash & mask;
            while (grown[at] != 0) {
                at = (at + 1) & mask;
            }
            // The stored full hash places the unit again without reading its serial. The index is
            // kept plus one, so that unit 0 does not look like an empty slot.
            grown[at] = (units_[i].hash >> 32 << 32) | (i + 1);
        }
        slots_.swap(grown);
    }
    std::uint64_t hash = std::hash<std::string_view>{}(serial);
    std::size_t mask = slots_.size() - 1;
    for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
        std::uint64_t slot = slots_[at];
        if (slot == 0) {
            Unit unit{};
            unit.hash = hash;
            unit.key_offset = static_cast<std::uint32_t>(unit_keys_.size());
            unit.key_size = static_cast<std::uint32_t>(serial.size());
            unit_keys_.append(serial);
            units_.push_back(unit);
            // units_ already holds the new unit, so its size is the index plus one.
            slots_[at] = (hash >> 32 << 32) | units_.size();
            *added = true;
            return &units_.back();
        }
        // The top half of the hash rejects most other units without touching units_; the full hash
        // and the serial then decide.
        if (slot >> 32 == hash >> 32) {
            Unit& unit = units_[(slot & 0xFFFFFFFF) - 1];
            if (unit.hash == hash && std::string_view(unit_keys_).substr(unit.key_offset, unit.key_size) == serial) {
                *added = false;
                return &unit;
            }
        }
    }
}

void StatsTally::add(const StatsInput& row) {
    std::size_t index = group_index(row.group);
    Group& group = groups_[index];
    ++group.updates;
    if (row.result == "done") {
        ++group.done;
        // A done row without a duration still counts as done, but stays out of the median and the
        // 95th percentile.
        if (row.seconds_total) {
            group.done_seconds.push_back(*row.seconds_total);
        }
    } else if (!is_good_result(row.result)) {
        ++group.failed[std::string(row.result)];
    }
    if (!row.usb_serial.empty()) {
        // Narrower than is_good_result: a verified row is not counted as failed, yet does not pass
        // its unit.
        bool passed = row.result == "done" || row.result == "up_to_date";
        bool added = false;
        Unit* unit = find_or_add_unit(row.usb_serial, &added);
        // Rows may come in any order. The earliest one decides both the pass and the group, so a
        // unit counts once, in one group.
        if (added || earlier(row, *unit)) {
            set_first(unit, row, index, passed);
        }
    }
}

std::optional<double> nearest_rank(std::vector<double>* values, double p) {
    if (values->empty()) {
        return std::nullopt;
    }
    std::size_t rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(values->size())));
    // Keeps the rank within 1 to n; p = 0 would otherwise give rank 0. For ten values, p = 0.5
    // takes the 5th smallest and p = 0.95 the 10th.
    rank = std::clamp<std::size_t>(rank, 1, values->size());
    // Places just the wanted value instead of sorting everything. The values are only reordered,
    // so groups() can ask twice of the same vector.
    std::nth_element(values->begin(), values->begin() + static_cast<std::ptrdiff_t>(rank - 1), values->end());
    return (*values)[rank - 1];
}

std::vector<GroupStats> StatsTally::groups() {
    for (const Unit& unit : units_) {
        ++groups_[unit.group].units;
        groups_[unit.group].passed += unit.passed ? 1 : 0;
    }
    units_.clear();
    slots_.clear();
    unit_keys_.clear();
    std::vector<std::pair<std::string, std::size_t>> named(index_.begin(), index_.end());
    // index_ has no order of its own, so the names are sorted here.
    std::sort(named.begin(), named.end());
    std::vector<std::pair<std::optional<std::string>, std::size_t>> order(named.begin(), named.end());
    if (no_group_) {
        // Appended after the sort, since an empty optional would compare before every name.
        order.emplace_back(std::nullopt, *no_group_);
    }
    std::vector<GroupStats> out;
    for (const auto& [key, index] : order) {
        Group& group = groups_[index];
        GroupStats stats;
        stats.group = key;
        stats.updates = group.updates;
        stats.done = group.done;
        stats.failed = std::move(group.failed);
        // Without a serial in the group there is no yield, which differs from a yield of 0. Three
        // passed of four units give 0.75.
        if (group.units > 0) {
            stats.first_pass_yield = static_cast<double>(group.passed) / static_cast<double>(group.units);
        }
        stats.median_s = nearest_rank(&group.done_seconds, 0.5);
        stats.p95_s = nearest_rank(&group.done_seconds, 0.95);
        out.push_back(std::move(stats));
    }
    return out;
}

nlohmann::json stats_json(const GroupStats& stats) {
    // Rounds to four decimals, so 2/3 becomes 0.6667; a missing value becomes null, not 0.
    auto number = [](const std::optional<double>& value) {
        return value ? nlohmann::json(std::round(*value * 10000) / 10000) : nlohmann::json(nullptr);
    };
    return {{"group", stats.group ? nlohmann::json(*stats.group) : nlohmann::json(nullptr)},
            {"updates", stats.updates},
            {"done", stats.done},
            {"failed", stats.failed},
            {"first_pass_yield", number(stats.first_pass_yield)},
            {"median_s", number(stats.median_s)},
            {"p95_s", number(stats.p95_s)}};
}
