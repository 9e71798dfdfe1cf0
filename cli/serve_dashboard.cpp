// vxt7-flash serve --db TARGET ADDR:PORT: the dashboard of a records database alone, for a
// supervisor's screen. The database holds ended updates only, so there are no live slots: per
// station its last record and counters, the last failures, history and stats.
#include "cli/serve_dashboard.h"

#include <cstdio>
#include <ctime>

#include "cli/dashboard_listen.h"
#include "cli/dashboard_records.h"
#include "cli/query_common.h"
#include "cli/query_options.h"
#include "cli/settings.h"
#include "dashboard/http_server.h"
#include "dashboard/live_model.h"

namespace {

constexpr std::int64_t kDefaultWindowMs = 12 * 3600 * 1000;
constexpr std::uint32_t kRefreshMs = 5000;

// The record's own time form (YYYY-MM-DDTHH:MM:SS.mmmZ) in milliseconds.
std::int64_t record_time_ms(const std::string& text) {
    std::tm parts{};
    int millis = 0;
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3dZ", &parts.tm_year, &parts.tm_mon, &parts.tm_mday,
                    &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &millis) != 7) {
        return 0;
    }
    parts.tm_year -= 1900;
    parts.tm_mon -= 1;
    return static_cast<std::int64_t>(timegm(&parts)) * 1000 + millis;
}

}  // namespace

int serve_dashboard(int argc, char** argv, const DashboardHost* host) {
    ServeOptions options_given;
    std::unique_ptr<CLI::App> made = serve_options(&options_given);
    CLI::App& app = *made;
    std::string &db = options_given.db, &since = options_given.since, &address = options_given.address;
    int early = parse_query_command(&app, argc, argv);
    if (early >= 0) {
        return early;
    }
    std::optional<std::string> fixed_since;
    if (!query_time("--since", since, &fixed_since)) {
        return kExitUsage;
    }
    ServerOptions options;
    std::string error;
    if (!parse_listen_address(address, &options.address, &error)) {
        return query_usage_error(error);
    }
    QueryTarget target;
    int refused = open_query_target(db, app.count("--db") > 0, &target);
    if (refused >= 0) {
        return refused;
    }
    DashboardRecords viewer{target.target, std::move(target.store)};
    DashboardRecords asker{target.target, nullptr};  // the server's own connection, on its thread

    host->install_interrupt_handlers();
    LiveModel model;
    model.live = false;
    model.has_records = true;
    model_start(&model, fixed_since ? record_time_ms(*fixed_since) : wall_ms() - kDefaultWindowMs);
    options.model = &model;
    options.records = [&asker](const RecordsRequest& request) { return dashboard_records_answer(&asker, request); };

    std::string last_error;
    auto refresh = [&] {
        std::int64_t now_ms = wall_ms();
        std::int64_t since_ms = fixed_since ? record_time_ms(*fixed_since) : now_ms - kDefaultWindowMs;
        std::string since_text = fixed_since ? *fixed_since : utc_text(since_ms);
        DatabaseView view;
        if (dashboard_records_view(&viewer, since_text, since_ms, now_ms, &view, &error)) {
            model_set_view(&model, since_ms, std::move(view.view), view.totals);
            last_error.clear();
        } else if (error != last_error) {
            std::fprintf(stderr, "vxt7-flash serve: %s\n", error.c_str());
            std::fflush(stderr);
            last_error = error;
        }
    };
    // The first view is read before the page is served, so no one is shown a status without
    // its counters.
    refresh();
    DashboardServer* server = dashboard_listen(&options);
    if (!server) {
        return kExitPortError;
    }
    for (;;) {
        host->wait_for_interrupt(kRefreshMs);
        if (host->interrupt_requested()) {
            break;
        }
        refresh();
    }
    dashboard_stop(server);
    return 0;
}
