// Delivery of spooled records to their database, on a thread of its own so that updates never
// wait for a database. It retries after 1 s, doubling up to 30 s, and at once when a record
// comes; it reports only when delivery first fails and when it works again.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "records/spool.h"
#include "records/target.h"

struct DeliveryEvents {
    // One line for a person, without the target's password.
    std::function<void(const std::string& line)> say;
    TestPoint test_point;
    // Asked while the spool is busy at start; true ends the wait and start() fails.
    std::function<bool()> give_up_opening;
};

enum class Kept {
    InSpool,
    InLinesFile,  // the spool could not take it: in its JSON Lines file, for the next run
    Not,          // neither could
};

struct DeliveryReport {
    std::uint64_t waiting = 0;     // this target's records still in the spool
    std::uint64_t for_others = 0;  // records in the spool for other targets
    std::string spool_path;
    bool counted = false;          // false when the spool could not be read
    std::uint64_t damaged = 0;     // of `waiting`: records that cannot be delivered (named when found)
    std::uint64_t in_lines = 0;    // this run's records in the spool's JSON Lines file
    std::uint64_t not_kept = 0;    // this run's records kept nowhere
    std::string lines_path;
};

struct DeliveryState;

class Delivery {
public:
    // Opens and checks the spool, moves the records of its JSON Lines file into it, and starts
    // the thread, which first delivers what earlier runs left there for this target. False with
    // a message when the spool cannot be opened or fails SQLite's quick check.
    bool start(const Target& target, const std::string& spool_path, DeliveryEvents events, std::string* error);
    // Commits the record to the spool (it is safe once this returns InSpool) and wakes the
    // thread; waits for as long as the spool is busy. When the spool cannot take it, the record
    // is appended to the spool's JSON Lines file. `message` says why for all but InSpool. Any
    // thread may call it.
    Kept keep(const std::string& id, const std::string& record, std::string* message);
    // Waits at most `wait` until this target's records are delivered, then stops the thread and
    // returns what is left. An attempt still under way is left at its next wait, within
    // milliseconds (a name lookup in progress ends first); its records stay spooled for the next
    // run. Once this returns, nothing of the delivery runs on, so the process may end.
    DeliveryReport finish(std::chrono::milliseconds wait);
    ~Delivery();

private:
    std::shared_ptr<DeliveryState> state_;
};

// The back-off after `failures` failed attempts in a row (from 1).
std::chrono::milliseconds delivery_backoff(int failures);
