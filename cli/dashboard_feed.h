// --serve: the web dashboard beside the updates, fed from each update's library events and its
// record. On Linux the calls go to the dashboard's library, loaded by dashboard_feed_start
// (cli/dashboard_plugin.h); where there is no dashboard (Windows) the same calls refuse --serve
// and otherwise do nothing.
#pragma once

#include <string>
#include <vector>

#include "flash/vxt7_flash.h"

struct DashboardFeed;

// Checks the address and binds it before any device is touched. With a records database
// (`db`, may be empty) the history and stats pages search it. Returns 0 with *feed set, or
// the exit code after a message on standard error: 2 for a bad address or target (or no
// dashboard here, or its library missing), 3 when the address cannot be bound (a port in use).
int dashboard_feed_start(const std::string& address, const std::string& db, DashboardFeed** feed);
void dashboard_feed_stop(DashboardFeed* feed);

// Each call takes a null feed and then does nothing. `slot` is the console's slot of the update.
void dashboard_feed_started(DashboardFeed* feed, int slot, const std::string& port);
void dashboard_feed_event(DashboardFeed* feed, int slot, const vxt7::Event& event);
// `record_json`: the record as it was kept (with its id and station).
void dashboard_feed_finished(DashboardFeed* feed, int slot, const vxt7::Record& record,
                             const std::string& closing_line, const std::string& record_json);
// The watch's ports present now.
void dashboard_feed_present(DashboardFeed* feed, const std::vector<std::string>& ports);
