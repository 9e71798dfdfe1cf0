/*
 * Turns the record of one run into a single line of JSON. The record is first built as a JSON
 * value, with absent optionals written as null so that the set of keys stays the same, and then
 * dumped as text. Result name and exit code both come from the same outcome, so they cannot
 * disagree.
 */
#include "flash/record_json.h"

#include <cmath>

#include "flash/outcome.h"

namespace vxt7 {
const char* const kVersion = VXT7_PROJECT_VERSION;
}

nlohmann::json usb_json(const std::optional<vxt7::UsbIdentity>& usb) {
    if (!usb) {
        return nullptr;
    }
    return {{"vid", usb->vid}, {"pid", usb->pid}, {"serial", usb->serial}, {"product", usb->product}};
}

nlohmann::json record_value(const vxt7::Record& run) {
    nlohmann::json record;
    record["port"] = run.port;
    record["usb"] = usb_json(run.usb);
    record["firmware"] = {{"path", run.firmware_path},
                          {"format", run.firmware_format},
                          {"size", run.firmware_size},
                          {"extended_size", run.extended_size},
                          {"sha256", run.firmware_sha256},
                          {"image_sha256", run.image_sha256}};
    record["local_crc"] = run.local_crc;
    record["remote_crc"] = run.remote_crc ? nlohmann::json(*run.remote_crc) : nlohmann::json(nullptr);
    record["before_crc"] = run.before_crc ? nlohmann::json(*run.before_crc) : nlohmann::json(nullptr);
    record["result"] = outcome_name(run.result);
    record["exit_code"] = outcome_exit_code(run.result);
    record["blocks"] = run.blocks;
    record["skipped"] = run.skipped;
    record["resends"] = run.resends;
    const vxt7::PhaseSeconds& s = run.seconds;
    // Rounds to whole milliseconds but stays in seconds: 1.23456 becomes 1235, then 1.235.
    auto ms = [](double seconds) { return std::round(seconds * 1000) / 1000; };
    record["seconds"] = {{"link", ms(s.link)},     {"compare", ms(s.compare)}, {"program", ms(s.program)},
                         {"verify", ms(s.verify)}, {"reset", ms(s.reset)},     {"total", ms(s.total)}};
    record["started"] = run.started;
    record["version"] = vxt7::kVersion;
    return record;
}

// Indent -1 puts everything on one line, and newlines inside strings are escaped. With the replace
// handler, invalid UTF-8, possible in a path or USB string, becomes U+FFFD; the default handler
// would throw.
std::string json_line(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace vxt7 {

std::string record_json(const Record& record) {
    return json_line(record_value(record));
}

}  // namespace vxt7
