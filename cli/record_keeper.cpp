#include "cli/record_keeper.h"

#include <chrono>

#include "cli/console.h"
#include "cli/host_name.h"
#include "cli/system.h"
#include "records/delivery.h"
#include "records/uuid_v7.h"

namespace {

constexpr auto kExitWait = std::chrono::seconds(5);

// Test-only: VXT7_TEST_KILL_AT names a point on a record's way (spool-commit, db-commit,
// spool-delete) where the process ends itself at once, as a power cut would stop it.
constexpr const char* kKillAtVariable = "VXT7_TEST_KILL_AT";

std::uint64_t unix_ms_now() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

}  // namespace

struct RecordKeeperState {
    Target target;
    Delivery delivery;
};

RecordKeeper::RecordKeeper() = default;
RecordKeeper::~RecordKeeper() = default;

bool records_start(const RunSettings* settings, Console* console, RecordKeeper* keeper, std::string* error) {
    keeper->host = host_name();
    keeper->station = settings->station.empty() ? keeper->host : settings->station;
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
    std::string point = environment_text(kKillAtVariable).value_or("");
    if (!point.empty()) {
        events.test_point = [point](const char* reached) {
            if (point == reached) {
                end_process_now();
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
    if (!make_uuid_v7(unix_ms_now(), &id, error)) {
        return false;
    }
    (*record)["id"] = id;
    (*record)["station"] = keeper->station;
    (*record)["host"] = keeper->host;
    if (!keeper->state) {
        return true;
    }
    return keeper->state->delivery.keep(id, record->dump(), error);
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
