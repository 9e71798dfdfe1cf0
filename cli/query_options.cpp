/*
 * Builds the CLI11 parsers of three subcommands without running them, so the same tables can serve
 * a parse or a listing of the options. Each option is bound to a field of the struct that the
 * caller passes in: parsing writes there, so the struct has to outlive the returned app. Options
 * that are not given leave their fields at the initial values. Only the limit and the grouping
 * have their values checked here.
 */
#include "cli/query_options.h"

#include <CLI/CLI.hpp>

#include "cli/whole_number.h"

namespace {

// Beyond any database these queries read; a bound keeps the value a plain number.
constexpr std::uint64_t kMaxLimit = 1000000000;

// The name is more than a label: parse_query_command puts it into its error text, as in "Try
// 'vxt7-flash stats --help'".
std::unique_ptr<CLI::App> query_app(const char* description, const char* name) {
    auto app = std::make_unique<CLI::App>(description, name);
    app->get_formatter()->column_width(30);
    return app;
}

}  // namespace

// The static list is built once and lives until the program ends, so the reference may be kept.
const std::vector<std::string>& stats_group_names() {
    static const std::vector<std::string> names = {"firmware", "station", "day", "result"};
    return names;
}

std::unique_ptr<CLI::App> history_options(HistoryOptions* o) {
    auto made = query_app("The records of a database, newest first (by started, then id).", "history");
    CLI::App& app = *made;
    // VXT7_DB is only named here: open_query_target reads it when its caller says that --db was
    // not on the command line, so an empty db alone does not show which case it is.
    app.add_option("--db", o->db, "the database (default: $VXT7_DB; a password is better in VXT7_DB, a service file or ~/.pgpass)")->type_name("TARGET");
    app.add_option("--serial", o->serial, "only this USB serial number")->type_name("S");
    app.add_option("--port", o->port, "only this port")->type_name("P");
    app.add_option("--station", o->station, "only this station")->type_name("S");
    app.add_option("--firmware", o->firmware, "only this firmware: a file, or its SHA-256 (64 hex digits)")
        ->type_name("FILE|SHA256");
    app.add_option("--result", o->results, "only these results, comma-separated")->type_name("R[,R...]");
    app.add_option("--since", o->since, "from this time on (YYYY-MM-DD or ISO 8601; UTC without a zone)")
        ->type_name("DATE");
    app.add_option("--until", o->until, "before this time")->type_name("DATE");
    // capture_default_str copies the field's value into the help at this moment, so the 50 has to
    // be in the struct before this call.
    app.add_option("--limit", o->limit, "at most N records (0 to 1000000000); 0 = all")
        ->capture_default_str()
        ->check(whole_number(0, kMaxLimit, "records"))
        ->type_name("N");
    app.add_option("--json", o->json, "'-': the records as --json wrote them, on standard output")->type_name("-");
    return made;
}

std::unique_ptr<CLI::App> stats_options(StatsOptions* o) {
    auto made = query_app("Updates, results, first-pass yield and times of a database's records, per group.", "stats");
    CLI::App& app = *made;
    app.footer("first_pass_yield: of the USB serial numbers in the window, the share whose earliest update there "
               "ended done or up_to_date (records without a serial left out); each unit counts in the group of "
               "that update. median_s, p95_s: seconds.total of the done records, by nearest rank. Days are UTC.");
    app.add_option("--db", o->db, "the database (default: $VXT7_DB; a password is better in VXT7_DB, a service file or ~/.pgpass)")->type_name("TARGET");
    // A group outside the list, such as "week", fails the parse, so later code can rely on one of
    // the listed names.
    app.add_option("--by", o->by, "group by firmware (its SHA-256), station, day or result")
        ->capture_default_str()
        ->check(CLI::IsMember(stats_group_names()))
        ->type_name("G");
    app.add_option("--since", o->since, "from this time on (YYYY-MM-DD or ISO 8601; UTC without a zone)")
        ->type_name("DATE");
    app.add_option("--until", o->until, "before this time")->type_name("DATE");
    app.add_option("--json", o->json, "'-': one JSON object per group on standard output")->type_name("-");
    return made;
}

std::unique_ptr<CLI::App> serve_options(ServeOptions* o) {
    auto made = query_app("The dashboard of a records database alone: per station its last record and counters, "
                          "the last failures, history and stats (no live slots). A firmware file named serve is "
                          "flashed as ./serve.",
                          "serve");
    CLI::App& app = *made;
    app.add_option("--db", o->db, "the database (default: $VXT7_DB; a password is better in VXT7_DB, a service file or ~/.pgpass)")->type_name("TARGET");
    // No default is filled in: an empty since makes serve_dashboard use a window of 12 hours that
    // moves with the clock.
    app.add_option("--since", o->since,
                   "counters and failures from this time on (YYYY-MM-DD or ISO 8601; default: the last 12 hours)")
        ->type_name("DATE");
    app.add_option("address", o->address,
                   "where to serve it: an IPv4 or [IPv6] literal and a port, port 0 picks a free one")
        ->required()
        ->type_name("ADDR:PORT");
    return made;
}
