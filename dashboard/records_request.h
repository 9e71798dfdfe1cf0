// What the history and stats pages ask of the records database, read from a request's URL:
// a search by USB serial (exact) or by the firmware's SHA-256 (a prefix of at least 8 hex
// digits), never both.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

constexpr std::size_t kMinShaPrefix = 8;
constexpr std::size_t kMaxSerial = 256;

struct RecordsRequest {
    enum class Kind { History, Stats };
    Kind kind = Kind::History;
    std::string serial;           // empty: no search by serial
    std::string firmware_prefix;  // lower-case hex; empty: no search by firmware
    std::string by = "firmware";  // stats only: firmware, station, day or result
};

// Whether `path` is /api/history or /api/stats.
bool is_records_api(std::string_view path);
// The request of /api/history or /api/stats with its query (the part after '?', may be
// empty). False with a one-line reason for a 400.
bool parse_records_request(std::string_view path, std::string_view query, RecordsRequest* request,
                           std::string* error);
