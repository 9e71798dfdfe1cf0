/*
 * Answers the dashboard's questions from a records database and turns the results into JSON. Both
 * the search answer and the view first make sure the store is open; a failed read passes its
 * message through scrub_message and drops the store, so the next call connects again. Searches
 * return either the matching records or statistics for each group. The view makes one pass over
 * the statistics rows of its time window, then asks the history for a record of each named station
 * and for the failures, and fills its output only when every read has succeeded.
 */
#include "cli/dashboard_records.h"

#include <cstdio>

#include "dashboard/live_model.h"
#include "flash/utf8_text.h"
#include "records/query.h"

namespace {

// Failures as the station's page lists them: every result that is neither good nor interrupted.
const std::vector<std::string> kFailureResults = {"crc_mismatch", "no_device",  "no_answer",
                                                  "line_lost",    "port_error", "reset_unconfirmed"};

// Compact output on one line. Bytes that are not valid UTF-8 are replaced, where the library's
// default would throw.
std::string dump(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Opens the store on first use and keeps it for later calls. It is stored in the records only
// after a successful open, so a failure leaves the pointer null and the next call tries again.
bool ensure_open(DashboardRecords* records, std::string* error) {
    if (records->store) {
        return true;
    }
    std::unique_ptr<Store> store = make_store(records->target);
    if (!store->open(false, error)) {
        *error = scrub_message(records->target, *error);
        return false;
    }
    records->store = std::move(store);
    return true;
}

Response json_response(const nlohmann::json& value) {
    Response response;
    response.content_type = "application/json";
    response.body = dump(value) + "\n";
    return response;
}

// Builds the 503 answer. The error text goes into the body as it is, so callers pass a message
// that has already been through scrub_message.
Response unavailable(DashboardRecords* records, const std::string& error) {
    records->store.reset();  // connect again next time
    Response response;
    response.status = 503;
    response.content_type = "text/plain; charset=utf-8";
    response.body = "the records database cannot answer: " + error + "\n";
    return response;
}

// Null when the value is not an object or lacks the key; otherwise a pointer into the object,
// valid only as long as the object is neither changed nor destroyed.
const nlohmann::json* member(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) {
        return nullptr;
    }
    auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// With `inner` it looks one level deeper, as for usb and serial. A missing member or one that is
// not a string gives an empty string, so records with gaps still produce a row.
std::string text_of(const nlohmann::json& record, const char* key, const char* inner = nullptr) {
    const nlohmann::json* value = member(record, key);
    if (value && inner) {
        value = member(*value, inner);
    }
    return value && value->is_string() ? value->get<std::string>() : std::string();
}

// One line for a record's result, from its fields alone: the database keeps no console text.
std::string record_message(const nlohmann::json& record) {
    std::string result = text_of(record, "result");
    std::string what;
    if (result == "crc_mismatch") {
        const nlohmann::json* remote = member(record, "remote_crc");
        const nlohmann::json* local = member(record, "local_crc");
        char text[96];
        // The width of six includes the 0x, so a CRC of 0x2b is shown as 0x002b. A CRC that is
        // missing or not an unsigned number is taken as 0.
        std::snprintf(text, sizeof text, "the CRC differs (device %#06x, image %#06x): the device was not reset",
                      remote && remote->is_number_unsigned() ? remote->get<unsigned>() : 0u,
                      local && local->is_number_unsigned() ? local->get<unsigned>() : 0u);
        what = text;
    } else if (result == "done") {
        const nlohmann::json* local = member(record, "local_crc");
        char text[64];
        std::snprintf(text, sizeof text, "updated, verified (CRC %#06x) and restarted",
                      local && local->is_number_unsigned() ? local->get<unsigned>() : 0u);
        what = text;
    } else if (result == "no_device") {
        what = "no boot loader answered";
    } else if (result == "no_answer") {
        what = "a request stayed unanswered after its resends";
    } else if (result == "line_lost") {
        what = "the line went away before the flash was verified";
    } else if (result == "port_error") {
        what = "the port could not be opened or is held by another program";
    } else if (result == "reset_unconfirmed") {
        what = "verified, but the reset was never acknowledged";
    } else {
        // Results without a sentence of their own, such as interrupted, are shown by name.
        what = result;
    }
    return text_of(record, "port") + ": " + what;
}

std::string usb_text(const nlohmann::json& record) {
    std::string serial = text_of(record, "usb", "serial");
    return serial.empty() ? "-" : serial;
}

// A missing value becomes JSON null, which keeps it apart from a measured 0.
nlohmann::json optional_number(const std::optional<double>& value) {
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

}  // namespace

bool dashboard_records_init(DashboardRecords* records, const std::string& target, std::string* error) {
    return parse_target(target, &records->target, error);
}

Response dashboard_records_answer(DashboardRecords* records, const RecordsRequest& request) {
    std::string error;
    if (!ensure_open(records, &error)) {
        return unavailable(records, error);
    }
    // A search is matched as the records' strings were made (valid UTF-8), and PostgreSQL
    // takes no other text.
    auto given = [](const std::string& text) {
        // An empty field is passed on as no value, not as a search for the empty string.
        return text.empty() ? std::nullopt : std::optional<std::string>(valid_utf8(text));
    };
    if (request.kind == RecordsRequest::Kind::History) {
        HistoryQuery query;
        query.serial = given(request.serial);
        query.firmware_prefix = given(request.firmware_prefix);
        query.limit = kHistoryShown;
        nlohmann::json rows = nlohmann::json::array();
        std::uint64_t damaged = 0;
        bool read = records->store->history(query, [&](const std::string&, const std::string& text) {
            // With exceptions turned off, text that does not parse gives a discarded value, which
            // is not an object. Such a record is counted as damaged and the rest of the search
            // still succeeds.
            nlohmann::json record = nlohmann::json::parse(text, nullptr, false);
            if (record.is_object()) {
                rows.push_back(std::move(record));
            } else {
                ++damaged;
            }
            return true;
        }, &error);
        if (!read) {
            return unavailable(records, scrub_message(records->target, error));
        }
        return json_response({{"records", rows}, {"damaged", damaged}});
    }
    StatsQuery query;
    // Every value other than station, day and result groups by firmware.
    query.by = request.by == "station" ? GroupBy::Station
               : request.by == "day"   ? GroupBy::Day
               : request.by == "result" ? GroupBy::Result
                                        : GroupBy::Firmware;
    query.serial = given(request.serial);
    query.firmware_prefix = given(request.firmware_prefix);
    StatsTally tally;
    if (!records->store->stats_rows(query, [&](const StatsInput& row) { tally.add(row); }, &error)) {
        return unavailable(records, scrub_message(records->target, error));
    }
    nlohmann::json groups = nlohmann::json::array();
    for (const GroupStats& group : tally.groups()) {
        groups.push_back(stats_json(group));
    }
    return json_response({{"by", request.by}, {"groups", groups}});
}

bool dashboard_records_view(DashboardRecords* records, const std::string& since, std::int64_t since_ms,
                            std::int64_t now_ms, DatabaseView* out, std::string* error) {
    if (!ensure_open(records, error)) {
        return false;
    }
    // Shared by the three reads below: cleans the message, then drops the store so that the next
    // view opens a new connection.
    auto failed_read = [&] {
        *error = scrub_message(records->target, *error);
        records->store.reset();
        return false;
    };
    StatsQuery window;
    window.by = GroupBy::Station;
    window.since = since;
    StatsTally by_station;
    StatsTally all;
    UpdateTotals ended;
    std::uint64_t without_serial = 0;  // left out of the yield, as stats leaves them out
    // One pass feeds the tally by station, the overall tally and the metrics totals, so all three
    // describe the same rows.
    bool read = records->store->stats_rows(window, [&](const StatsInput& row) {
        without_serial += row.usb_serial.empty() ? 1 : 0;
        by_station.add(row);
        StatsInput whole = row;
        // Without a group every row falls into the same one, so this tally ends with at most one
        // entry.
        whole.group = std::nullopt;
        all.add(whole);
        // A row without a duration still counts as an update and adds 0 seconds.
        totals_add(&ended, std::string(row.result), row.seconds_total.value_or(0));
    }, error);
    if (!read) {
        return failed_read();
    }
    std::vector<GroupStats> totals = all.groups();
    // A window without rows has no group at all; the default GroupStats stands in for it.
    GroupStats total = totals.empty() ? GroupStats{} : totals.front();
    std::map<std::string, std::uint64_t> failed = total.failed;
    std::uint64_t interrupted = 0;
    // Interrupted updates are reported apart from failures. With crc_mismatch 2 and interrupted 3,
    // the failed total is 2 and the interrupted count 3.
    if (auto found = failed.find("interrupted"); found != failed.end()) {
        interrupted = found->second;
        failed.erase(found);
    }
    std::uint64_t failed_total = 0;
    for (const auto& [result, count] : failed) {
        failed_total += count;
    }
    nlohmann::json stations = nlohmann::json::array();
    for (const GroupStats& group : by_station.groups()) {
        // The limit also bounds the history queries below, since each named station costs one.
        if (stations.size() >= kStationsShown) {
            break;
        }
        nlohmann::json last = nullptr;
        // Rows without a station name form a group too; there is no name to search for, so its
        // last record stays null.
        if (group.group) {
            HistoryQuery latest;
            latest.station = group.group;
            latest.limit = 1;
            bool found = records->store->history(latest, [&](const std::string&, const std::string& text) {
                nlohmann::json record = nlohmann::json::parse(text, nullptr, false);
                // A record that does not parse leaves `last` null and does not fail the view.
                if (record.is_object()) {
                    last = {{"started", text_of(record, "started")}, {"port", text_of(record, "port")},
                            {"usb", usb_text(record)}, {"result", text_of(record, "result")},
                            {"message", record_message(record)}};
                }
                return false;
            }, error);
            if (!found) {
                return failed_read();
            }
        }
        std::uint64_t station_failed = 0;
        for (const auto& [result, count] : group.failed) {
            // Interrupted updates are left out here as well, so a station's failures are counted
            // like the overall total.
            station_failed += result == "interrupted" ? 0 : count;
        }
        stations.push_back({{"station", group.group ? nlohmann::json(*group.group) : nlohmann::json(nullptr)},
                            {"updates", group.updates},
                            {"done", group.done},
                            {"failed", station_failed},
                            {"first_pass_yield", optional_number(group.first_pass_yield)},
                            {"median_seconds", optional_number(group.median_s)},
                            {"last", last}});
    }
    HistoryQuery failures_query;
    // The list is chosen by name, while the failed total counts every result in the tally's
    // failures except interrupted. A new failure result must be added to kFailureResults to be
    // listed here.
    failures_query.results = kFailureResults;
    failures_query.since = since;
    failures_query.limit = kFailuresShown;
    nlohmann::json failures = nlohmann::json::array();
    bool listed = records->store->history(failures_query, [&](const std::string&, const std::string& text) {
        nlohmann::json record = nlohmann::json::parse(text, nullptr, false);
        if (record.is_object()) {
            failures.push_back({{"time", text_of(record, "started")}, {"port", text_of(record, "port")},
                                {"usb", usb_text(record)}, {"result", text_of(record, "result")},
                                {"station", text_of(record, "station")}, {"message", record_message(record)}});
        }
        return true;
    }, error);
    if (!listed) {
        return failed_read();
    }
    // At least one millisecond is assumed, so an empty or reversed window cannot divide by zero.
    // Twelve updates in 1800000 ms are 0.5 hours, hence 24 per hour.
    double hours = static_cast<double>(std::max<std::int64_t>(now_ms - since_ms, 1)) / 3600000.0;
    // The output is first touched here, after the last read, so a failed view leaves the caller's
    // old one as it was.
    out->view = {{"done", total.done},
                 {"failed", failed},
                 {"failed_total", failed_total},
                 {"interrupted", interrupted},
                 {"first_pass_yield", optional_number(total.first_pass_yield)},
                 {"without_serial", without_serial},
                 {"per_hour", static_cast<double>(total.updates) / hours},
                 {"median_seconds", optional_number(total.median_s)},
                 {"failures", failures},
                 {"stations", stations}};
    out->totals = ended;
    return true;
}
