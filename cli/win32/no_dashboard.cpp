// Windows has no dashboard yet: --serve is refused, the feed's calls do nothing.
#include <cstdio>

#include "cli/dashboard_feed.h"
#include "cli/serve.h"
#include "cli/settings.h"

// The DashboardFeed out-parameter is never written, so the caller must go by the returned
// kExitUsage and not by that pointer.
int dashboard_feed_start(const std::string&, const std::string&, DashboardFeed**) {
    std::fprintf(stderr, "vxt7-flash: --serve is not available in vxt7-flash.exe: the dashboard is Linux only for now\n");
    return kExitUsage;
}

// The arguments are not looked at: whatever follows serve gets the same message and kExitUsage.
int serve_main(int, char**) {
    std::fprintf(stderr, "vxt7-flash: serve is not available in vxt7-flash.exe: the dashboard is Linux only for now\n");
    return kExitUsage;
}

// None of these five reads its feed pointer, so a null or unset one does no harm here.
void dashboard_feed_stop(DashboardFeed*) {}
void dashboard_feed_started(DashboardFeed*, int, const std::string&) {}
void dashboard_feed_event(DashboardFeed*, int, const vxt7::Event&) {}
void dashboard_feed_finished(DashboardFeed*, int, const vxt7::Record&, const std::string&, const std::string&) {}
void dashboard_feed_present(DashboardFeed*, const std::vector<std::string>&) {}
