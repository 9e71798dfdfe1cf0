#include "cli/record.h"
#include "cli/version.h"

#include <cerrno>
#include <cmath>
#include <cstring>

bool record_open(RecordSink* sink, const std::string& path, std::string* error) {
    if (path == "-") {
        sink->file = stdout;
        return true;
    }
    sink->file = std::fopen(path.c_str(), "a");
    if (!sink->file) {
        *error = "cannot write the records to " + path + ": " + std::strerror(errno);
        return false;
    }
    sink->owned = true;
    return true;
}

void record_close(RecordSink* sink) {
    if (sink->owned && sink->file) {
        std::fclose(sink->file);
    }
    sink->file = nullptr;
}

nlohmann::json usb_json(const std::optional<UsbIdentity>& usb) {
    if (!usb) {
        return nullptr;
    }
    return {{"vid", usb->vid}, {"pid", usb->pid}, {"serial", usb->serial}, {"product", usb->product}};
}

nlohmann::json device_record(const DeviceRun* run) {
    const Firmware* firmware = run->firmware;
    nlohmann::json record;
    record["port"] = run->port_path;
    record["usb"] = usb_json(run->usb);
    record["firmware"] = {{"path", firmware->path},
                          {"format", firmware->format},
                          {"size", firmware->size},
                          {"extended_size", firmware->image.size()}};
    record["local_crc"] = run->local_crc;
    record["remote_crc"] = run->remote_crc ? nlohmann::json(*run->remote_crc) : nlohmann::json(nullptr);
    record["result"] = outcome_name(run->outcome);
    record["exit_code"] = outcome_exit_code(run->outcome);
    record["blocks"] = run->blocks_sent;
    record["skipped"] = run->blocks_skipped;
    record["resends"] = run->resends;
    const PhaseSeconds& s = run->seconds;
    auto ms = [](double seconds) { return std::round(seconds * 1000) / 1000; };
    record["seconds"] = {{"link", ms(s.link)},     {"compare", ms(s.compare)}, {"program", ms(s.program)},
                         {"verify", ms(s.verify)}, {"reset", ms(s.reset)},     {"total", ms(s.total)}};
    record["started"] = run->started;
    record["version"] = kToolVersion;
    return record;
}

void record_write(RecordSink* sink, const nlohmann::json& record) {
    if (!sink->file) {
        return;
    }
    std::string line = record.dump() + "\n";
    std::lock_guard<std::mutex> hold(sink->lock);
    std::fwrite(line.data(), 1, line.size(), sink->file);
    std::fflush(sink->file);
}
