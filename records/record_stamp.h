// What names a record in every front end: its id (UUID v7), the station and the host. The
// id is what delivery goes by, so a record keeps the id it has: keeping it again (from another
// front end, or twice) delivers it once.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

struct RecordSource {
    std::string station;
    std::string host;
};

// The station as given, else this computer's name; the host is always this computer's name.
RecordSource record_source(const std::string& station);

// Adds `id` (a new one unless the record has one), `station` and `host` (unless it has them).
// `id` gets the record's id. False with a message for an id that is not a UUID, or when the
// system gives no random bytes.
bool stamp_record(const RecordSource& source, nlohmann::json* record, std::string* id, std::string* error);
