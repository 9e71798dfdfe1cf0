// --serve: the web dashboard beside the updates, fed from the console's progress and each
// device's outcome. Where there is no dashboard (Windows) the same calls refuse --serve and
// otherwise do nothing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct DashboardFeed;
struct DeviceRun;

// Checks the address and binds it before any device is touched. Returns 0 with *feed set, or
// the exit code after a message on standard error: 2 for a bad address (or no dashboard
// here), 3 when the address cannot be bound (a port in use).
int dashboard_feed_start(const std::string& address, DashboardFeed** feed);
void dashboard_feed_stop(DashboardFeed* feed);

// Each call takes a null feed and then does nothing.
void dashboard_feed_started(DashboardFeed* feed, const DeviceRun* run);
void dashboard_feed_phase(DashboardFeed* feed, int console_slot, const char* phase, std::uint32_t blocks_total);
void dashboard_feed_blocks(DashboardFeed* feed, int console_slot, std::uint32_t blocks_done);
void dashboard_feed_finished(DashboardFeed* feed, const DeviceRun* run, const std::string& closing_line,
                             const std::string& record_json);
// The watch's ports present now.
void dashboard_feed_present(DashboardFeed* feed, const std::vector<std::string>& ports);
