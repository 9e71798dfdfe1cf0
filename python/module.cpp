// _vxt7: libvxt7flash for Python. Thin: the package's Python code (python/vxt7/) gives the
// public functions their signatures, turns raw results into Record, Event and Port, and raises
// the exceptions. Updates run with the GIL released; events come back with it held.
#include <pybind11/functional.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "flash/record_json.h"
#include "flash/utf8_text.h"
#include "flash/vxt7_flash.h"
#include "python/records.h"

namespace py = pybind11;

namespace {

// SIGINT: every update under way stops, then the handler that was there before runs (Python's
// own, which raises KeyboardInterrupt on the main thread or runs a script's handler). A SIGINT
// that is ignored or left to its default is left alone.
struct sigaction chained_action;
// How many SIGINTs came: an update with a recorder tells a Ctrl+C's KeyboardInterrupt by it.
std::atomic<unsigned> sigints{0};

void on_sigint(int number, siginfo_t* info, void* context) {
    ++sigints;
    vxt7::interrupt_updates();
    if (chained_action.sa_flags & SA_SIGINFO) {
        chained_action.sa_sigaction(number, info, context);
    } else if (chained_action.sa_handler != SIG_IGN && chained_action.sa_handler != SIG_DFL) {
        chained_action.sa_handler(number);
    }
}

// With the GIL held, as signal.signal runs: a handler being replaced is never chained.
void chain_sigint() {
    struct sigaction current;
    if (sigaction(SIGINT, nullptr, &current) != 0) {
        return;
    }
    bool ours = (current.sa_flags & SA_SIGINFO) && current.sa_sigaction == on_sigint;
    if (ours || (!(current.sa_flags & SA_SIGINFO) && (current.sa_handler == SIG_IGN || current.sa_handler == SIG_DFL))) {
        return;
    }
    chained_action = current;
    struct sigaction action = current;
    action.sa_sigaction = on_sigint;
    action.sa_flags = current.sa_flags | SA_SIGINFO;
    sigaction(SIGINT, &action, nullptr);
}

// A script may set its own SIGINT handler while updates run: signal.signal puts Python's C
// handler back in place of ours. While any update is under way a watcher thread puts ours in
// front again every kSigintLookInterval; a Ctrl+C after that ends the updates as before.
constexpr auto kSigintLookInterval = std::chrono::milliseconds(100);

struct SigintWatch {
    std::mutex lock;
    std::condition_variable wake;
    int updates = 0;        // under way in this process
    bool started = false;   // the watcher thread is running
    bool stopping = false;  // the interpreter is shutting down: no more looks
    bool stopped = false;   // the watcher has left
};

// Never freed: the detached watcher may outlive the module. A forked child starts afresh (the
// watcher is not copied into it, its lock may have been held at the fork).
SigintWatch* sigint_watch = new SigintWatch;

void watch_sigint(SigintWatch* watch) {
    std::unique_lock<std::mutex> held(watch->lock);
    while (!watch->stopping) {
        if (watch->updates == 0) {
            watch->wake.wait(held, [watch] { return watch->stopping || watch->updates > 0; });
            continue;
        }
        held.unlock();  // never held while waiting for the GIL
        PyGILState_STATE gil = PyGILState_Ensure();
        chain_sigint();
        PyGILState_Release(gil);
        held.lock();
        watch->wake.wait_for(held, kSigintLookInterval, [watch] { return watch->stopping; });
    }
    watch->stopped = true;
    watch->wake.notify_all();
}

// At exit, before the interpreter goes: a thread taking the GIL after that would be ended.
void stop_sigint_watch() {
    SigintWatch* watch = sigint_watch;
    py::gil_scoped_release unlocked;
    std::unique_lock<std::mutex> held(watch->lock);
    watch->stopping = true;
    watch->wake.notify_all();
    watch->wake.wait(held, [watch] { return !watch->started || watch->stopped; });
}

// One update under way, from before it starts (GIL held) to its end however it ends.
class UpdateUnderWay {
public:
    UpdateUnderWay() : watch_(sigint_watch) {
        chain_sigint();
        std::lock_guard<std::mutex> held(watch_->lock);
        ++watch_->updates;
        if (!watch_->started && !watch_->stopping) {
            watch_->started = true;
            std::thread(watch_sigint, watch_).detach();
        }
        watch_->wake.notify_all();
    }
    ~UpdateUnderWay() {
        std::lock_guard<std::mutex> held(watch_->lock);
        --watch_->updates;
    }
    UpdateUnderWay(const UpdateUnderWay&) = delete;
    UpdateUnderWay& operator=(const UpdateUnderWay&) = delete;

private:
    SigintWatch* watch_;
};

// The library's hint in Python's words.
const char* hint_text(vxt7::Hint hint) {
    switch (hint) {
    case vxt7::Hint::ListPorts: return ", or list ports with vxt7.list_ports()";
    case vxt7::Hint::UpdateInstead: return "; run again without verify_only to update it";
    case vxt7::Hint::None: break;
    }
    return "";
}

std::string message_of(const vxt7::Record& record) {
    return record.message + hint_text(record.hint);
}

py::tuple usb_tuple(const std::optional<vxt7::UsbIdentity>& usb) {
    if (!usb) {
        return py::tuple();
    }
    return py::make_tuple(usb->vid, usb->pid, usb->serial, usb->product);
}

// (kind, port, phase, blocks_done, blocks_total, bytes_done, bytes_total, rate, text, record)
// with the record as (json, message) on `finished`: `kept_json` when a Recorder kept it.
py::tuple event_tuple(const vxt7::Event& event, const std::string& kept_json = {}) {
    py::object record = py::none();
    if (event.record != nullptr) {
        record = py::make_tuple(kept_json.empty() ? vxt7::record_json(*event.record) : kept_json,
                                message_of(*event.record));
    }
    return py::make_tuple(vxt7::event_kind_name(event.kind), *event.port, vxt7::phase_name(event.phase),
                          event.blocks_done, event.blocks_total, event.bytes_done, event.bytes_total, event.rate,
                          valid_utf8(event.text), record);
}

}  // namespace

PYBIND11_MODULE(_vxt7, m) {
    m.doc() = "libvxt7flash: update VXT7 devices over their serial line (use the vxt7 package)";

    // Both classes are vxt7's, where a user finds them: reprs, help() and the signatures below.
    py::class_<vxt7::Firmware> firmware(m, "Firmware", "A firmware file, read and checked (vxt7.load_firmware)");
    firmware.attr("__module__") = "vxt7";
    py::class_<vxt7::Cancel> cancel(m, "Cancel", "Ends the updates it is given, from any thread; stays set once set");
    cancel.attr("__module__") = "vxt7";

    // A file name is any bytes; Python's str wants UTF-8 (U+FFFD for the rest, as in the record).
    firmware.def_property_readonly("path", [](const vxt7::Firmware& f) { return valid_utf8(f.path); })
        .def_readonly("format", &vxt7::Firmware::format, "'hex' or 'bin'")
        .def_readonly("size", &vxt7::Firmware::size, "bytes from 0x08008000 to the image's last byte")
        .def_property_readonly(
            "extended_size", [](const vxt7::Firmware& f) { return f.image.size(); },
            "bytes written: whole 16 KiB blocks")
        .def_readonly("crc", &vxt7::Firmware::crc, "CRC-16/MODBUS of the extended image (the record's local_crc)")
        .def_readonly("sha256", &vxt7::Firmware::sha256, "SHA-256 of the file, hex")
        .def_readonly("image_sha256", &vxt7::Firmware::image_sha256, "SHA-256 of the extended image, hex")
        .def_property_readonly(
            "image", [](const vxt7::Firmware& f) {
                return py::bytes(reinterpret_cast<const char*>(f.image.data()), f.image.size());
            },
            "the extended image")
        .def("__repr__", [](const vxt7::Firmware& f) {
            return "<vxt7.Firmware " + valid_utf8(f.path) + " " + f.format + ", " + std::to_string(f.size) + " bytes>";
        });

    cancel.def(py::init<>())
        .def("set", &vxt7::Cancel::set, "End every update given this token (now, and any started later)")
        .def("is_set", &vxt7::Cancel::is_set);

    // (firmware, None) or (None, (kind, message, line, errno)) with kind 'unreadable' or 'invalid'.
    // format: "auto", "bin" or "hex".
    m.def("load_firmware", [](const std::string& path, std::uint32_t flash_size, const std::string& format) -> py::tuple {
        vxt7::Firmware firmware;
        vxt7::FirmwareError error;
        vxt7::FirmwareFormat as = format == "hex"   ? vxt7::FirmwareFormat::Hex
                                  : format == "bin" ? vxt7::FirmwareFormat::Binary
                                                    : vxt7::FirmwareFormat::Auto;
        bool loaded = false;
        {
            py::gil_scoped_release unlocked;
            loaded = vxt7::load_firmware(path, flash_size, &firmware, &error, as);
        }
        if (loaded) {
            return py::make_tuple(std::move(firmware), py::none());
        }
        const char* kind = error.kind == vxt7::FirmwareError::Kind::Unreadable ? "unreadable" : "invalid";
        return py::make_tuple(py::none(), py::make_tuple(kind, valid_utf8(error.message), error.line, error.os_error));
    });

    // [(path, by_id, (vid, pid, serial, product) or ())], the paths as bytes: a name that is not
    // UTF-8 still opens (the package decodes them as os.fsdecode does).
    m.def("list_ports", [] {
        std::vector<vxt7::Port> ports;
        {
            py::gil_scoped_release unlocked;
            ports = vxt7::list_ports();
        }
        py::list listed;
        for (const vxt7::Port& port : ports) {
            listed.append(py::make_tuple(py::bytes(port.path), py::bytes(port.by_id), usb_tuple(port.usb)));
        }
        return listed;
    });

    bind_records(m);

    // Returns (record json, message, None) or, when `recorder` could not keep the record, (record
    // json, message, (kind, message)). `dispatch` gets each event as a tuple (see event_tuple);
    // what it raises leaves here unchanged. With a recorder the record is kept before the
    // `finished` event, so that a KeyboardInterrupt or what `dispatch` raises cannot lose it.
    m.def("update",
          [](const std::string& port, const vxt7::Firmware& firmware, std::uint32_t wait_ms, bool verify_only,
             bool no_reset, bool skip_if_current, bool changed_only, std::uint32_t block_timeout_ms,
             std::uint32_t retries, py::object dispatch, const vxt7::Cancel* cancel,
             Recorder* recorder) -> py::tuple {
              vxt7::UpdateOptions options;
              options.wait_ms = wait_ms;
              options.verify_only = verify_only;
              options.no_reset = no_reset;
              options.skip_if_current = skip_if_current;
              options.changed_only = changed_only;
              options.block_timeout_ms = block_timeout_ms;
              options.retries = retries;
              vxt7::EventHandler on_event;
              std::optional<KeptRecord> kept;
              std::optional<py::error_already_set> deferred;
              unsigned sigints_before = sigints.load();
              if (!dispatch.is_none() || recorder != nullptr) {
                  on_event = [&, recorder](const vxt7::Event& event) {
                      if (event.kind == vxt7::EventKind::Finished && recorder != nullptr) {
                          kept = keep_record(recorder, record_value(*event.record));
                      }
                      if (dispatch.is_none() || deferred) {
                          return;
                      }
                      py::gil_scoped_acquire locked;
                      try {
                          dispatch(event_tuple(event, kept ? kept->json : std::string()));
                      } catch (py::error_already_set& error) {
                          // A Ctrl+C's KeyboardInterrupt comes in the next callback, the update
                          // already interrupted by it: with a recorder the update ends as
                          // interrupted, its record kept, and the KeyboardInterrupt leaves after.
                          if (recorder != nullptr && error.matches(PyExc_KeyboardInterrupt) &&
                              sigints.load() != sigints_before) {
                              deferred = std::move(error);
                              return;
                          }
                          throw;
                      }
                  };
              }
              vxt7::Record record;
              {
                  UpdateUnderWay under_way;
                  py::gil_scoped_release unlocked;
                  record = vxt7::update(port, firmware, options, on_event, cancel);
              }
              if (deferred) {
                  throw *deferred;
              }
              // On the main thread a SIGINT's Python handler runs now (KeyboardInterrupt by default).
              if (PyErr_CheckSignals() != 0) {
                  throw py::error_already_set();
              }
              py::object failure = py::none();
              if (kept && !kept->failure.empty()) {
                  failure = py::make_tuple(kept->failure, py::bytes(kept->message));
              }
              return py::make_tuple(kept ? kept->json : vxt7::record_json(record), message_of(record), failure);
          },
          py::arg("port"), py::arg("firmware"), py::arg("wait_ms"), py::arg("verify_only"), py::arg("no_reset"),
          py::arg("skip_if_current"), py::arg("changed_only"), py::arg("block_timeout_ms"), py::arg("retries"),
          py::arg("dispatch").none(true), py::arg("cancel").none(true), py::arg("recorder").none(true));

    pthread_atfork(nullptr, nullptr, [] { sigint_watch = new SigintWatch; });
    py::module_::import("atexit").attr("register")(py::cpp_function(stop_sigint_watch));

    m.attr("DEFAULT_FLASH_SIZE") = vxt7::kDefaultFlashSize;
    m.attr("VERSION") = vxt7::kVersion;
}
