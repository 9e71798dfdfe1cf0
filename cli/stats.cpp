// vxt7-flash stats: per firmware, station, day or result, how many updates, how many done,
// the failures by result, the first-pass yield and the done updates' median and 95th
// percentile time.
#include <cstdio>

#include "cli/settings.h"
#include "flash/outcome.h"
#include "cli/query_common.h"
#include "cli/query_options.h"
#include "cli/record_keeper.h"
#include "flash/record_json.h"
#include "records/query.h"

namespace {

// Formats a figure that may be absent, which shows as "-" and not as a zero: 0.95 with "%.3f"
// gives "0.950".
std::string number(const std::optional<double>& value, const char* format) {
    if (!value) {
        return "-";
    }
    char text[32];
    std::snprintf(text, sizeof text, format, *value);
    return text;
}

// Joins each failing result with its count, as in "a 3, b 1", or gives "-" when the group has no
// failures.
std::string failed_text(const GroupStats& stats) {
    std::string text;
    for (const auto& [result, count] : stats.failed) {
        text += (text.empty() ? "" : ", ") + table_cell(result, 20) + " " + std::to_string(count);
    }
    return text.empty() ? "-" : text;
}

}  // namespace

// Checks the options before it opens the database, then feeds the rows to a tally and prints its
// groups as JSON lines or as a table.
int stats_main(int argc, char** argv) {
    StatsOptions options;
    std::unique_ptr<CLI::App> made = stats_options(&options);
    CLI::App& app = *made;
    std::string &db = options.db, &by = options.by, &since = options.since, &until = options.until;
    std::string& json = options.json;
    int early = parse_query_command(&app, argc, argv);
    // A negative value means carry on; anything else is the exit code to return now.
    // open_query_target below follows the same rule.
    if (early >= 0) {
        return early;
    }
    if (app.count("--json") > 0 && json != "-") {
        return query_usage_error("stats writes its objects only to standard output (--json -)");
    }
    StatsQuery query;
    // Any word other than these three groups by firmware.
    query.by = by == "station" ? GroupBy::Station : by == "day" ? GroupBy::Day : by == "result" ? GroupBy::Result
                                                                                              : GroupBy::Firmware;
    if (!query_time("--since", since, &query.since) || !query_time("--until", until, &query.until)) {
        return kExitUsage;
    }
    QueryTarget target;
    early = open_query_target(db, app.count("--db") > 0, &target);
    if (early >= 0) {
        return early;
    }
    StatsTally tally;
    std::string error;
    // Rows go into the tally one at a time, and the groups are asked for only after the last one,
    // since a median needs the whole set.
    if (!target.store->stats_rows(query, [&](const StatsInput& row) { tally.add(row); }, &error)) {
        return query_usage_error(scrub_message(target.target, error));
    }
    std::vector<GroupStats> groups = tally.groups();
    if (!json.empty()) {
        for (const GroupStats& group : groups) {
            std::printf("%s\n", json_line(stats_json(group)).c_str());
        }
        return 0;
    }
    // At least the heading's width and at most 64: "station" with a longest name of 80 characters
    // gives 64. A group without a name counts as "-".
    std::size_t width = by.size();
    for (const GroupStats& group : groups) {
        width = std::max(width, std::min<std::size_t>(64, group.group.value_or("-").size()));
    }
    std::printf("%-*s  %7s  %7s  %16s  %8s  %8s  %s\n", static_cast<int>(width), by.c_str(), "updates", "done",
                "first_pass_yield", "median_s", "p95_s", "failed");
    for (const GroupStats& group : groups) {
        std::printf("%-*s  %7llu  %7llu  %16s  %8s  %8s  %s\n", static_cast<int>(width),
                    table_cell(group.group.value_or("-"), 64).c_str(), static_cast<unsigned long long>(group.updates),
                    static_cast<unsigned long long>(group.done), number(group.first_pass_yield, "%.3f").c_str(),
                    number(group.median_s, "%.1f").c_str(), number(group.p95_s, "%.1f").c_str(),
                    failed_text(group).c_str());
    }
    return 0;
}
