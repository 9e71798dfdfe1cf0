// The dashboard's live view of a station: one slot per port, the shift's counters since the
// start, the last failures. Front-end threads report into it; the server reads it. Every
// call takes the model's lock briefly and never waits for anything else.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "dashboard/slot_report.h"

constexpr std::size_t kFailuresShown = 20;
constexpr std::int64_t kGoneTileMs = 10 * 60 * 1000;
constexpr std::size_t kMaxSlots = 1024;             // a station's ports; more are not shown
constexpr std::size_t kMaxDoneSeconds = 1000000;    // samples kept for the median

struct Slot {
    std::string port;
    std::string usb = "-";
    std::string phase = "idle";  // a busy phase, idle, or gone
    int percent = -1;
    double rate_kib_s = 0;
    int seconds_left = -1;
    std::string result;          // the last result; empty before any
    std::string message;
    std::int64_t ended_ms = 0;   // wall clock of the last result
    std::int64_t gone_ms = 0;    // when the port left; 0 while present
    std::int64_t stamp_ms = 0;   // wall clock of the last change
};

struct Failure {
    std::int64_t time_ms = 0;
    std::string port;
    std::string usb;
    std::string result;
    std::string message;
};

// What /metrics counts of ended updates: each by result, and a histogram of their
// seconds.total over update_seconds_buckets().
struct UpdateTotals {
    std::map<std::string, int> by_result;
    std::vector<std::uint64_t> bucket_counts;  // cumulative, one per bound
    double seconds_sum = 0;
    std::uint64_t seconds_count = 0;
};

struct ShiftCounters {
    std::int64_t started_ms = 0;
    int done = 0;                          // done, verified and up_to_date
    int interrupted = 0;
    std::map<std::string, int> failed;     // by result
    int units = 0;                         // USB serials whose first update in this run has ended
    int units_first_done = 0;              // of them, those whose first ended done or up_to_date
    int without_serial = 0;                // ended updates without a USB serial: no unit, no yield
    std::set<std::string> units_seen;      // by USB serial
    std::vector<double> done_seconds;      // seconds.total of done updates
    UpdateTotals totals;                   // every ended update
};

struct LiveModel {
    std::mutex lock;
    bool live = true;                      // false: a database's view, no slots
    bool has_records = false;              // the process has a records database: the page links its pages
    nlohmann::json view;                   // !live: the counters and failures, as the database gave them
    std::map<std::string, Slot> slots;     // by port
    ShiftCounters shift;
    std::deque<Failure> failures;          // newest first
    // What changed since the server last took the changes.
    std::set<std::string> changed_slots;
    std::set<std::string> removed_slots;
    bool shift_changed = false;
    // Called after each change, outside the lock (the server wakes on it).
    std::function<void()> on_change;
};

// The histogram's upper bounds in seconds.
const std::vector<double>& update_seconds_buckets();
// Counts one ended update; a time that is missing (NaN) or negative counts as 0.
void totals_add(UpdateTotals* totals, const std::string& result, double seconds);

void model_start(LiveModel* model, std::int64_t now_ms);
void model_report(LiveModel* model, const SlotReport& report, std::int64_t now_ms);
// The ports present now: a slot whose port is missing turns gone, one that is back is idle again.
void model_present(LiveModel* model, const std::vector<std::string>& ports, std::int64_t now_ms);
// A database's view (!live) of the records since `started_ms`: what /api/status and the stream
// show besides `started` and `now`, and the ended updates' totals for /metrics.
void model_set_view(LiveModel* model, std::int64_t started_ms, nlohmann::json view, const UpdateTotals& totals);
// Drops the tiles gone for 10 minutes.
void model_prune(LiveModel* model, std::int64_t now_ms);

// The whole state, as /api/status and the event stream's snapshot give it.
nlohmann::json model_status(LiveModel* model, std::int64_t now_ms);
// Prometheus text.
std::string model_metrics(LiveModel* model);

struct ModelChanges {
    std::vector<nlohmann::json> slots;
    std::vector<std::string> removed;
    bool shift = false;
    nlohmann::json shift_json;
};
// Takes what changed since the last call.
ModelChanges model_take_changes(LiveModel* model, std::int64_t now_ms);

std::string utc_text(std::int64_t ms);
// The wall clock in milliseconds since the epoch: the model's time, the records' and the page's.
std::int64_t wall_ms();
