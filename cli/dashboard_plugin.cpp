// The dashboard library's entry: the table the program calls it through.
#include "cli/dashboard_plugin.h"

#include "cli/live_feed.h"
#include "cli/serve_dashboard.h"
#include "cli/version.h"

extern "C" __attribute__((visibility("default"))) const DashboardPlugin* vxt7_dashboard_plugin() {
    static const DashboardPlugin plugin = {kToolVersionLine, sizeof(DashboardPlugin), live_feed_start,
                                           live_feed_stop, live_feed_started, live_feed_event,
                                           live_feed_finished, live_feed_present, serve_dashboard};
    return &plugin;
}
