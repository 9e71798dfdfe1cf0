/*
 * Turns the events of running updates into reports for the dashboard's live model. Each update is
 * known by its console slot: its start stores a report, events change that report under the lock,
 * and a copy goes to the model once the lock is released. The end of the update removes the slot
 * and sends a final report built from the record. A successful live_feed_start must come before
 * all other calls, and live_feed_stop after them.
 */
#include "cli/live_feed.h"

#include <cstdio>
#include <map>
#include <mutex>

#include "cli/dashboard_listen.h"
#include "cli/dashboard_records.h"
#include "cli/settings.h"
#include "dashboard/http_server.h"
#include "dashboard/live_model.h"
#include "flash/platform.h"
#include "flash/utf8_text.h"

namespace {

// The dashboard's name for the phase under way.
const char* tile_phase(vxt7::Phase phase) {
    switch (phase) {
    case vxt7::Phase::Link: return "waiting";
    case vxt7::Phase::Compare: return "comparing";
    case vxt7::Phase::Program: return "programming";
    case vxt7::Phase::Verify: return "verifying";
    case vxt7::Phase::Reset: return "resetting";
    }
    return "";
}

std::string usb_serial(const std::optional<vxt7::UsbIdentity>& usb) {
    return usb ? valid_utf8(usb->serial) : std::string();
}

}  // namespace

// Lives on the heap from live_feed_start to live_feed_stop. The server's options hold pointers to
// the model and the records, so the struct must not move and must outlive the server.
struct LiveFeed {
    LiveModel model;
    DashboardRecords records;  // with --db: used on the server's records thread only
    DashboardServer* server = nullptr;
    std::mutex lock;
    std::map<int, SlotReport> slots;  // by console slot, while the update runs
};

int live_feed_start(const std::string& address, const std::string& db, LiveFeed** feed) {
    ServerOptions options;
    std::string error;
    if (!parse_listen_address(address, &options.address, &error)) {
        std::fprintf(stderr, "vxt7-flash: --serve %s\nTry 'vxt7-flash --help'.\n", error.c_str());
        return kExitUsage;
    }
    auto made = new LiveFeed;
    if (!db.empty()) {
        if (!dashboard_records_init(&made->records, db, &error)) {
            delete made;
            std::fprintf(stderr, "vxt7-flash: %s\n", error.c_str());
            return kExitUsage;
        }
        // The handler keeps this bare pointer; it stays good because the feed is deleted only
        // after the server has been stopped.
        DashboardRecords* records = &made->records;
        options.records = [records](const RecordsRequest& request) {
            return dashboard_records_answer(records, request);
        };
        made->model.has_records = true;
    }
    // The model is started before the server listens, since a request could come in as soon as the
    // port is open.
    model_start(&made->model, wall_ms());
    options.model = &made->model;
    made->server = dashboard_listen(&options);
    if (!made->server) {
        delete made;
        return kExitPortError;
    }
    *feed = made;
    return 0;
}

void live_feed_stop(LiveFeed* feed) {
    // The server must stop first: it still uses the model and the records that the delete
    // destroys.
    dashboard_stop(feed->server);
    delete feed;
}

void live_feed_started(LiveFeed* feed, int slot, const std::string& port) {
    SlotReport report;
    // Named as the record will name it (valid UTF-8), so the tile is the same one at the end.
    report.port = valid_utf8(port);
    // The library learns the identity too, but only hands it back in the record at the end;
    // the tile shows the serial from the start.
    report.usb_serial = usb_serial(usb_identity_of(port));
    report.phase = "waiting";
    {
        std::lock_guard<std::mutex> hold(feed->lock);
        feed->slots[slot] = report;
    }
    model_report(&feed->model, report, wall_ms());
}

void live_feed_event(LiveFeed* feed, int slot, const vxt7::Event& event) {
    if (event.kind != vxt7::EventKind::Waiting && event.kind != vxt7::EventKind::Phase &&
        event.kind != vxt7::EventKind::Block) {
        return;
    }
    SlotReport report;
    {
        std::lock_guard<std::mutex> hold(feed->lock);
        auto found = feed->slots.find(slot);
        // An event for a slot that has not started, or has already finished, is dropped, so it
        // cannot bring back a tile without a port name.
        if (found == feed->slots.end()) {
            return;
        }
        SlotReport& current = found->second;
        if (event.kind == vxt7::EventKind::Block) {
            if (event.bytes_total == 0) {
                return;
            }
            // With 49152 of 65536 bytes done at 8192 bytes a second this gives 75 percent, 8.0
            // KiB/s and 2 seconds left. The percentage is cut, not rounded, so 100 appears only
            // when all bytes are done. The time is rounded to the nearest second, and is -1 while
            // there is no rate.
            current.percent = static_cast<int>(event.bytes_done * 100 / event.bytes_total);
            current.rate_kib_s = event.rate / 1024.0;
            current.seconds_left =
                event.rate > 0 ? static_cast<int>(static_cast<double>(event.bytes_total - event.bytes_done) / event.rate + 0.5)
                               : -1;
        } else {
            current.phase = tile_phase(event.kind == vxt7::EventKind::Waiting ? vxt7::Phase::Link : event.phase);
            // A phase that counts blocks starts at 0 percent; -1 marks one with no progress to
            // show. Rate and time left are reset so that the figures of the phase before do not
            // linger.
            current.percent = event.blocks_total > 0 ? 0 : -1;
            current.rate_kib_s = 0;
            current.seconds_left = -1;
        }
        report = current;
    }
    model_report(&feed->model, report, wall_ms());
}

void live_feed_finished(LiveFeed* feed, int slot, const vxt7::Record& record,
                        const std::string& closing_line, const std::string& record_json) {
    SlotReport report;
    report.port = record.port;
    report.usb_serial = usb_serial(record.usb);
    report.finished = true;
    report.result = vxt7::result_name(record.result);
    report.message = valid_utf8(closing_line);
    report.record_json = record_json;
    {
        // The slot goes before the final report is sent, so an event that comes later finds
        // nothing to change.
        std::lock_guard<std::mutex> hold(feed->lock);
        feed->slots.erase(slot);
    }
    model_report(&feed->model, report, wall_ms());
}

void live_feed_present(LiveFeed* feed, const std::vector<std::string>& ports) {
    std::vector<std::string> names;
    for (const std::string& port : ports) {
        names.push_back(valid_utf8(port));
    }
    model_present(&feed->model, names, wall_ms());
}
