#include "python/records.h"

#include <pybind11/stl.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "flash/record_json.h"
#include "flash/utf8_text.h"
#include "records/delivery_report.h"
#include "records/query.h"
#include "records/schema.h"
#include "records/spool.h"
#include "records/store.h"

namespace py = pybind11;

namespace {

// The package's function that hands a delivery line to the logger `vxt7`. Never freed: the
// delivery thread must not own a Python object it would drop without the GIL.
PyObject* log_function = nullptr;
// Set at exit, before the interpreter goes: no thread takes the GIL after that.
std::atomic<bool> python_ending{false};

// On the delivery thread, without the GIL.
void log_line(const std::string& line) {
    if (python_ending.load() || log_function == nullptr) {
        return;
    }
    PyGILState_STATE gil = PyGILState_Ensure();
    try {
        py::handle function(log_function);
        function(py::bytes(line));
    } catch (py::error_already_set& error) {
        error.discard_as_unraisable("vxt7: logging a records line");
    }
    PyGILState_Release(gil);
}

std::string json_text(const nlohmann::json& value) {
    return json_line(value);
}

// (None, (kind, message)) for the package to raise.
py::tuple failed(const char* kind, const std::string& message) {
    return py::make_tuple(py::none(), py::make_tuple(kind, py::bytes(message)));
}

// Without the GIL. False with the kind of failure and its message.
bool open_store(const std::string& text, Target* target, std::unique_ptr<Store>* store, const char** kind,
                std::string* error) {
    if (!parse_target(text, target, error)) {
        *kind = "target";
        return false;
    }
    *store = make_store(*target);
    if (!(*store)->open(false, error)) {
        *kind = "database";
        *error = scrub_message(*target, *error);
        return false;
    }
    return true;
}

// Without the GIL: one search on the target's store. False with the kind of failure and its
// message, which never holds the password.
bool search_store(const std::string& text, const std::function<bool(Store&, std::string*)>& search,
                  const char** kind, std::string* error) {
    Target target;
    std::unique_ptr<Store> store;
    if (!open_store(text, &target, &store, kind, error)) {
        return false;
    }
    if (!search(*store, error)) {
        *kind = "database";
        *error = scrub_message(target, *error);
        return false;
    }
    return true;
}

bool query_time(const std::optional<std::string>& text, const char* name, std::optional<std::string>* out,
                py::tuple* failure) {
    if (!text) {
        return true;
    }
    std::string normal, error;
    if (!parse_query_time(*text, &normal, &error)) {
        *failure = failed("value", std::string(name) + ": " + error);
        return false;
    }
    *out = normal;
    return true;
}

}  // namespace

// (waiting, lines for the log)
std::pair<long long, std::vector<std::string>> Recorder::close(std::chrono::milliseconds wait) {
    std::unique_lock<std::shared_mutex> hold(lock);
    if (!delivery) {
        return {left, {}};
    }
    DeliveryReport report = delivery->finish(wait);
    delivery.reset();
    left = report.counted ? static_cast<long long>(report.waiting) : -1;
    return {left, delivery_report_lines(report, target.shown)};
}

Recorder::~Recorder() {
    if (PyGILState_Check()) {
        // The delivery thread may be waiting for the GIL to log a line.
        pybind11::gil_scoped_release unlocked;
        close(std::chrono::milliseconds(0));
    } else {
        close(std::chrono::milliseconds(0));
    }
}

KeptRecord keep_record(Recorder* recorder, nlohmann::json record) {
    KeptRecord kept;
    std::string id;
    if (!record.is_object()) {
        kept.failure = "invalid";
        kept.message = "the record is no JSON object";
        return kept;
    }
    if (!stamp_record(recorder->source, &record, &id, &kept.message)) {
        kept.failure = record.contains("id") ? "invalid" : "lost";
        kept.json = json_text(record);
        return kept;
    }
    kept.json = json_text(record);
    // What delivery would find damaged is refused here, before it reaches the spool.
    std::vector<std::optional<std::string>> row;
    std::string why;
    if (!record_row(kept.json, &row, &why)) {
        kept.failure = "invalid";
        kept.message = "not a record the database takes: " + why;
        return kept;
    }
    std::shared_lock<std::shared_mutex> hold(recorder->lock);
    if (!recorder->delivery) {
        kept.failure = "closed";
        kept.message = "the Recorder is closed";
        return kept;
    }
    switch (recorder->delivery->keep(id, kept.json, &kept.message)) {
    case Kept::InSpool:
        break;
    case Kept::InLinesFile:
        // Kept, in the fallback file beside the spool: the line says so, as vxt7-flash's does.
        log_line(kept.message);
        kept.message.clear();
        break;
    case Kept::Not:
        kept.failure = "lost";
        break;
    }
    return kept;
}

void bind_records(py::module_& m) {
    py::class_<Recorder> recorder(m, "Recorder");

    // (recorder, None) or (None, (kind, message)), kind "target" or "spool".
    m.def("open_recorder", [](const std::string& text, const std::string& station) -> py::tuple {
        auto opened = std::make_unique<Recorder>();
        std::string error;
        // Set when a signal handler raised (Ctrl+C: KeyboardInterrupt) while the spool was busy at
        // the start: the exception stays pending on this thread and leaves here.
        auto interrupted = std::make_shared<std::atomic<bool>>(false);
        {
            py::gil_scoped_release unlocked;
            if (!parse_target(text, &opened->target, &error)) {
                error = "target:" + error;
            } else if (!default_spool_path(&opened->spool_path, &error)) {
                error = "spool:" + error;
            } else {
                opened->source = record_source(valid_utf8(station));
                DeliveryEvents events;
                events.say = log_line;
                events.give_up_opening = [interrupted] {
                    py::gil_scoped_acquire locked;
                    if (PyErr_CheckSignals() != 0) {
                        interrupted->store(true);
                    }
                    return interrupted->load();
                };
                auto delivery = std::make_unique<Delivery>();
                if (delivery->start(opened->target, opened->spool_path, std::move(events), &error)) {
                    opened->delivery = std::move(delivery);
                } else {
                    error = "spool:" + error;
                }
            }
        }
        if (interrupted->load()) {
            throw py::error_already_set();
        }
        if (!opened->delivery) {
            std::size_t colon = error.find(':');
            return failed(error.substr(0, colon) == "target" ? "target" : "spool", error.substr(colon + 1));
        }
        return py::make_tuple(py::cast(opened.release(), py::return_value_policy::take_ownership), py::none());
    });

    recorder
        .def_property_readonly("target", [](const Recorder& r) { return py::bytes(r.target.shown); })
        .def_property_readonly("station", [](const Recorder& r) { return r.source.station; })
        .def_property_readonly("host", [](const Recorder& r) { return r.source.host; })
        .def_property_readonly("spool", [](const Recorder& r) { return py::bytes(r.spool_path); })
        // (json, None) or (json or None, (kind, message)).
        .def("keep",
             [](Recorder& r, const std::string& text) -> py::tuple {
                 KeptRecord kept;
                 {
                     py::gil_scoped_release unlocked;
                     nlohmann::json record = nlohmann::json::parse(text, nullptr, false);
                     kept = keep_record(&r, std::move(record));
                 }
                 py::object json = kept.json.empty() ? py::object(py::none()) : py::object(py::bytes(kept.json));
                 if (kept.failure.empty()) {
                     return py::make_tuple(json, py::none());
                 }
                 return py::make_tuple(json, py::make_tuple(kept.failure, py::bytes(kept.message)));
             })
        .def("closed", [](Recorder& r) {
            // Never waits for the lock with the GIL held: close() holds it while the delivery
            // thread may wait for the GIL to log a line.
            py::gil_scoped_release unlocked;
            std::shared_lock<std::shared_mutex> hold(r.lock);
            return !r.delivery;
        })
        // (waiting or -1, [lines]).
        .def("close", [](Recorder& r, std::uint32_t wait_ms) {
            py::gil_scoped_release unlocked;
            return r.close(std::chrono::milliseconds(wait_ms));
        });

    m.def("set_log", [](py::object function) {
        Py_XDECREF(log_function);
        log_function = function.release().ptr();
    });
    m.def("end_logging", [] { python_ending.store(true); });

    // ([(id, record json or None)], None) or (None, (kind, message)): None for a row that holds
    // no JSON record.
    m.def("history",
          [](const std::string& text, std::optional<std::string> serial, std::optional<std::string> port,
             std::optional<std::string> station, std::optional<std::string> firmware_sha256,
             std::vector<std::string> results, std::optional<std::string> since, std::optional<std::string> until,
             std::uint64_t limit) -> py::tuple {
              HistoryQuery query;
              // As the records hold them: the same bytes find the same records.
              auto valid = [](const std::optional<std::string>& text) {
                  return text ? std::optional<std::string>(valid_utf8(*text)) : std::nullopt;
              };
              query.serial = valid(serial);
              query.port = valid(port);
              query.station = valid(station);
              query.firmware_sha256 = firmware_sha256;
              query.results = results;
              query.limit = limit;
              py::tuple failure;
              if (!query_time(since, "since", &query.since, &failure) ||
                  !query_time(until, "until", &query.until, &failure)) {
                  return failure;
              }
              std::vector<std::pair<std::string, std::optional<std::string>>> rows;
              std::string error;
              const char* kind = "database";
              bool ok;
              {
                  py::gil_scoped_release unlocked;
                  ok = search_store(
                      text,
                      [&](Store& store, std::string* failure) {
                          return store.history(
                              query,
                              [&](const std::string& id, const std::string& record) {
                                  nlohmann::json parsed = nlohmann::json::parse(record, nullptr, false);
                                  rows.emplace_back(id, parsed.is_object() ? std::optional<std::string>(record)
                                                                           : std::nullopt);
                                  return true;
                              },
                              failure);
                      },
                      &kind, &error);
              }
              if (!ok) {
                  return failed(kind, error);
              }
              py::list listed;
              for (const auto& [id, record] : rows) {
                  listed.append(py::make_tuple(py::bytes(id), record ? py::object(py::bytes(*record)) : py::none()));
              }
              return py::make_tuple(listed, py::none());
          });

    // ([group json], None) or (None, (kind, message)); by: firmware, station, day or result.
    m.def("stats",
          [](const std::string& text, const std::string& by, std::optional<std::string> since,
             std::optional<std::string> until) -> py::tuple {
              StatsQuery query;
              query.by = by == "station" ? GroupBy::Station
                         : by == "day"   ? GroupBy::Day
                         : by == "result" ? GroupBy::Result
                                          : GroupBy::Firmware;
              py::tuple failure;
              if (!query_time(since, "since", &query.since, &failure) ||
                  !query_time(until, "until", &query.until, &failure)) {
                  return failure;
              }
              std::vector<std::string> groups;
              std::string error;
              const char* kind = "database";
              bool ok;
              {
                  py::gil_scoped_release unlocked;
                  StatsTally tally;
                  ok = search_store(
                      text,
                      [&](Store& store, std::string* failure) {
                          return store.stats_rows(query, [&](const StatsInput& row) { tally.add(row); }, failure);
                      },
                      &kind, &error);
                  if (ok) {
                      for (const GroupStats& group : tally.groups()) {
                          groups.push_back(json_text(stats_json(group)));
                      }
                  }
              }
              if (!ok) {
                  return failed(kind, error);
              }
              py::list listed;
              for (const std::string& group : groups) {
                  listed.append(py::bytes(group));
              }
              return py::make_tuple(listed, py::none());
          });
}
