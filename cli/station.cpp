#include "cli/station.h"

#include <atomic>
#include <cstdio>
#include <list>
#include <set>
#include <thread>

#include "cli/console.h"
#include "cli/dashboard_feed.h"
#include "cli/detail_log.h"
#include "cli/device_run.h"
#include "cli/platform.h"
#include "cli/outcome.h"
#include "cli/record.h"
#include "engine/seam.h"

namespace {

constexpr int kTickMs = 50;
constexpr std::uint32_t kScanMs = 250;

struct Worker {
    DeviceRun run;
    std::thread thread;
    std::atomic<bool> finished{false};
    bool reported = false;
};

std::string closing_line(const DeviceRun* run) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, " (%.1f s)", run->seconds.total);
    const char* mark = outcome_succeeded(run->outcome) || run->outcome == Outcome::Interrupted ? "" : "FAILED: ";
    return mark + run->message + seconds;
}

void start_worker(const StationContext* context, Worker* worker, const std::string& port) {
    DeviceRun* run = &worker->run;
    run->port_path = port;
    run->usb = usb_identity_of(port);
    run->firmware = context->firmware;
    run->settings = context->settings;
    run->console = context->console;
    run->log = context->log;
    run->console_slot = console_add(context->console, device_name(run));
    dashboard_feed_started(context->feed, run);
    worker->thread = std::thread([context, worker] {
        DeviceRun* run = &worker->run;
        route_seam_to(run);
        run_update(run);
        console_finish(context->console, run->console_slot, closing_line(run), !outcome_succeeded(run->outcome));
        if (context->records) {
            record_write(context->records, device_record(run));
        }
        if (context->feed) {
            dashboard_feed_finished(context->feed, run, closing_line(run), device_record(run).dump());
        }
        worker->finished.store(true);
    });
}

// Waits a tick, keeping the progress lines drawn; returns early on a signal.
void tick(Console* console) {
    console_tick(console);
    wait_for_interrupt(kTickMs);
}

std::string usb_serial(const DeviceRun* run) {
    return run->usb && !run->usb->serial.empty() ? run->usb->serial : "-";
}

void print_summary(Console* console, const std::list<Worker>& workers) {
    std::size_t width = 4;
    for (const Worker& worker : workers) {
        width = std::max(width, worker.run.port_path.size());
    }
    char line[512];
    std::snprintf(line, sizeof line, "%-*s  %-16s  %-17s  %s", static_cast<int>(width), "port", "usb serial",
                  "result", "seconds");
    console_say(console, line);
    for (const Worker& worker : workers) {
        const DeviceRun* run = &worker.run;
        std::snprintf(line, sizeof line, "%-*s  %-16s  %-17s  %.1f", static_cast<int>(width), run->port_path.c_str(),
                      usb_serial(run).c_str(), outcome_name(run->outcome), run->seconds.total);
        console_say(console, line);
    }
}

// The ports present now that the patterns match (a plain name matches itself when present).
std::vector<std::string> ports_present(const std::vector<std::string>& patterns) {
    std::vector<std::string> found;
    for (const std::string& pattern : patterns) {
        std::vector<std::string> matches = ports_matching(pattern);
        found.insert(found.end(), matches.begin(), matches.end());
    }
    return found;
}

struct WatchTotals {
    int done = 0;
    int failed = 0;
    int interrupted = 0;
};

void tally(Outcome outcome, WatchTotals* totals) {
    if (outcome == Outcome::Interrupted) {
        ++totals->interrupted;
    } else if (outcome_succeeded(outcome)) {
        ++totals->done;
    } else {
        ++totals->failed;
    }
}

}  // namespace

int run_station(const StationContext* context, const std::vector<std::string>& ports) {
    std::list<Worker> workers;
    for (const std::string& port : ports) {
        start_worker(context, &workers.emplace_back(), port);
    }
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
    if (interrupt_requested()) {
        if (workers.size() > 1) {
            print_summary(context->console, workers);
        }
        return kExitInterrupted;
    }
    if (workers.size() == 1) {
        return outcome_exit_code(workers.front().run.outcome);
    }
    print_summary(context->console, workers);
    for (const Worker& worker : workers) {
        if (!outcome_succeeded(worker.run.outcome)) {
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

    std::list<Worker> workers;
    std::set<std::string> serials_updated;   // devices known by their USB serial number
    std::set<std::string> nodes_seen;       // ports updated while they stay present
    std::uint32_t last_scan = tick_count() - kScanMs;
    WatchTotals totals;
    while (!interrupt_requested()) {
        if (tick_count() - last_scan >= kScanMs) {
            last_scan = tick_count();
            std::set<std::string> present;
            std::set<std::string> busy;
            for (const Worker& worker : workers) {
                busy.insert(port_identity(worker.run.port_path));
            }
            std::vector<std::string> found = ports_present(patterns);
            dashboard_feed_present(context->feed, found);
            for (const std::string& port : found) {
                std::string node = port_identity(port);
                if (!present.insert(node).second || busy.count(node) > 0) {
                    continue;  // two names of one port, or one being updated
                }
                std::optional<UsbIdentity> usb = usb_identity_of(port);
                bool has_serial = usb && !usb->serial.empty();
                if ((has_serial && serials_updated.count(usb->serial) > 0) || nodes_seen.count(node) > 0) {
                    continue;
                }
                if (has_serial) {
                    serials_updated.insert(usb->serial);
                }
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
            it->thread.join();
            tally(it->run.outcome, &totals);
            // A device that failed is tried again once it has been unplugged and plugged back,
            // whatever its serial number: only a good update is remembered by it.
            const DeviceRun* run = &it->run;
            if (!outcome_succeeded(run->outcome) && run->usb && !run->usb->serial.empty()) {
                serials_updated.erase(run->usb->serial);
            }
            it = workers.erase(it);
        }
        tick(context->console);
    }
    for (Worker& worker : workers) {
        worker.thread.join();
        tally(worker.run.outcome, &totals);
    }
    console_stop(context->console);
    char line[128];
    std::snprintf(line, sizeof line, "watch ended: %d done, %d failed, %d interrupted", totals.done, totals.failed,
                  totals.interrupted);
    console_say(context->console, line);
    return totals.failed == 0 && totals.interrupted == 0 ? 0 : kExitSeveralFailed;
}
