// Binds the dashboard's address and says where the page is, for a watch or station run's
// --serve and for serve --db alike.
#pragma once

#include "dashboard/http_server.h"

// The running server, or null after a line on standard error (the address could not be bound).
DashboardServer* dashboard_listen(ServerOptions* options);
