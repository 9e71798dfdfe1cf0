// Runs the updates: each device on a thread of its own, all at once; the calling thread
// keeps the terminal's progress lines drawn and, in watch mode, looks for new ports.
#pragma once

#include <string>
#include <vector>

#include "flash/vxt7_flash.h"
#include "cli/settings.h"

struct Console;
struct DashboardFeed;
struct DetailLog;
struct RecordSink;
struct RecordKeeper;

struct StationContext {
    const RunSettings* settings;
    const vxt7::Firmware* firmware;
    Console* console;
    DetailLog* log;       // nullptr without --log
    RecordSink* records;  // nullptr without --json
    RecordKeeper* keeper;  // ids, station, host; the spool with --db
    DashboardFeed* feed = nullptr;  // nullptr without --serve
};

// Updates every port in `ports` at once and returns the exit code: one device's own code,
// or for several 0 when all succeeded, else 8; 130 after SIGINT, SIGTERM or SIGHUP.
int run_station(const StationContext* context, const std::vector<std::string>& ports);

// Keeps updating each port that appears until SIGINT, SIGTERM or SIGHUP, then prints the totals;
// 0 when every update ended done, else 8.
int run_watch(const StationContext* context, const std::vector<std::string>& patterns);
