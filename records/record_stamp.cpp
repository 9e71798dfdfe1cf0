/*
 * Fills in what a record lacks before it is kept: record_source() works out the station and host,
 * and stamp_record() puts them and an id into the JSON. The id is settled first, so a failure
 * there leaves the record unchanged.
 */
#include "records/record_stamp.h"

#include <chrono>
#include <cstdint>

#include "records/host_name.h"
#include "records/uuid_v7.h"

namespace {

std::uint64_t unix_ms_now() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

// A key that holds null or a number counts as missing and is overwritten; an empty string counts
// as text and stays.
bool has_text(const nlohmann::json& record, const char* key) {
    auto found = record.find(key);
    return found != record.end() && found->is_string();
}

}  // namespace

RecordSource record_source(const std::string& station) {
    RecordSource source;
    source.host = host_name();
    source.station = station.empty() ? source.host : station;
    return source;
}

bool stamp_record(const RecordSource& source, nlohmann::json* record, std::string* id, std::string* error) {
    auto given = record->find("id");
    // A null id is treated like a missing one and gets a new UUID; any other value that is not a
    // string is refused, not replaced.
    if (given != record->end() && !given->is_null()) {
        if (!given->is_string() || !is_uuid_text(given->get<std::string>())) {
            *error = "the record's id is not a UUID (8-4-4-4-12 lower-case hex digits)";
            return false;
        }
        *id = given->get<std::string>();
    } else {
        if (!make_uuid_v7(unix_ms_now(), id, error)) {
            return false;
        }
        (*record)["id"] = *id;
    }
    if (!has_text(*record, "station")) {
        (*record)["station"] = source.station;
    }
    if (!has_text(*record, "host")) {
        (*record)["host"] = source.host;
    }
    return true;
}
