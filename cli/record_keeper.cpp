/*
 * Carries each device's record from the run to the delivery and counts those that got lost.
 * records_start has to come first: it sets the station and host and, with a database, makes the
 * shared state that records_keep and records_finish work on. Without that state records are still
 * stamped, but none is stored, and the run's exit code passes through unchanged.
 */
#include "cli/record_keeper.h"

#include <atomic>
#include <chrono>

#include "cli/console.h"
#include "cli/system.h"
#include "flash/record_json.h"
#include "records/delivery.h"
#include "records/delivery_report.h"
#include "records/record_stamp.h"

namespace {

constexpr auto kExitWait = std::chrono::seconds(5);

// Test-only: VXT7_TEST_KILL_AT names a point on a record's way (spool-commit, db-commit,
// spool-delete) where the process ends itself at once, as a power cut would stop it.
constexpr const char* kKillAtVariable = "VXT7_TEST_KILL_AT";

}  // namespace

// Reaches the keeper only once delivery has started. The lost counter is atomic, so several
// threads may add to it at once.
struct RecordKeeperState {
    Target target;
    Delivery delivery;
    std::atomic<std::uint64_t> lost{0};
};

// Constructor and destructor are defined here because the unique_ptr needs the complete
// RecordKeeperState to delete it, and the header only declares that type.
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
    // The callback holds the bare console pointer, so the console has to live as long as delivery
    // may speak.
    events.say = [console](const std::string& line) { console_say(console, line); };
    events.give_up_opening = [] { return interrupt_requested(); };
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

RecordKept records_keep(RecordKeeper* keeper, nlohmann::json* record, std::string* message) {
    std::string id;
    // A record that cannot be stamped never reaches the delivery: with a database it counts as
    // lost, without one the caller only gets the message.
    if (!stamp_record({keeper->station, keeper->host}, record, &id, message)) {
        if (!keeper->state) {
            return RecordKept::Said;
        }
        ++keeper->state->lost;
        return RecordKept::Lost;
    }
    if (!keeper->state) {
        return RecordKept::Kept;
    }
    switch (keeper->state->delivery.keep(id, json_line(*record), message)) {
    case Kept::InSpool:
        return RecordKept::Kept;
    case Kept::InLinesFile:
        return RecordKept::Said;
    case Kept::Not:
        break;
    }
    ++keeper->state->lost;
    return RecordKept::Lost;
}

int records_finish(RecordKeeper* keeper, Console* console, int code) {
    if (!keeper->state) {
        return code;
    }
    DeliveryReport report = keeper->state->delivery.finish(kExitWait);
    for (const std::string& line : delivery_report_lines(report, keeper->state->target.shown)) {
        console_say(console, line);
    }
    std::uint64_t lost = keeper->state->lost.load();
    if (lost == 0) {
        return code;
    }
    // A failure of the updates outranks a lost record: code 0 with 2 lost records becomes
    // kExitRecordNotKept, while code 1 stays 1.
    int ending = code == 0 ? kExitRecordNotKept : code;
    console_say(console, "records: " + std::to_string(lost) +
                             " of this run's records could not be kept for the database (each said above); " +
                             (code == 0 ? "exit code 9"
                                        : "the exit code stays " + std::to_string(code) + ", the updates' own"));
    return ending;
}
