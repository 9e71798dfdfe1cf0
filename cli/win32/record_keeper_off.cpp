// vxt7-flash.exe keeps the records' id, station and host, but no database: Debian has no
// Windows build of libpq or SQLite, so --db, history and stats are refused as bad usage.
#include <chrono>
#include <cstdio>

#include "cli/host_name.h"
#include "cli/settings.h"
#include "flash/outcome.h"
#include "cli/record_keeper.h"
#include "records/uuid_v7.h"

namespace {

constexpr const char* kNotHere = "is not available in vxt7-flash.exe: records in a database are Linux only for now";

int refuse(const char* what) {
    std::fprintf(stderr, "vxt7-flash: %s %s\n", what, kNotHere);
    return kExitUsage;
}

}  // namespace

struct RecordKeeperState {};

RecordKeeper::RecordKeeper() = default;
RecordKeeper::~RecordKeeper() = default;

bool records_start(const RunSettings* settings, Console*, RecordKeeper* keeper, std::string* error) {
    keeper->host = host_name();
    keeper->station = settings->station.empty() ? keeper->host : settings->station;
    if (!settings->db.empty()) {
        *error = std::string("--db (or VXT7_DB) ") + kNotHere;
        return false;
    }
    return true;
}

RecordKept records_keep(RecordKeeper* keeper, nlohmann::json* record, std::string* error) {
    std::uint64_t now = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                       std::chrono::system_clock::now().time_since_epoch())
                                                       .count());
    std::string id;
    if (!make_uuid_v7(now, &id, error)) {
        return RecordKept::Said;
    }
    (*record)["id"] = id;
    (*record)["station"] = keeper->station;
    (*record)["host"] = keeper->host;
    return RecordKept::Kept;
}

int records_finish(RecordKeeper*, Console*, int code) {
    return code;
}

int history_main(int, char**) {
    return refuse("history");
}

int stats_main(int, char**) {
    return refuse("stats");
}
