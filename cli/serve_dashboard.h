// Inside the dashboard's library: `vxt7-flash serve ...` (argv[0] is the subcommand), the
// dashboard of a records database alone.
#pragma once

#include "cli/dashboard_plugin.h"

int serve_dashboard(int argc, char** argv, const DashboardHost* host);
