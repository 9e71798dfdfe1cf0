/*
 * Keeps a station's live state under one mutex and renders it as JSON and as Prometheus text.
 * Reports and port lists update the slots and the shift's counters and mark what they touched;
 * model_take_changes renders the marked parts and clears the marks, so a change is handed out
 * once. Functions that make such marks release the lock before they run on_change. When live is
 * false, the JSON is built from a stored view instead of the slots and counters.
 */
#include "dashboard/live_model.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace {

const char* const kBusyPhases[] = {"waiting", "comparing", "programming", "verifying", "resetting"};
// model_metrics lists these with a count of 0 before they first occur, so their series exist from
// the start. A result outside the list appears once it has been counted.
const char* const kKnownResults[] = {"done",      "verified",  "up_to_date", "crc_mismatch",      "no_device",
                                     "no_answer", "line_lost", "port_error", "reset_unconfirmed", "interrupted"};

bool is_busy(const std::string& phase) {
    return std::find(std::begin(kBusyPhases), std::end(kBusyPhases), phase) != std::end(kBusyPhases);
}

// Wider than the test for first-pass yield in count_ended: verified is done here but does not pass
// there.
bool counts_as_done(const std::string& result) {
    return result == "done" || result == "verified" || result == "up_to_date";
}

// The colour a result is shown in.
const char* result_class(const std::string& result) {
    if (result.empty()) {
        return "idle";
    }
    if (counts_as_done(result)) {
        return "done";
    }
    // A result unknown to this code is shown as failed too.
    return result == "interrupted" ? "interrupted" : "failed";
}

// 0 stands for a time that was not set.
nlohmann::json time_or_null(std::int64_t ms) {
    return ms == 0 ? nlohmann::json(nullptr) : nlohmann::json(utc_text(ms));
}

nlohmann::json slot_json(const Slot& slot) {
    // A busy phase wins over gone, and gone over the last result: an idle slot whose update ended
    // in crc_mismatch is failed, and becomes gone when its port leaves.
    std::string state = is_busy(slot.phase) ? slot.phase : slot.gone_ms != 0 ? "gone" : result_class(slot.result);
    // Negative numbers mean unknown and become null. The rate follows percent, not its own value:
    // outside programming model_report sets percent to -1, which hides a rate the slot still
    // holds.
    return {{"port", slot.port},
            {"usb", slot.usb},
            {"phase", slot.phase},
            {"state", state},
            {"percent", slot.percent < 0 ? nlohmann::json(nullptr) : nlohmann::json(slot.percent)},
            {"rate_kib_s", slot.percent < 0 ? nlohmann::json(nullptr) : nlohmann::json(slot.rate_kib_s)},
            {"seconds_left", slot.seconds_left < 0 ? nlohmann::json(nullptr) : nlohmann::json(slot.seconds_left)},
            {"result", slot.result.empty() ? nlohmann::json(nullptr) : nlohmann::json(slot.result)},
            {"message", slot.message},
            {"ended", time_or_null(slot.ended_ms)},
            {"stamp", slot.stamp_ms}};
}

// Needs at least one value. It works on a copy because nth_element reorders it. That call puts the
// upper middle value in place with nothing larger before it, so for an even count the lower middle
// is the maximum of the front part: 4, 1, 3, 2 gives 3 and 2, and the median 2.5.
double median(std::vector<double> values) {
    std::size_t middle = values.size() / 2;
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(middle), values.end());
    double upper = values[middle];
    if (values.size() % 2 == 1) {
        return upper;
    }
    return (upper + *std::max_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(middle))) / 2;
}

// Takes no lock itself: the caller must hold the model's lock, as model_status and
// model_take_changes do.
nlohmann::json shift_json(const LiveModel* model, std::int64_t now_ms) {
    const ShiftCounters& shift = model->shift;
    if (!model->live) {
        // Before the first model_set_view the view is null; an empty object takes its place so
        // that the two keys can be added.
        nlohmann::json view = model->view.is_object() ? model->view : nlohmann::json::object();
        view["started"] = utc_text(shift.started_ms);
        view["records"] = model->has_records;
        return view;
    }
    int failed_total = 0;
    for (const auto& [result, count] : shift.failed) {
        failed_total += count;
    }
    int ended = shift.done + failed_total + shift.interrupted;
    // At least 1 ms, so that a call at the very start, or after the wall clock stepped back,
    // neither divides by zero nor gives a negative rate. 30 ended updates in 1800000 ms are half
    // an hour's work, so 60 per hour.
    double hours = static_cast<double>(std::max<std::int64_t>(now_ms - shift.started_ms, 1)) / 3600000.0;
    nlohmann::json failures = nlohmann::json::array();
    for (const Failure& failure : model->failures) {
        failures.push_back({{"time", utc_text(failure.time_ms)},
                            {"port", failure.port},
                            {"usb", failure.usb},
                            {"result", failure.result},
                            {"message", failure.message}});
    }
    return {{"started", utc_text(shift.started_ms)},
            {"records", model->has_records},
            {"done", shift.done},
            {"failed", shift.failed},
            {"failed_total", failed_total},
            {"interrupted", shift.interrupted},
            {"first_pass_yield", shift.units == 0 ? nlohmann::json(nullptr)
                                                  : nlohmann::json(static_cast<double>(shift.units_first_done) /
                                                                   shift.units)},
            {"without_serial", shift.without_serial},
            {"per_hour", ended / hours},
            {"median_seconds", shift.done_seconds.empty() ? nlohmann::json(nullptr)
                                                          : nlohmann::json(median(shift.done_seconds))},
            {"failures", failures}};
}

// Runs with the model's lock held, for finished reports only.
void count_ended(LiveModel* model, const SlotReport& report, const std::string& usb, std::int64_t now_ms) {
    ShiftCounters& shift = model->shift;
    // Without exceptions a broken record gives a discarded value, which fails is_object() below.
    // The update is then still counted, with a time of 0.
    nlohmann::json record = nlohmann::json::parse(report.record_json, nullptr, false);
    double seconds = 0;
    if (record.is_object() && record.contains("seconds") && record["seconds"].is_object() &&
        record["seconds"].contains("total") && record["seconds"]["total"].is_number()) {
        seconds = std::max(0.0, record["seconds"]["total"].get<double>());
    }
    // Comes before the early return for interrupted, so the totals for /metrics hold those updates
    // too.
    totals_add(&shift.totals, report.result, seconds);

    // First-pass yield as `vxt7-flash stats` counts it: a unit is a USB serial, its first ended
    // update here decides, and only done or up_to_date passes; updates without a serial are left out.
    if (report.usb_serial.empty()) {
        ++shift.without_serial;
    } else if (shift.units_seen.insert(report.usb_serial).second) {
        // Reached only for a serial's first ended update, as insert reports true once per serial.
        // If A fails and then passes while B passes at once, there are 2 units and 1 first done, a
        // yield of 0.5.
        ++shift.units;
        shift.units_first_done += report.result == "done" || report.result == "up_to_date" ? 1 : 0;
    }
    bool done = counts_as_done(report.result);
    if (report.result == "interrupted") {
        ++shift.interrupted;
        return;  // neither a pass nor a failure of the unit
    }
    if (done) {
        ++shift.done;
        // Bounds the memory of a long run. Past the limit done goes on counting, but the median
        // stays that of the samples already kept.
        if (shift.done_seconds.size() < kMaxDoneSeconds) {
            shift.done_seconds.push_back(seconds);
        }
    } else {
        ++shift.failed[report.result];
        model->failures.push_front({now_ms, report.port, usb, report.result, report.message});
        // New failures enter at the front, so the one dropped from the back is the oldest.
        if (model->failures.size() > kFailuresShown) {
            model->failures.pop_back();
        }
    }
}

// A raw quote or line feed would end the label value or the sample's line early, and a raw
// backslash would be read as an escape.
void escape_label(const std::string& value, std::string* out) {
    for (char c : value) {
        if (c == '\\' || c == '"') {
            *out += '\\';
            *out += c;
        } else if (c == '\n') {
            *out += "\\n";
        } else {
            *out += c;
        }
    }
}

// A sample's value as Prometheus reads it: the shortest text that gives the double back, for
// any double (a database may hold 1e300 or an infinity).
std::string prometheus_number(double value) {
    if (std::isnan(value)) {
        return "NaN";
    }
    if (std::isinf(value)) {
        return value > 0 ? "+Inf" : "-Inf";
    }
    char text[32];  // the longest shortest form, -1.2345678901234567e-308, is 24
    // to_chars does not depend on the locale, which could otherwise write a decimal comma, and it
    // adds no terminating zero, so the string is built from both ends.
    auto [end, error] = std::to_chars(text, text + sizeof text, value);
    return error == std::errc() ? std::string(text, end) : "NaN";
}

// Call it with the lock released: the mutex is not recursive, so a callback that reads the model
// would deadlock.
void changed(LiveModel* model) {
    if (model->on_change) {
        model->on_change();
    }
}

}  // namespace

std::int64_t wall_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The remainder of ms gives the fraction: 1500 is 1970-01-01T00:00:01.500Z.
std::string utc_text(std::int64_t ms) {
    std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    // gmtime_r fills this local struct, where gmtime would share one between threads.
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, static_cast<int>(ms % 1000));
    return text;
}

const std::vector<double>& update_seconds_buckets() {
    // Must stay ascending. totals_add and model_metrics match counts to bounds by index, so both
    // take the list from here. The +Inf bucket is not in it: model_metrics writes that one from
    // seconds_count.
    static const std::vector<double> bounds = {1, 2, 5, 10, 15, 20, 30, 45, 60, 90, 120, 300};
    return bounds;
}

void totals_add(UpdateTotals* totals, const std::string& result, double seconds) {
    seconds = seconds > 0 ? seconds : 0;  // also NaN
    const std::vector<double>& bounds = update_seconds_buckets();
    // Creates the buckets on the first update; afterwards the size already fits and the counts
    // stay.
    totals->bucket_counts.resize(bounds.size(), 0);
    for (std::size_t i = 0; i < bounds.size(); ++i) {
        // Each bucket also holds the faster updates: 12 seconds adds one to the bounds from 15 to
        // 300 and nothing to those up to 10. An update of 400 seconds is in no bucket here, only
        // in seconds_count.
        totals->bucket_counts[i] += seconds <= bounds[i] ? 1 : 0;
    }
    totals->seconds_sum += seconds;
    ++totals->seconds_count;
    ++totals->by_result[result];
}

// Resets all the shift's counters, with the serials seen and the totals, but keeps slots and
// failures. It marks no change and does not call on_change.
void model_start(LiveModel* model, std::int64_t now_ms) {
    std::lock_guard<std::mutex> hold(model->lock);
    model->shift = ShiftCounters{};
    model->shift.started_ms = now_ms;
}

// The slot and the counters change under one hold of the lock, so a reader cannot see a finished
// result in the slot without its count.
void model_report(LiveModel* model, const SlotReport& report, std::int64_t now_ms) {
    {
        std::lock_guard<std::mutex> hold(model->lock);
        auto found = model->slots.find(report.port);
        // When the table is full a new port gets no slot, yet its finished updates are still
        // counted below.
        if (found == model->slots.end() && model->slots.size() < kMaxSlots) {
            found = model->slots.emplace(report.port, Slot{}).first;
            found->second.port = report.port;
        }
        Slot* slot = found == model->slots.end() ? nullptr : &found->second;
        // The dash is for display only. count_ended tests the report's own serial, which is still
        // empty, to leave such updates out of the yield.
        std::string usb = report.usb_serial.empty() ? "-" : report.usb_serial;
        if (slot) {
            slot->usb = usb;
            // A report shows that the port is there, so a gone slot comes back without waiting for
            // model_present.
            slot->gone_ms = 0;
            slot->stamp_ms = now_ms;
            if (report.finished) {
                slot->phase = "idle";
                slot->percent = -1;
                slot->seconds_left = -1;
                slot->result = report.result;
                slot->message = report.message;
                slot->ended_ms = now_ms;
            } else {
                // A phase outside kBusyPhases is stored as idle. The result and message of the
                // previous update stay until this one finishes.
                slot->phase = is_busy(report.phase) ? report.phase : "idle";
                // Clamped so that 104 shows as 100, and so that a negative value while programming
                // is 0 and not the -1 that means unknown.
                slot->percent = report.phase == "programming" ? std::clamp(report.percent, 0, 100) : -1;
                slot->rate_kib_s = report.rate_kib_s;
                slot->seconds_left = report.seconds_left;
            }
            model->changed_slots.insert(report.port);
        }
        if (report.finished) {
            count_ended(model, report, usb, now_ms);
            model->shift_changed = true;
        }
    }
    changed(model);
}

// Touches existing slots only: a port gets its slot with its first report, not by being present.
void model_present(LiveModel* model, const std::vector<std::string>& ports, std::int64_t now_ms) {
    bool any = false;
    {
        std::lock_guard<std::mutex> hold(model->lock);
        std::set<std::string> present(ports.begin(), ports.end());
        for (auto& [port, slot] : model->slots) {
            bool here = present.count(port) > 0;
            // A slot in a busy phase is left alone even if its port is missing. Once a finished
            // report has made it idle, the next call can turn it gone.
            if (!here && slot.gone_ms == 0 && !is_busy(slot.phase)) {
                slot.gone_ms = now_ms;
                slot.phase = "gone";
            } else if (here && slot.gone_ms != 0) {
                slot.gone_ms = 0;
                // The last result was kept while the port was away, so slot_json shows that
                // result's state again.
                slot.phase = "idle";
            } else {
                continue;
            }
            slot.stamp_ms = now_ms;
            model->changed_slots.insert(port);
            any = true;
        }
    }
    if (any) {
        changed(model);
    }
}

void model_prune(LiveModel* model, std::int64_t now_ms) {
    bool any = false;
    {
        std::lock_guard<std::mutex> hold(model->lock);
        for (auto it = model->slots.begin(); it != model->slots.end();) {
            // gone_ms must be tested first, since 0 means present and not gone since the epoch. A
            // port that left at 1000 is dropped from 601000 on.
            if (it->second.gone_ms != 0 && now_ms - it->second.gone_ms >= kGoneTileMs) {
                model->removed_slots.insert(it->first);
                // The slot is about to disappear, so only its removal is left to hand out.
                model->changed_slots.erase(it->first);
                it = model->slots.erase(it);
                any = true;
            } else {
                ++it;
            }
        }
    }
    if (any) {
        changed(model);
    }
}

// Sets only the start, the view and the totals; the shift's other counters are not read for a
// view. It does not change live, which must be false for the view to be shown.
void model_set_view(LiveModel* model, std::int64_t started_ms, nlohmann::json view, const UpdateTotals& totals) {
    {
        std::lock_guard<std::mutex> hold(model->lock);
        model->shift.started_ms = started_ms;
        model->view = std::move(view);
        model->shift.totals = totals;
        model->shift_changed = true;
    }
    if (model->on_change) {
        model->on_change();
    }
}

// Leaves the change marks alone, so taking a snapshot does not swallow changes that
// model_take_changes has yet to hand out.
nlohmann::json model_status(LiveModel* model, std::int64_t now_ms) {
    std::lock_guard<std::mutex> hold(model->lock);
    nlohmann::json status = shift_json(model, now_ms);
    if (model->live) {
        nlohmann::json slots = nlohmann::json::array();
        for (const auto& [port, slot] : model->slots) {
            slots.push_back(slot_json(slot));
        }
        status["slots"] = slots;
    }
    status["now"] = utc_text(now_ms);
    return status;
}

// Rendering and clearing happen under one hold of the lock, so a change made meanwhile waits and
// is marked for the next call. A slot reported five times between two calls is returned once, in
// its latest state.
ModelChanges model_take_changes(LiveModel* model, std::int64_t now_ms) {
    std::lock_guard<std::mutex> hold(model->lock);
    ModelChanges changes;
    for (const std::string& port : model->changed_slots) {
        auto found = model->slots.find(port);
        if (found != model->slots.end()) {
            changes.slots.push_back(slot_json(found->second));
        }
    }
    changes.removed.assign(model->removed_slots.begin(), model->removed_slots.end());
    changes.shift = model->shift_changed;
    if (changes.shift) {
        changes.shift_json = shift_json(model, now_ms);
    }
    model->changed_slots.clear();
    model->removed_slots.clear();
    model->shift_changed = false;
    return changes;
}

std::string model_metrics(LiveModel* model) {
    std::lock_guard<std::mutex> hold(model->lock);
    const UpdateTotals& totals = model->shift.totals;
    std::string text;
    text += "# HELP vxt7_updates_total Updates ended since the start, by result.\n";
    text += "# TYPE vxt7_updates_total counter\n";
    std::map<std::string, int> results = totals.by_result;
    for (const char* known : kKnownResults) {
        // emplace does not overwrite, so results already counted keep their number.
        results.emplace(known, 0);
    }
    for (const auto& [result, count] : results) {
        text += "vxt7_updates_total{result=\"";
        escape_label(result, &text);
        text += "\"} " + std::to_string(count) + "\n";
    }
    text += "# HELP vxt7_update_seconds Time of each ended update, start to end.\n";
    text += "# TYPE vxt7_update_seconds histogram\n";
    const std::vector<double>& bounds = update_seconds_buckets();
    for (std::size_t i = 0; i < bounds.size(); ++i) {
        // The buckets do not exist before the first totals_add, and then every bound reads 0.
        std::uint64_t count = totals.bucket_counts.empty() ? 0 : totals.bucket_counts[i];
        text += "vxt7_update_seconds_bucket{le=\"" + prometheus_number(bounds[i]) + "\"} " + std::to_string(count) +
                "\n";
    }
    text += "vxt7_update_seconds_bucket{le=\"+Inf\"} " + std::to_string(totals.seconds_count) + "\n";
    text += "vxt7_update_seconds_sum " + prometheus_number(totals.seconds_sum) + "\n";
    text += "vxt7_update_seconds_count " + std::to_string(totals.seconds_count) + "\n";
    // A database's view has no slots.
    if (model->live) {
        text += "# HELP vxt7_slots Slots by phase.\n";
        text += "# TYPE vxt7_slots gauge\n";
        std::map<std::string, int> phases;
        // Each phase starts at 0 so that its series does not vanish when no slot is in it. The
        // model's functions store only these phases, so the label needs no escaping.
        for (const char* phase : kBusyPhases) {
            phases[phase] = 0;
        }
        phases["idle"] = 0;
        phases["gone"] = 0;
        for (const auto& [port, slot] : model->slots) {
            ++phases[slot.phase];
        }
        for (const auto& [phase, count] : phases) {
            text += "vxt7_slots{phase=\"" + phase + "\"} " + std::to_string(count) + "\n";
        }
    }
    return text;
}
