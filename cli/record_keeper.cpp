#include "cli/record_keeper.h"

#include <signal.h>

#include <chrono>
#include <cstdlib>

#include "cli/console.h"
#include "flash/record_json.h"
#include "records/delivery.h"
#include "records/record_stamp.h"

namespace {

constexpr auto kExitWait = std::chrono::seconds(5);

// Test-only: VXT7_TEST_KILL_AT names a point on a record's way (spool-commit, db-commit,
// spool-delete) where the process kills itself with SIGKILL, as a power cut would stop it.
constexpr const char* kKillAtVariable = "VXT7_TEST_KILL_AT";

}  // namespace

struct RecordKeeperState {
    Target target;
    Delivery delivery;
};

RecordKeeper::RecordKeeper() = default;
RecordKeeper::~RecordKeeper() = default;

bool records_start(const RunSettings* settings, Console* console, RecordKeeper* keeper, std::string* error) {
    RecordSource source = record_source(settings->station);
    keeper->host = source.host;
    keeper->station = source.station;
    if (settings->db.empty()) {
        return true;
    }
    auto state = std::make_unique<RecordKeeperState>();
    if (!parse_target(settings->db, &state->target, error)) {
        return false;
    }
    std::string spool_path;
    if (!default_spool_path(&spool_path, error)) {
        return false;
    }
    DeliveryEvents events;
    events.say = [console](const std::string& line) { console_say(console, line); };
    const char* kill_at = std::getenv(kKillAtVariable);
    if (kill_at && kill_at[0] != '\0') {
        std::string point = kill_at;
        events.test_point = [point](const char* reached) {
            if (point == reached) {
                raise(SIGKILL);
            }
        };
    }
    if (!state->delivery.start(state->target, spool_path, std::move(events), error)) {
        return false;
    }
    keeper->state = std::move(state);
    return true;
}

bool records_keep(RecordKeeper* keeper, nlohmann::json* record, std::string* error) {
    std::string id;
    if (!stamp_record({keeper->station, keeper->host}, record, &id, error)) {
        return false;
    }
    if (!keeper->state) {
        return true;
    }
    return keeper->state->delivery.keep(id, json_line(*record), error);
}

void records_finish(RecordKeeper* keeper, Console* console) {
    if (!keeper->state) {
        return;
    }
    DeliveryReport report = keeper->state->delivery.finish(kExitWait);
    const std::string& shown = keeper->state->target.shown;
    if (!report.counted) {
        console_say(console, "records: cannot count the records left in the spool " + report.spool_path);
        return;
    }
    if (report.waiting > 0) {
        console_say(console, "records: " + std::to_string(report.waiting) + " for " + shown +
                                 " wait in the spool " + report.spool_path + "; the next run with this target "
                                 "delivers them");
    }
    if (report.for_others > 0) {
        console_say(console, "records: " + std::to_string(report.for_others) + " in the spool " + report.spool_path +
                                 " wait for other targets");
    }
}
