// vxt7-flash history: the records of a database, newest first, as a table or as the JSON
// records exactly as --json wrote them.
#include <cstdio>
#include <sstream>

#include "cli/settings.h"
#include "flash/outcome.h"
#include "cli/query_common.h"
#include "cli/query_options.h"
#include "cli/record_keeper.h"
#include "cli/firmware_digest.h"
#include "flash/utf8_text.h"
#include "records/query.h"

namespace {

// Walks the enum by number from Done to Interrupted, so these two must stay its first and last
// results, with no gaps between: a result placed outside the range would be refused by --result.
bool is_result_name(const std::string& name) {
    for (int i = static_cast<int>(Outcome::Done); i <= static_cast<int>(Outcome::Interrupted); ++i) {
        if (name == outcome_name(static_cast<Outcome>(i))) {
            return true;
        }
    }
    return false;
}

// Gives "-" for a missing key, a null, or an inner key asked of something that is no object.
// Strings come back without quotes, other values as their JSON text, so the number 42 prints as
// 42.
std::string text_at(const nlohmann::json& record, const char* key, const char* inner = nullptr) {
    const nlohmann::json* value = record.contains(key) ? &record[key] : nullptr;
    if (value && inner) {
        value = value->is_object() && value->contains(inner) ? &(*value)[inner] : nullptr;
    }
    if (!value || value->is_null()) {
        return "-";
    }
    return value->is_string() ? value->get<std::string>() : value->dump();
}

void print_row(const nlohmann::json& record) {
    std::string seconds = "-";
    // Every level is checked before it is read, because get<double> throws on a value of another
    // type and one odd record would then end the whole listing.
    if (record.contains("seconds") && record["seconds"].is_object() && record["seconds"].contains("total") &&
        record["seconds"]["total"].is_number()) {
        char text[32];
        std::snprintf(text, sizeof text, "%.1f", record["seconds"]["total"].get<double>());
        seconds = text;
    }
    // A device without a serial may be recorded with an empty string; the row then shows "-", the
    // same as for a record with no usb object.
    std::string serial = record.contains("usb") && record["usb"].is_object() ? text_at(record, "usb", "serial") : "-";
    std::printf("%-24s  %-16s  %-16s  %-17s  %7s  %-12s  %s\n", table_cell(text_at(record, "started"), 24).c_str(),
                table_cell(text_at(record, "station"), 16).c_str(), table_cell(serial.empty() ? "-" : serial, 16).c_str(),
                table_cell(text_at(record, "result"), 17).c_str(), seconds.c_str(),
                table_cell(text_at(record, "firmware", "sha256"), 12).c_str(),
                table_cell(text_at(record, "port"), 256).c_str());
}

}  // namespace

int history_main(int argc, char** argv) {
    HistoryOptions options;
    std::unique_ptr<CLI::App> made = history_options(&options);
    CLI::App& app = *made;
    // These are references into the options, which the parser fills, so they hold the given values
    // only after parse_query_command.
    std::string &db = options.db, &serial = options.serial, &port = options.port, &station = options.station;
    std::string &firmware = options.firmware, &results = options.results, &since = options.since;
    std::string &until = options.until, &json = options.json;
    std::uint64_t& limit = options.limit;
    // A negative value means go on; anything else is the exit code to end with. open_query_target
    // below follows the same rule.
    int early = parse_query_command(&app, argc, argv);
    if (early >= 0) {
        return early;
    }
    if (app.count("--json") > 0 && json != "-") {
        return query_usage_error("history writes its records only to standard output (--json -)");
    }
    HistoryQuery query;
    query.limit = limit;
    // Made valid UTF-8 as the records' strings were: the same bytes find the same records, and
    // PostgreSQL takes no other text.
    auto given = [&](const char* option, const std::string& value) {
        // An option left out gives no value at all, while one given as an empty string gives an
        // empty string, so the two stay distinct in the query.
        return app.count(option) > 0 ? std::optional<std::string>(valid_utf8(value)) : std::nullopt;
    };
    query.serial = given("--serial", serial);
    query.port = given("--port", port);
    query.station = given("--station", station);
    if (!query_time("--since", since, &query.since) || !query_time("--until", until, &query.until)) {
        return kExitUsage;
    }
    if (app.count("--result") > 0) {
        std::stringstream list(results);
        std::string result;
        // "done,verified" gives two names and a comma at the very end adds none. An empty list
        // runs the loop zero times, which the check after it catches.
        while (std::getline(list, result, ',')) {
            if (!is_result_name(result)) {
                return query_usage_error("--result: '" + table_cell(result, 40) +
                                         "' is not a result (done, verified, up_to_date, crc_mismatch, no_device, "
                                         "no_answer, line_lost, port_error, reset_unconfirmed, interrupted)");
            }
            query.results.push_back(result);
        }
        if (query.results.empty()) {
            return query_usage_error("--result needs at least one result");
        }
    }
    if (app.count("--firmware") > 0) {
        // Text of 64 hex digits is taken as the digest itself, even if a file has that name. Upper
        // case is lowered, so "AB..." becomes "ab...", the same form as a digest computed from a
        // file.
        if (is_sha256_hex(firmware)) {
            for (char& c : firmware) {
                c = static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
            }
            query.firmware_sha256 = firmware;
        } else {
            std::string digest, error;
            if (!firmware_file_sha256(firmware, &digest, &error)) {
                return query_usage_error("--firmware: " + error);
            }
            query.firmware_sha256 = digest;
        }
    }
    QueryTarget target;
    early = open_query_target(db, app.count("--db") > 0, &target);
    if (early >= 0) {
        return early;
    }
    bool as_json = !json.empty();
    if (!as_json) {
        std::printf("%-24s  %-16s  %-16s  %-17s  %7s  %-12s  %s\n", "started", "station", "usb serial", "result",
                    "seconds", "firmware", "port");
    }
    int bad_rows = 0;
    std::string error;
    bool ok = target.store->history(
        query,
        [&](const std::string& id, const std::string& text) {
            // With exceptions turned off, broken JSON gives a discarded value, which is no object
            // either, so one test covers both bad text and JSON of another type.
            nlohmann::json record = nlohmann::json::parse(text, nullptr, false);
            if (!record.is_object()) {
                ++bad_rows;
                std::fprintf(stderr, "vxt7-flash: the row %s holds no JSON record; left out\n",
                             table_cell(id, 64).c_str());
                return true;
            }
            if (as_json) {
                // The stored text is printed rather than the parsed record, because writing the
                // record out anew could change its spacing or key order.
                std::printf("%s\n", text.c_str());
            } else {
                print_row(record);
            }
            return true;
        },
        &error);
    // Pushes out the buffered rows before a possible error message, so that they come first when
    // both streams go to the same place.
    std::fflush(stdout);
    if (!ok) {
        return query_usage_error(scrub_message(target.target, error));
    }
    // The good rows have been printed by now; the separate exit code tells a script that the
    // listing is not complete.
    return bad_rows > 0 ? kExitQueryBadRows : 0;
}
