// vxt7-flash.exe keeps the records' id, station and host, but no database: Debian has no
// Windows build of libpq or SQLite, so --db, history and stats are refused as bad usage.
#include <cstdio>

#include "cli/db_password_argument.h"
#include "cli/settings.h"
#include "flash/outcome.h"
#include "cli/record_keeper.h"
#include "records/record_stamp.h"

namespace {

constexpr const char* kNotHere = "is not available in vxt7-flash.exe: records in a database are Linux only for now";

int refuse(const char* what) {
    std::fprintf(stderr, "vxt7-flash: %s %s\n", what, kNotHere);
    return kExitUsage;
}

}  // namespace

struct RecordKeeperState {};

// --db is refused here, so no password stays in the arguments.
void hide_db_passwords(int, char**) {}

RecordKeeper::RecordKeeper() = default;
RecordKeeper::~RecordKeeper() = default;

bool records_start(const RunSettings* settings, Console*, RecordKeeper* keeper, std::string* error) {
    RecordSource source = record_source(settings->station);
    keeper->host = source.host;
    keeper->station = source.station;
    if (!settings->db.empty()) {
        *error = std::string("--db (or VXT7_DB) ") + kNotHere;
        return false;
    }
    return true;
}

RecordKept records_keep(RecordKeeper* keeper, nlohmann::json* record, std::string* error) {
    std::string id;
    return stamp_record({keeper->station, keeper->host}, record, &id, error) ? RecordKept::Kept : RecordKept::Said;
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
