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
};

struct DeliveryReport {
    std::uint64_t waiting = 0;     // this target's records still in the spool
    std::uint64_t for_others = 0;  // records in the spool for other targets
    std::string spool_path;
    bool counted = false;          // false when the spool could not be read
};

struct DeliveryState;

class Delivery {
public:
    // Opens the spool and starts the thread, which first delivers what earlier runs left
    // there for this target. False with a message when the spool cannot be opened.
    bool start(const Target& target, const std::string& spool_path, DeliveryEvents events, std::string* error);
    // Commits the record to the spool (it is safe once this returns true) and wakes the
    // thread. Any thread may call it.
    bool keep(const std::string& id, const std::string& record, std::string* error);
    // Waits at most `wait` until this target's records are delivered, then returns what is left.
    // The thread is not waited for beyond that: a database that does not answer ends with the
    // process, and its records stay spooled for the next run.
    DeliveryReport finish(std::chrono::milliseconds wait);
    ~Delivery();

private:
    std::shared_ptr<DeliveryState> state_;
};

// The back-off after `failures` failed attempts in a row (from 1).
std::chrono::milliseconds delivery_backoff(int failures);
