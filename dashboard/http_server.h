// The dashboard's HTTP server: read-only, every request bounded, on a thread of its own.
// The front end's threads only ever touch the model; the server is woken by its changes and
// never makes them wait.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "dashboard/listen_address.h"
#include "dashboard/records_request.h"
#include "dashboard/routes.h"

struct LiveModel;
struct DashboardServer;

constexpr std::size_t kMaxStreams = 64;  // /events at once
constexpr std::size_t kMaxOthers = 8;    // requests being answered at once
constexpr std::size_t kMaxIdleConnections = 256;  // without a whole head, waiting, or lingering
constexpr int kHeadTimeoutMs = 5000;
constexpr int kStalledStreamMs = 5000;   // a stream that takes no bytes this long is dropped
constexpr int kHeartbeatMs = 2000;
constexpr int kRecordsAnswerMs = 10000;  // a history or stats answer not ready by then is dropped

struct ServerOptions {
    ListenAddress address;
    LiveModel* model = nullptr;
    bool has_database = false;  // the history and stats pages answer only with one
    // The history and stats queries (/api/history, /api/stats). Called one at a time on a
    // thread of their own, never on the one that serves the page and the streams, so a slow
    // database holds up nothing else. Setting it gives the process a database.
    std::function<Response(const RecordsRequest&)> records;
};

// Binds (exclusively: a port in use fails) and starts serving. nullptr with *error set when
// the address cannot be bound. The chosen port is written back into the address.
DashboardServer* dashboard_start(ServerOptions* options, std::string* error);
// Stops at once: every connection is closed, the threads joined (a query under way is
// finished first).
void dashboard_stop(DashboardServer* server);
