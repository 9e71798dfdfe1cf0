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
enum class RecordKept {
    Kept,
    Said,  // kept, but not as usual (in the spool's JSON Lines file, or without an id): `message` says how
    Lost,  // with a target: kept neither in the spool nor beside it (`message` says why)
};

// Adds id, station and host to the record and, with a target, commits it to the spool (the
// record is still written by --json whatever this returns).
RecordKept records_keep(RecordKeeper* keeper, nlohmann::json* record, std::string* message);
// Waits at most 5 s for delivery and tells what is left in the spool. Returns the run's exit
// code: `code`, or 9 instead of 0 when a record could not be kept for the database.
int records_finish(RecordKeeper* keeper, Console* console, int code);

// `vxt7-flash history ...` and `vxt7-flash stats ...` (argv[0] is the subcommand).
int history_main(int argc, char** argv);
int stats_main(int argc, char** argv);
