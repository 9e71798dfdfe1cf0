// The console log and status texts of a native build. The log goes to standard
// output exactly as formatted; each status text goes to standard error as one
// "status: ..." line. A capture takes both instead (the end-to-end tests read it).
#pragma once

#include <string>
#include <vector>

struct HostReport {
    std::string log;
    std::vector<std::string> statuses;
    int flushes = 0;
};

// From now on the log and the status texts go into `report`; nullptr: back to the streams.
void capture_report(HostReport* report);
