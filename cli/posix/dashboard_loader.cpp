// --serve and serve on Linux: the dashboard's library is loaded from beside the program
// (VXT7_DASHBOARD_LIBRARY, relative to the program's own directory) the first time one of them
// is asked for, and every call is handed on to it. Without them nothing is loaded.
#include "cli/dashboard_feed.h"
#include "cli/serve.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "cli/dashboard_plugin.h"
#include "cli/settings.h"
#include "cli/system.h"
#include "cli/version.h"

struct DashboardFeed {
    const DashboardPlugin* plugin = nullptr;
    LiveFeed* live = nullptr;
};

namespace {

std::string library_path() {
    std::error_code error;
    std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        return {};
    }
    return (program.parent_path() / VXT7_DASHBOARD_LIBRARY).lexically_normal().string();
}

// The library's table, or null after a message on standard error saying what to do. `what` is
// "--serve" or "serve". The library stays loaded until the program ends.
const DashboardPlugin* load_plugin(const char* what) {
    std::string path = library_path();
    if (path.empty()) {
        std::fprintf(stderr, "vxt7-flash: %s: cannot find the program's own directory (/proc/self/exe): is /proc mounted?\n",
                     what);
        return nullptr;
    }
    // An absolute path: dlopen searches nothing else.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* reason = dlerror();
        std::fprintf(stderr, "vxt7-flash: %s needs the dashboard's library, which could not be loaded: %s\n"
                             "Reinstall vxt7-flash.\n",
                     what, reason ? reason : path.c_str());
        return nullptr;
    }
    auto entry = reinterpret_cast<const DashboardPlugin* (*)()>(dlsym(handle, kDashboardPluginSymbol));
    const DashboardPlugin* plugin = entry ? entry() : nullptr;
    if (!plugin || plugin->size != sizeof(DashboardPlugin) ||
        std::string(plugin->version_line) != kToolVersionLine) {
        std::fprintf(stderr, "vxt7-flash: %s: %s is not the dashboard of %s (%s)\nReinstall vxt7-flash.\n", what,
                     path.c_str(), kToolVersionLine, plugin ? plugin->version_line : "no dashboard entry");
        dlclose(handle);
        return nullptr;
    }
    return plugin;
}

}  // namespace

int dashboard_feed_start(const std::string& address, const std::string& db, DashboardFeed** feed) {
    const DashboardPlugin* plugin = load_plugin("--serve");
    if (!plugin) {
        return kExitUsage;
    }
    LiveFeed* live = nullptr;
    int refused = plugin->feed_start(address, db, &live);
    if (refused != 0) {
        return refused;
    }
    *feed = new DashboardFeed{plugin, live};
    return 0;
}

void dashboard_feed_stop(DashboardFeed* feed) {
    if (feed) {
        feed->plugin->feed_stop(feed->live);
        delete feed;
    }
}

void dashboard_feed_started(DashboardFeed* feed, int slot, const std::string& port) {
    if (feed) {
        feed->plugin->feed_started(feed->live, slot, port);
    }
}

void dashboard_feed_event(DashboardFeed* feed, int slot, const vxt7::Event& event) {
    if (feed) {
        feed->plugin->feed_event(feed->live, slot, event);
    }
}

void dashboard_feed_finished(DashboardFeed* feed, int slot, const vxt7::Record& record,
                             const std::string& closing_line, const std::string& record_json) {
    if (feed) {
        feed->plugin->feed_finished(feed->live, slot, record, closing_line, record_json);
    }
}

void dashboard_feed_present(DashboardFeed* feed, const std::vector<std::string>& ports) {
    if (feed) {
        feed->plugin->feed_present(feed->live, ports);
    }
}

int serve_main(int argc, char** argv) {
    const DashboardPlugin* plugin = load_plugin("serve");
    if (!plugin) {
        return kExitUsage;
    }
    static const DashboardHost host = {install_interrupt_handlers, interrupt_requested, wait_for_interrupt};
    return plugin->serve(argc, argv, &host);
}
