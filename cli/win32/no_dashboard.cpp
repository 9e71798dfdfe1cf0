// Windows has no dashboard yet: --serve is refused, the feed's calls do nothing.
#include <cstdio>

#include "cli/dashboard_feed.h"
#include "cli/outcome.h"

int dashboard_feed_start(const std::string&, DashboardFeed**) {
    std::fprintf(stderr, "vxt7-flash: --serve is not available on Windows\n");
    return kExitUsage;
}

void dashboard_feed_stop(DashboardFeed*) {}
void dashboard_feed_started(DashboardFeed*, const DeviceRun*) {}
void dashboard_feed_phase(DashboardFeed*, int, const char*, std::uint32_t) {}
void dashboard_feed_blocks(DashboardFeed*, int, std::uint32_t) {}
void dashboard_feed_finished(DashboardFeed*, const DeviceRun*, const std::string&, const std::string&) {}
void dashboard_feed_present(DashboardFeed*, const std::vector<std::string>&) {}
