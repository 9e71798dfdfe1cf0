// The records for Python: vxt7.Recorder (records/'s spool and delivery, as vxt7-flash keeps its
// records) and the queries behind vxt7.history and vxt7.stats.
#pragma once

#include <pybind11/pybind11.h>

#include <chrono>
#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/delivery.h"
#include "records/record_stamp.h"
#include "records/target.h"

// One vxt7.Recorder: its target, station and host, and delivery until closed.
class Recorder {
public:
    Target target;
    RecordSource source;
    std::shared_mutex lock;              // keep shares it; close takes it alone
    std::unique_ptr<Delivery> delivery;  // none once closed
    std::string spool_path;
    long long left = 0;                  // after close: this target's records still spooled (-1: not counted)

    // Without the GIL. Ends delivery (waiting at most `wait`) once; returns what is left of this
    // target's records in the spool and the lines to log about it.
    std::pair<long long, std::vector<std::string>> close(std::chrono::milliseconds wait);
    ~Recorder();
};

// What keeping one record gave: its JSON text with id, station and host, or why not.
struct KeptRecord {
    std::string json;     // the record as kept (also when it could not be kept: it has its id)
    std::string failure;  // "" kept; "invalid": no record the database takes; "lost": kept nowhere; "closed"
    std::string message;
};

// Without the GIL; any thread.
KeptRecord keep_record(Recorder* recorder, nlohmann::json record);

void bind_records(pybind11::module_& m);
