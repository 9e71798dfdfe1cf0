/*
 * Runs one updating thread for each device while the calling thread draws progress and collects
 * the results. start_worker gives a Worker its console slot, then launches a thread that runs the
 * update, hands its events to the console, log and dashboard, keeps the record, and sets
 * `finished` last. run_station starts its whole list at once, waits for every thread and turns the
 * outcomes into an exit code. run_watch loops until a signal: it scans for ports, starts workers
 * for new ones, and joins and tallies those that have finished. A Worker must stay at one address
 * until its thread is joined, which is why both functions hold them in a std::list.
 */
#include "cli/station.h"

#include <atomic>
#include <cstdio>
#include <list>
#include <set>
#include <thread>

#include "cli/console.h"
#include "cli/dashboard_feed.h"
#include "cli/detail_log.h"
#include "cli/record.h"
#include "cli/record_keeper.h"
#include "cli/service_notify.h"
#include "cli/system.h"
#include "engine/seam.h"
#include "flash/outcome.h"
#include "flash/platform.h"

namespace {

// The pause between passes of both waiting loops, and the margin by which the watchdog message is
// sent early.
constexpr int kTickMs = 50;
// Five ticks of 50 ms, so the watch lists the ports on about every fifth pass and not on each one.
constexpr std::uint32_t kScanMs = 250;

// One device's update, shared by two threads. The port and slot are set before the thread starts
// and do not change after that; the record belongs to the thread until `finished` is true.
struct Worker {
    std::string port;
    int console_slot = 0;
    vxt7::Record record;  // once finished
    std::thread thread;
    // Set as the thread's last step, so a loop that reads true can join with almost no wait and
    // then read the record.
    std::atomic<bool> finished{false};
};

// The library's hint in this program's options.
const char* hint_text(vxt7::Hint hint) {
    switch (hint) {
    case vxt7::Hint::ListPorts: return ", or list ports with --list-ports";
    case vxt7::Hint::UpdateInstead: return "; run again without --verify-only to update it";
    case vxt7::Hint::None: break;
    }
    return "";
}

std::string closing_line(const vxt7::Record& record) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, " (%.1f s)", record.seconds.total);
    const char* mark = outcome_succeeded(record.result) || record.result == Outcome::Interrupted ? "" : "FAILED: ";
    return mark + record.message + hint_text(record.hint) + seconds;
}

const char* phase_text(vxt7::Phase phase) {
    switch (phase) {
    case vxt7::Phase::Link: return "waiting for the boot loader";
    case vxt7::Phase::Compare: return "comparing";
    case vxt7::Phase::Program: return "programming";
    case vxt7::Phase::Verify: return "verifying";
    case vxt7::Phase::Reset: return "resetting";
    }
    return "";
}

// The update's events on standard error and in the detailed log.
void show_event(const StationContext* context, const Worker* worker, const vxt7::Event& event) {
    switch (event.kind) {
    case vxt7::EventKind::Waiting:
        console_phase(context->console, worker->console_slot, phase_text(vxt7::Phase::Link), 0);
        console_note(context->console, worker->console_slot, "power-cycle the device now");
        break;
    case vxt7::EventKind::Phase:
        console_phase(context->console, worker->console_slot, phase_text(event.phase), event.blocks_total);
        break;
    case vxt7::EventKind::Block:
        console_blocks(context->console, worker->console_slot, event.blocks_done);
        break;
    case vxt7::EventKind::Log:
        if (context->log) {
            detail_log_line(context->log, worker->port, event.text);
        }
        break;
    case vxt7::EventKind::Held:
        console_note(context->console, worker->console_slot, event.text);
        break;
    // Nothing to show for these here: the dashboard still gets them from on_event, and the closing
    // line is written by start_worker once the record is kept.
    case vxt7::EventKind::Linked:
    case vxt7::EventKind::Resend:
    case vxt7::EventKind::Finished:
        break;
    }
}

// The thread holds plain pointers to the context and the worker, so both must outlive it; the
// callers join before they erase a worker or return. The slot from console_add also identifies the
// device to the dashboard feed.
void start_worker(const StationContext* context, Worker* worker, const std::string& port) {
    worker->port = port;
    worker->console_slot = console_add(context->console, port);
    dashboard_feed_started(context->feed, worker->console_slot, port);
    worker->thread = std::thread([context, worker] {
        vxt7::UpdateOptions options = update_options(context->settings);
        vxt7::EventHandler on_event = [context, worker](const vxt7::Event& event) {
            show_event(context, worker, event);
            dashboard_feed_event(context->feed, worker->console_slot, event);
        };
        // All the workers are given the same cancel token, so one signal reaches every running
        // update.
        vxt7::Record record = vxt7::update(worker->port, *context->firmware, options, on_event, interrupt_cancel());
        // The record is safe in the spool before anyone is told that the device has ended.
        nlohmann::json value = record_value(record);
        std::string note;
        // The value goes in by pointer and is used again below, so whatever the keeper changes in
        // it also reaches --json and the dashboard.
        RecordKept kept = records_keep(context->keeper, &value, &note);
        console_finish(context->console, worker->console_slot, closing_line(record),
                       !outcome_succeeded(record.result));
        if (kept == RecordKept::Lost) {
            note += context->records ? ": it will not reach the database; its JSON record went to --json"
                                     : ": it will not reach the database, and without --json it is lost";
        }
        // Any result but Kept is announced, and the update's own outcome stays as it was. Only
        // Lost gets the added words on whether --json still has the record.
        if (kept != RecordKept::Kept) {
            console_say(context->console, "records: " + worker->port + ": " + note);
        }
        if (context->records) {
            record_write(context->records, value);
        }
        // An indent of -1 gives one compact line. Bytes that are not valid UTF-8 are replaced,
        // because dump would otherwise throw, and an exception that leaves a thread's function
        // ends the whole process.
        dashboard_feed_finished(context->feed, worker->console_slot, record, closing_line(record),
                                value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        // The move comes after the last use of `record` and before the store to `finished`, so the
        // other thread does not see a half-moved record.
        worker->record = std::move(record);
        worker->finished.store(true);
    });
}

// Waits a tick, keeping the progress lines drawn; returns early on a signal.
void tick(Console* console) {
    console_tick(console);
    wait_for_interrupt(kTickMs);
}

// Gives "-" both for a port without a USB identity and for a device with an empty serial number.
std::string usb_serial(const vxt7::Record& record) {
    return record.usb && !record.usb->serial.empty() ? record.usb->serial : "-";
}

// Reads the workers' records, so it may run only after their threads are joined. The port column
// is as wide as the longest name and at least 4, the length of its heading: names of 12 and 13
// characters give 13.
void print_summary(Console* console, const std::list<Worker>& workers) {
    std::size_t width = 4;
    for (const Worker& worker : workers) {
        width = std::max(width, worker.port.size());
    }
    char line[512];
    std::snprintf(line, sizeof line, "%-*s  %-16s  %-17s  %s", static_cast<int>(width), "port", "usb serial",
                  "result", "seconds");
    console_say(console, line);
    for (const Worker& worker : workers) {
        const vxt7::Record& record = worker.record;
        std::snprintf(line, sizeof line, "%-*s  %-16s  %-17s  %.1f", static_cast<int>(width), worker.port.c_str(),
                      usb_serial(record).c_str(), outcome_name(record.result), record.seconds.total);
        console_say(console, line);
    }
}

// The ports present now that the patterns match (a plain name matches itself when present).
std::vector<std::string> ports_present(const std::vector<std::string>& patterns) {
    // A port that matches two patterns is listed twice; run_watch drops the repeat by its
    // identity.
    std::vector<std::string> found;
    for (const std::string& pattern : patterns) {
        std::vector<std::string> matches = ports_matching(pattern);
        found.insert(found.end(), matches.begin(), matches.end());
    }
    return found;
}

// Changed by the watching thread alone, once for each worker as it is joined, so plain integers
// are enough.
struct WatchTotals {
    int done = 0;
    int failed = 0;
    int interrupted = 0;
};

void tally(Outcome outcome, WatchTotals* totals) {
    // Tested first, so that an update cut short by a signal is not counted as a failure.
    if (outcome == Outcome::Interrupted) {
        ++totals->interrupted;
    } else if (outcome_succeeded(outcome)) {
        ++totals->done;
    } else {
        ++totals->failed;
    }
}

// What systemctl status shows: the devices being updated now and the shift's counts.
std::string service_status(std::size_t updating, const WatchTotals& totals) {
    char text[160];
    std::snprintf(text, sizeof text, "STATUS=%zu updating; %d done, %d failed, %d interrupted", updating, totals.done,
                  totals.failed, totals.interrupted);
    return text;
}

}  // namespace

int run_station(const StationContext* context, const std::vector<std::string>& ports) {
    std::list<Worker> workers;
    for (const std::string& port : ports) {
        start_worker(context, &workers.emplace_back(), port);
    }
    // A signal does not end this loop: it waits until the updates have ended through their cancel
    // token, so that each worker has its record.
    for (;;) {
        bool all_finished = true;
        for (const Worker& worker : workers) {
            all_finished = all_finished && worker.finished.load();
        }
        if (all_finished) {
            break;
        }
        tick(context->console);
    }
    for (Worker& worker : workers) {
        worker.thread.join();
    }
    console_stop(context->console);
    // One device: its own end, as its record says, even when a signal came after it.
    if (workers.size() == 1) {
        return outcome_exit_code(workers.front().record.result);
    }
    print_summary(context->console, workers);
    // With several devices a signal decides the exit code before the results are looked at, even
    // if all of them succeeded.
    if (interrupt_requested()) {
        return kExitInterrupted;
    }
    for (const Worker& worker : workers) {
        if (!outcome_succeeded(worker.record.result)) {
            return kExitSeveralFailed;
        }
    }
    return 0;
}

int run_watch(const StationContext* context, const std::vector<std::string>& given) {
    std::vector<std::string> patterns = given;
    if (patterns.empty()) {
        patterns = default_watch_patterns();
    }
    std::string watched;
    for (const std::string& pattern : patterns) {
        watched += (watched.empty() ? "" : ", ") + pattern;
    }
    console_say(context->console, "watching " + watched + " for devices; Ctrl+C ends the watch");
    // The dashboard listens by now, and no port has been looked at yet.
    ServiceNotify service;
    service_notify_open(&service);
    // Kept as the last status sent, so that the loop sends another only when the text differs.
    std::string status = service_status(0, WatchTotals{});
    service_notify_send(&service, "READY=1\n" + status);
    std::uint32_t last_watchdog = tick_count();

    std::list<Worker> workers;
    std::set<std::string> serials_updated;   // devices known by their USB serial number
    std::set<std::string> nodes_seen;       // ports updated while they stay present
    // Set one interval back so that the first pass scans at once.
    std::uint32_t last_scan = tick_count() - kScanMs;
    WatchTotals totals;
    while (!interrupt_requested()) {
        if (tick_count() - last_scan >= kScanMs) {
            last_scan = tick_count();
            std::set<std::string> present;
            // Identities of the ports being updated now, so that a second name for such a port
            // does not start a second update on it.
            std::set<std::string> busy;
            for (const Worker& worker : workers) {
                busy.insert(port_identity(worker.port));
            }
            std::vector<std::string> found = ports_present(patterns);
            dashboard_feed_present(context->feed, found);
            for (const std::string& port : found) {
                std::string node = port_identity(port);
                // The insert comes before the busy test on purpose: a port being updated must
                // count as present, or the clean-up below would forget it.
                if (!present.insert(node).second || busy.count(node) > 0) {
                    continue;  // two names of one port, or one being updated
                }
                std::optional<UsbIdentity> usb = usb_identity_of(port);
                bool has_serial = usb && !usb->serial.empty();
                // Either memory is enough to skip a port. A device updated on one port and moved
                // to another is known by its serial number; one without a serial number is known
                // by its port while it stays plugged in.
                if ((has_serial && serials_updated.count(usb->serial) > 0) || nodes_seen.count(node) > 0) {
                    continue;
                }
                if (has_serial) {
                    // Remembered at the start and not at the end, so the same device is not
                    // started again while its update runs. A failure takes it out again below.
                    serials_updated.insert(usb->serial);
                }
                // Stays until the port goes away, so a device that failed is not retried over and
                // over while it is still plugged in.
                nodes_seen.insert(node);
                start_worker(context, &workers.emplace_back(), port);
            }
            // A port that has gone away is new when it comes back (but a device already updated
            // well is known by its serial number).
            for (auto it = nodes_seen.begin(); it != nodes_seen.end();) {
                it = present.count(*it) ? std::next(it) : nodes_seen.erase(it);
            }
        }
        for (auto it = workers.begin(); it != workers.end();) {
            if (!it->finished.load()) {
                ++it;
                continue;
            }
            // Must come before the erase: destroying a thread that is still joinable ends the
            // process.
            it->thread.join();
            tally(it->record.result, &totals);
            // A device that failed is tried again once it has been unplugged and plugged back,
            // whatever its serial number: only a good update is remembered by it.
            const vxt7::Record& record = it->record;
            if (!outcome_succeeded(record.result) && record.usb && !record.usb->serial.empty()) {
                serials_updated.erase(record.usb->serial);
            }
            it = workers.erase(it);
        }
        std::string now = service_status(workers.size(), totals);
        if (now != status) {
            status = now;
            service_notify_send(&service, status);
        }
        // From the loop itself: a loop that hangs is restarted by the manager.
        if (service.watchdog_ms != 0 && tick_count() - last_watchdog + kTickMs >= service.watchdog_ms) {
            last_watchdog = tick_count();
            service_notify_send(&service, "WATCHDOG=1");
        }
        tick(context->console);
    }
    service_notify_send(&service, "STOPPING=1");
    service_notify_close(&service);
    // Updates still running at the signal are waited for and counted too, so the totals cover
    // every worker started.
    for (Worker& worker : workers) {
        worker.thread.join();
        tally(worker.record.result, &totals);
    }
    console_stop(context->console);
    char line[128];
    std::snprintf(line, sizeof line, "watch ended: %d done, %d failed, %d interrupted", totals.done, totals.failed,
                  totals.interrupted);
    console_say(context->console, line);
    // An interrupted update counts against the watch as a failed one does: 5 done, 0 failed and 1
    // interrupted returns 8.
    return totals.failed == 0 && totals.interrupted == 0 ? 0 : kExitSeveralFailed;
}
