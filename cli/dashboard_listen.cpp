/*
 * Starts the dashboard server and prints its URL to standard error, with a second line when the
 * address is not loopback; a failed start prints the server's error and returns null.
 */
#include "cli/dashboard_listen.h"

#include <cstdio>
#include <string>

#include "dashboard/listen_address.h"

DashboardServer* dashboard_listen(ServerOptions* options) {
    std::string error;
    DashboardServer* server = dashboard_start(options, &error);
    if (!server) {
        std::fprintf(stderr, "vxt7-flash: %s\n", error.c_str());
        return nullptr;
    }
    std::fprintf(stderr, "dashboard: %s\n", listen_url(options->address).c_str());
    if (!is_loopback(options->address)) {
        std::fprintf(stderr, "dashboard: reachable from the network, read-only\n");
    }
    std::fflush(stderr);
    return server;
}
