#include "records/query.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace {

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

bool is_good_result(const std::string& result) {
    return result == "done" || result == "verified" || result == "up_to_date";
}

}  // namespace

bool parse_query_time(const std::string& text, std::string* record_time, std::string* error) {
    *error = "'" + text.substr(0, 64) + "' is not a date (YYYY-MM-DD) or an ISO 8601 time (YYYY-MM-DDTHH:MM:SS[Z|+HH:MM])";
    int year, month, day, hour = 0, minute = 0, second = 0, millis = 0;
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
        at += 6;
        if (at < text.size() && text[at] == ':') {
            if (!digits(text, at + 1, 2, &second)) {
                return false;
            }
            at += 3;
            if (at < text.size() && (text[at] == '.' || text[at] == ',')) {
                std::size_t first = ++at;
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
                bool colon = at + 3 < text.size() && text[at + 3] == ':';
                if (!digits(text, at + 1, 2, &zh) || !digits(text, at + (colon ? 4 : 3), 2, &zm) || zh > 23 || zm > 59) {
                    return false;
                }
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
    if (year < 1970 || month < 1 || month > 12 || day < 1 || day > kDays[month - 1] ||
        (month == 2 && day == 29 && !leap) || hour > 23 || minute > 59 || second > 59) {
        return false;
    }
    struct tm parts = {};
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    parts.tm_mday = day;
    parts.tm_hour = hour;
    parts.tm_min = minute;
    parts.tm_sec = second;
    time_t when = timegm(&parts) - offset_minutes * 60;
    struct tm utc;
    gmtime_r(&when, &utc);
    char out[64];
    std::snprintf(out, sizeof out, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, millis);
    *record_time = out;
    error->clear();
    return true;
}

std::size_t StatsTally::group_index(const std::optional<std::string>& group) {
    auto found = index_.find(group);
    if (found != index_.end()) {
        return found->second;
    }
    index_.emplace(group, groups_.size());
    groups_.emplace_back();
    return groups_.size() - 1;
}

void StatsTally::add(const StatsInput& row) {
    std::size_t index = group_index(row.group);
    Group& group = groups_[index];
    ++group.updates;
    if (row.result == "done") {
        ++group.done;
        if (row.seconds_total) {
            group.done_seconds.push_back(*row.seconds_total);
        }
    } else if (!is_good_result(row.result)) {
        ++group.failed[row.result];
    }
    if (row.usb_serial && !row.usb_serial->empty()) {
        bool passed = row.result == "done" || row.result == "up_to_date";
        auto [unit, added] = units_.try_emplace(*row.usb_serial, FirstUpdate{row.order, index, passed});
        if (!added && row.order < unit->second.order) {
            unit->second = FirstUpdate{row.order, index, passed};
        }
    }
}

std::optional<double> nearest_rank(std::vector<double>* values, double p) {
    if (values->empty()) {
        return std::nullopt;
    }
    std::size_t rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(values->size())));
    rank = std::clamp<std::size_t>(rank, 1, values->size());
    std::nth_element(values->begin(), values->begin() + static_cast<std::ptrdiff_t>(rank - 1), values->end());
    return (*values)[rank - 1];
}

std::vector<GroupStats> StatsTally::groups() const {
    std::vector<Group> groups = groups_;
    for (const auto& [serial, first] : units_) {
        ++groups[first.group].units;
        groups[first.group].passed += first.passed ? 1 : 0;
    }
    std::vector<GroupStats> out;
    // std::optional orders nullopt first; the rows without a group go last.
    for (const auto& [key, index] : index_) {
        Group& group = groups[index];
        GroupStats stats;
        stats.group = key;
        stats.updates = group.updates;
        stats.done = group.done;
        stats.failed = group.failed;
        if (group.units > 0) {
            stats.first_pass_yield = static_cast<double>(group.passed) / static_cast<double>(group.units);
        }
        stats.median_s = nearest_rank(&group.done_seconds, 0.5);
        stats.p95_s = nearest_rank(&group.done_seconds, 0.95);
        out.push_back(stats);
    }
    if (!out.empty() && !out.front().group) {
        std::rotate(out.begin(), out.begin() + 1, out.end());
    }
    return out;
}

nlohmann::json stats_json(const GroupStats& stats) {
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
