// The records' way out of a run: each device's record gets its id, station and host, and with
// a database target it is committed to the spool before anything reports the device's end;
// delivery to the database runs beside the updates, and at exit the run waits a little for it.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "cli/settings.h"

struct Console;
struct RecordKeeperState;

struct RecordKeeper {
    std::string station;
    std::string host;
    std::unique_ptr<RecordKeeperState> state;  // only with a database target
    RecordKeeper();
    ~RecordKeeper();
};

// Names the station and host; with settings->db, reads the target (a URL libpq cannot parse is
// a usage error) and starts delivery. False with a message; nothing has been opened then.
bool records_start(const RunSettings* settings, Console* console, RecordKeeper* keeper, std::string* error);
// Adds id, station and host to the record and, with a target, commits it to the spool. False
// with a message when the spool cannot take it (the record is still written by --json).
bool records_keep(RecordKeeper* keeper, nlohmann::json* record, std::string* error);
// Waits at most 5 s for delivery and tells what is left in the spool.
void records_finish(RecordKeeper* keeper, Console* console);

// `vxt7-flash history ...` and `vxt7-flash stats ...` (argv[0] is the subcommand).
int history_main(int argc, char** argv);
int stats_main(int argc, char** argv);
