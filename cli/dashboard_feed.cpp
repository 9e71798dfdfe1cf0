/*
 * Feeds the dashboard's live model from the updates' progress. The start parses the address,
 * starts the model and only then the server that shows it. After that the started, phase and block
 * calls change the report kept for the update's console slot under the feed's lock, copy it, and
 * hand the copy to the model once the lock is released. The phase call sets the block total that
 * later block counts are measured against, and the finish drops the slot. With a null feed every
 * call after the start does nothing.
 */
#include "cli/dashboard_feed.h"

#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>

#include "cli/device_run.h"
#include "cli/outcome.h"
#include "dashboard/http_server.h"
#include "dashboard/live_model.h"
#include "engine/seam.h"

namespace {

constexpr int kExitPortError = 3;
constexpr double kBlockKiB = static_cast<double>(kChunkSize) / 1024.0;

std::int64_t wall_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The dashboard's name for a console phase ("waiting for the boot loader": waiting).
std::string phase_name(const char* phase) {
    // Keeps the text up to the first space; without a space, find gives npos and substr returns
    // the whole text.
    std::string text = phase;
    return text.substr(0, text.find(' '));
}

struct FeedSlot {
    SlotReport report;
    std::uint32_t phase_started = 0;  // tick_count()
    std::uint32_t blocks_total = 0;
};

}  // namespace

struct DashboardFeed {
    // The server is started with a pointer to this model, so the model must stay at one address
    // and outlive the server.
    LiveModel model;
    DashboardServer* server = nullptr;
    std::mutex lock;
    std::map<int, FeedSlot> slots;  // by console slot
};

int dashboard_feed_start(const std::string& address, DashboardFeed** feed) {
    ServerOptions options;
    std::string error;
    if (!parse_listen_address(address, &options.address, &error)) {
        std::fprintf(stderr, "vxt7-flash: --serve %s\nTry 'vxt7-flash --help'.\n", error.c_str());
        return kExitUsage;
    }
    auto made = new DashboardFeed;
    model_start(&made->model, wall_ms());
    options.model = &made->model;
    made->server = dashboard_start(&options, &error);
    if (!made->server) {
        delete made;
        std::fprintf(stderr, "vxt7-flash: %s\n", error.c_str());
        return kExitPortError;
    }
    std::fprintf(stderr, "dashboard: %s\n", listen_url(options.address).c_str());
    if (!is_loopback(options.address)) {
        std::fprintf(stderr, "dashboard: reachable from the network, read-only\n");
    }
    std::fflush(stderr);
    *feed = made;
    return 0;
}

void dashboard_feed_stop(DashboardFeed* feed) {
    if (feed) {
        // The server is stopped before the feed is deleted, because the model it was given is part
        // of the feed.
        dashboard_stop(feed->server);
        delete feed;
    }
}

void dashboard_feed_started(DashboardFeed* feed, const DeviceRun* run) {
    if (!feed) {
        return;
    }
    SlotReport report;
    report.port = run->port_path;
    report.usb_serial = run->usb ? run->usb->serial : std::string();
    report.phase = "waiting";
    {
        std::lock_guard<std::mutex> hold(feed->lock);
        feed->slots[run->console_slot].report = report;
    }
    model_report(&feed->model, report, wall_ms());
}

void dashboard_feed_phase(DashboardFeed* feed, int console_slot, const char* phase, std::uint32_t blocks_total) {
    if (!feed) {
        return;
    }
    SlotReport report;
    {
        std::lock_guard<std::mutex> hold(feed->lock);
        FeedSlot& slot = feed->slots[console_slot];
        slot.phase_started = tick_count();
        slot.blocks_total = blocks_total;
        slot.report.phase = phase_name(phase);
        // A phase with blocks starts at 0 percent; -1 marks a phase that has no percentage, and
        // likewise a time left that is not known yet.
        slot.report.percent = blocks_total > 0 ? 0 : -1;
        slot.report.rate_kib_s = 0;
        slot.report.seconds_left = -1;
        report = slot.report;
    }
    model_report(&feed->model, report, wall_ms());
}

void dashboard_feed_blocks(DashboardFeed* feed, int console_slot, std::uint32_t blocks_done) {
    if (!feed) {
        return;
    }
    SlotReport report;
    {
        std::lock_guard<std::mutex> hold(feed->lock);
        FeedSlot& slot = feed->slots[console_slot];
        // A phase without a block total has no percentage to report, and the division below needs
        // a total above zero.
        if (slot.blocks_total == 0) {
            return;
        }
        double seconds = static_cast<double>(tick_count() - slot.phase_started) / 1000.0;
        double done_kib = blocks_done * kBlockKiB;
        double rate = seconds > 0 ? done_kib / seconds : 0;
        // The integer division rounds down, so 199 of 200 blocks is 99 and 100 appears only when
        // all are done.
        slot.report.percent = static_cast<int>(blocks_done * 100 / slot.blocks_total);
        slot.report.rate_kib_s = rate;
        // 50 of 200 blocks in 10 seconds leaves 150 blocks at the same rate: 30 seconds. Adding
        // 0.5 rounds to the nearest second.
        slot.report.seconds_left =
            rate > 0 ? static_cast<int>((slot.blocks_total - blocks_done) * kBlockKiB / rate + 0.5) : -1;
        report = slot.report;
    }
    model_report(&feed->model, report, wall_ms());
}

void dashboard_feed_finished(DashboardFeed* feed, const DeviceRun* run, const std::string& closing_line,
                             const std::string& record_json) {
    if (!feed) {
        return;
    }
    SlotReport report;
    report.port = run->port_path;
    report.usb_serial = run->usb ? run->usb->serial : std::string();
    report.finished = true;
    report.result = outcome_name(run->outcome);
    report.message = closing_line;
    report.record_json = record_json;
    {
        std::lock_guard<std::mutex> hold(feed->lock);
        // Erased so that a later update in the same console slot starts from an empty entry.
        feed->slots.erase(run->console_slot);
    }
    model_report(&feed->model, report, wall_ms());
}

void dashboard_feed_present(DashboardFeed* feed, const std::vector<std::string>& ports) {
    if (feed) {
        model_present(&feed->model, ports, wall_ms());
    }
}
