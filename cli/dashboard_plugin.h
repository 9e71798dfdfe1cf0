// The dashboard (--serve and serve) is a library of its own, loaded only when one of them is
// asked for: a run without them maps none of its code (the HTTP server, the page, the
// records views) and keeps the memory it had before there was a dashboard. This is all that
// crosses between the program and that library; both come from one build, and the program
// refuses a library whose version line is not its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "flash/vxt7_flash.h"

struct LiveFeed;

// What the program lends the library: its one set of SIGINT/SIGTERM/SIGHUP handlers.
struct DashboardHost {
    void (*install_interrupt_handlers)();
    bool (*interrupt_requested)();
    void (*wait_for_interrupt)(std::uint32_t milliseconds);
};

struct DashboardPlugin {
    const char* version_line;  // kToolVersionLine of the library's build
    std::size_t size;          // sizeof(DashboardPlugin) there
    // As dashboard_feed_* (cli/dashboard_feed.h), on the library's own feed.
    int (*feed_start)(const std::string& address, const std::string& db, LiveFeed** feed);
    void (*feed_stop)(LiveFeed* feed);
    void (*feed_started)(LiveFeed* feed, int slot, const std::string& port);
    void (*feed_event)(LiveFeed* feed, int slot, const vxt7::Event& event);
    void (*feed_finished)(LiveFeed* feed, int slot, const vxt7::Record& record, const std::string& closing_line,
                          const std::string& record_json);
    void (*feed_present)(LiveFeed* feed, const std::vector<std::string>& ports);
    // `vxt7-flash serve ...`, argv[0] the subcommand.
    int (*serve)(int argc, char** argv, const DashboardHost* host);
};

// The library's one exported symbol.
constexpr const char* kDashboardPluginSymbol = "vxt7_dashboard_plugin";
extern "C" const DashboardPlugin* vxt7_dashboard_plugin();
