/*
 * Starts the simulated device and the flashing tool for one drawn mix, then sets the device's log
 * and flash against the tool's exit code and record. run_mix gathers what happened into a
 * RunOutcome and hands it to check_run, which has read_device_log replay the log and turns each
 * broken rule into a sentence. The device is stopped before its flash and log are collected. The
 * two checking functions start no process, so they can also be fed made-up logs and outcomes.
 */
#include "soak_run.h"

#include <unistd.h>

#include <cstdio>
#include <map>
#include <sstream>

#include "engine/frame.h"
#include "engine/update_job.h"
#include "flash_harness.h"

namespace soak {
namespace {

// Three header bytes, four of address, four of length, two of CRC and two of trailer: 3 + 4 + 4 +
// 2 + 2 = 15.
constexpr std::size_t kRegionAnswerLength = 15;
// A tool that ends within these extra seconds is reported as too slow, with its other checks still
// made; one that outlasts them is reported only as killed.
constexpr double kKillAfterBoundS = 10.0;
// Longer than the device's frame gap (50 ms), so a request cut off at the tool's end is
// given up and counted before the device is stopped.
constexpr useconds_t kSettleUs = 80000;

// Several results share a code, so the table is read from result to code and the code alone does
// not tell the result.
const std::map<std::string, int> kExitCodes = {
    {"done", 0},         {"verified", 0},   {"up_to_date", 0},        {"crc_mismatch", 6},
    {"no_device", 4},    {"no_answer", 5},  {"line_lost", 5},         {"port_error", 3},
    {"reset_unconfirmed", 7}, {"interrupted", 130},
};

// Only the presence of these keys is checked, so a null value, as "usb" may have, passes.
const char* const kRecordKeys[] = {"port",     "usb",      "firmware", "local_crc", "remote_crc",
                                   "result",   "exit_code", "blocks",  "skipped",   "resends",
                                   "seconds",  "started",  "version"};

bool starts_with(const std::string& text, const char* prefix) {
    return text.rfind(prefix, 0) == 0;
}

// The bytes of a logged transmission: "answer 5: 15 bytes: 04 f3 02 ...".
Bytes logged_bytes(const std::string& text) {
    Bytes bytes;
    std::size_t at = text.find("bytes:");
    if (at == std::string::npos) {
        return bytes;
    }
    std::istringstream in(text.substr(at + 6));
    std::string token;
    while (in >> token) {
        unsigned value;
        // Tokens that are not two characters long are passed over, so only the hex pairs after
        // "bytes:" are collected.
        if (token.size() == 2 && std::sscanf(token.c_str(), "%2x", &value) == 1) {
            bytes.push_back(static_cast<std::uint8_t>(value));
        }
    }
    return bytes;
}

std::uint16_t crc_of(const Bytes& bytes) {
    return crc16_modbus(bytes.data(), static_cast<std::int32_t>(bytes.size()));
}

}  // namespace

// Replays the log in line order with facts.verified as the running state: a block write clears it,
// a matching whole-image answer sets it, and a reset is judged by its value at that moment.
// Timestamps are not compared, so the order of the lines is what counts.
LogFacts read_device_log(const std::string& log, std::uint16_t image_crc, std::uint32_t image_length) {
    LogFacts facts;
    // An answer line does not say what was asked, so each checksum request is remembered by its
    // number. Looking up any other number yields false, which drops the answer.
    std::map<std::uint32_t, bool> whole_image;  // request number: a checksum of the whole image
    std::map<std::uint32_t, Bytes> first_parts;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        if (starts_with(line, "summary:")) {
            std::size_t at = line.find("garbage bytes ");
            // 14 is the length of "garbage bytes ". If there are several summary lines, the last
            // one decides.
            facts.garbage_bytes = at == std::string::npos ? -1 : std::atoi(line.c_str() + at + 14);
            continue;
        }
        double time;
        int rest_at = 0;
        // The space before %n skips the blanks after the time, so rest_at points at the first
        // word. Lines that do not begin with a time are ignored.
        if (std::sscanf(line.c_str(), " %lf %n", &time, &rest_at) != 1 || rest_at == 0) {
            continue;
        }
        std::string rest = line.substr(static_cast<std::size_t>(rest_at));
        unsigned number = 0;
        int what_at = 0;
        // sscanf already returns 1 once the number is read; what_at becomes positive only if the
        // colon matched too.
        if (std::sscanf(rest.c_str(), "request %u: %n", &number, &what_at) == 1 && what_at > 0) {
            std::string what = rest.substr(static_cast<std::size_t>(what_at));
            unsigned address = 0, length = 0;
            if (std::sscanf(what.c_str(), "region checksum %x length %x", &address, &length) == 2) {
                // image_length is that of the image extended to whole blocks, so a checksum over
                // one block of a longer image does not count.
                whole_image[number] = address == kFlashBase && length == image_length;
            } else if (starts_with(what, "write block ")) {
                // The request alone clears the state, whether or not the write was answered: from
                // here on the flash may differ from what was last checked.
                facts.verified = false;
            } else if (starts_with(what, "reset:")) {
                ++facts.resets;
                if (!facts.verified) {
                    facts.unverified_resets.push_back(number);
                }
            }
            continue;
        }
        if (std::sscanf(rest.c_str(), "answer %u", &number) != 1) {
            continue;
        }
        std::string label = rest.substr(0, rest.find(':'));
        Bytes bytes = logged_bytes(rest);
        if (label.find(" first part") != std::string::npos) {
            first_parts[number] = bytes;
            continue;
        }
        if (label.find(" second part") != std::string::npos) {
            // The halves are joined before the length check, as neither would pass it alone.
            // Without a logged first part nothing is added, and the second part stays too short.
            bytes.insert(bytes.begin(), first_parts[number].begin(), first_parts[number].end());
        }
        if (!whole_image[number] || bytes.size() != kRegionAnswerLength) {
            continue;
        }
        Bytes body(bytes.begin(), bytes.end() - 2);
        // The trailer comes low byte first, the image's CRC high byte first: 0x5AC3 arrives as 5a
        // c3 in bytes 11 and 12. Swapping either order would reject good answers.
        std::uint16_t trailer = static_cast<std::uint16_t>(bytes[13] | bytes[14] << 8);
        std::uint16_t crc = static_cast<std::uint16_t>(bytes[11] << 8 | bytes[12]);
        // The trailer must fit as well, because an answer damaged on the line proves nothing even
        // if its CRC field looks right.
        if (crc_of(body) == trailer && crc == image_crc) {
            facts.verified = true;
        }
    }
    return facts;
}

// Collects every broken rule instead of stopping at the first, except for a killed run. The CRC
// and length are taken over the extended image, since that is what the device checksums: 100 bytes
// count as 0x4000.
std::vector<std::string> check_run(const Mix& mix, const RunOutcome& outcome) {
    std::vector<std::string> broken;
    auto say = [&broken](const std::string& text) { broken.push_back(text); };
    Bytes image = extended(mix.image);
    std::uint16_t image_crc = crc_of(image);
    LogFacts facts = read_device_log(outcome.device_log, image_crc, static_cast<std::uint32_t>(image.size()));
    bool flash_holds_image = outcome.flash == flash_e2e::expected_flash(mix.image);
    int code = outcome.exit_code;
    char text[160];

    if (code < 0) {
        std::snprintf(text, sizeof text, "still running after %.1f s (bound %.1f s): killed", outcome.seconds,
                      mix.bound_seconds);
        say(text);
        return broken;
    }
    if (outcome.seconds > mix.bound_seconds) {
        std::snprintf(text, sizeof text, "took %.1f s, beyond the %.1f s its time-outs allow", outcome.seconds,
                      mix.bound_seconds);
        say(text);
    }

    std::vector<flash_e2e::Json> records = flash_e2e::parse_records(outcome.out);
    // Stays empty unless there is exactly one record, and the later rules that look at the result
    // allow for that.
    std::string result;
    if (records.size() != 1 || !records[0].is_object()) {
        say(std::to_string(records.size()) + " records on standard output instead of one: " + outcome.out);
    } else {
        const flash_e2e::Json& record = records[0];
        for (const char* key : kRecordKeys) {
            if (!record.contains(key)) {
                say(std::string("the record has no ") + key);
            }
        }
        result = record.value("result", "");
        // Ties the record to the way the process really ended: a record saying crc_mismatch
        // requires exit code 6, so an exit with 130 beside it is a broken rule.
        auto known = kExitCodes.find(result);
        if (known == kExitCodes.end()) {
            say("the record's result \"" + result + "\" is none the tool has");
        } else if (known->second != code) {
            say("the record's result " + result + " does not go with exit code " + std::to_string(code));
        }
        if (record.value("exit_code", -1) != code) {
            say("the record's exit_code " + record["exit_code"].dump() + " is not the exit code " + std::to_string(code));
        }
        if (record.value("local_crc", -1) != image_crc) {
            say("the record's local_crc " + record["local_crc"].dump() + " is not the image's CRC");
        }
        if (result == "done" && record["remote_crc"] != record["local_crc"]) {
            say("done, yet the record's remote_crc differs from its local_crc");
        }
    }

    // Holds for every exit code: a reset without a verified image is wrong even in a run that then
    // reports failure.
    for (std::uint32_t reset : facts.unverified_resets) {
        say("reset request " + std::to_string(reset) +
            " sent with no answer carrying the image's CRC since the last block was written");
    }
    // facts.verified starts false, so even a run that wrote nothing needs a whole-image answer in
    // the log before it may exit with 0.
    if (code == 0 && !(flash_holds_image && facts.verified)) {
        say(std::string("exit 0, but ") +
            (flash_holds_image ? "no answer carried the image's CRC after the last block written"
                               : "the device's flash differs from the image"));
    }
    // "The flash is verified" is what exit 7 tells the operator.
    if (code == 7 && !(flash_holds_image && facts.verified)) {
        say("exit 7 (flash verified, reset unconfirmed), but the flash was not verified as the image");
    }
    if (mix.recoverable && code != 0) {
        say("only faults the resends get over, yet it ended " + (result.empty() ? "without a record" : result) +
            " (exit " + std::to_string(code) + ")");
    }
    if (code == 0 && result == "up_to_date" && !mix.appears_current) {
        say("up_to_date on a device that does not hold the image");
    }
    // A missing summary line gives -1, which also breaks this rule.
    if (!mix.broken_requests_possible && facts.garbage_bytes != 0) {
        say("the device saw " + std::to_string(facts.garbage_bytes) + " bytes that were no whole request");
    }
    return broken;
}

RunReport run_mix(const Mix& mix) {
    using namespace flash_e2e;
    RunReport report;
    TempDir dir;
    std::string firmware = dir.file("fw.bin");
    write_bytes(firmware, mix.image);
    std::vector<std::string> sim_args = mix.sim_args;
    if (!mix.flash_in.empty()) {
        std::string held = dir.file("held.bin");
        write_bytes(held, mix.flash_in);
        sim_args.push_back(held);
    }
    Device device;
    // A failed start is entered as a violation, so the run cannot pass for one that kept the
    // rules.
    if (!device.start(dir, "dev", sim_args)) {
        report.result = "the simulated device did not start";
        report.violations.push_back(report.result + ": " + device.process.err);
        dir.keep = true;
        report.kept_dir = dir.path;
        return report;
    }
    std::vector<std::string> args = {"-p", device.link, "--json", "-", "--log", dir.file("tool.log")};
    args.insert(args.end(), mix.tool_args.begin(), mix.tool_args.end());
    args.push_back(firmware);

    RunOutcome outcome;
    Child tool;
    // Taken before the launch, so the limit and the reported time include the start-up and the
    // wait for SIGINT.
    Clock::time_point started = Clock::now();
    int limit_ms = static_cast<int>((mix.bound_seconds + kKillAfterBoundS) * 1000);
    if (tool.start(VXT7_FLASH_PATH, args)) {
        if (mix.sigint_ms >= 0) {
            // The moment counts from the tool's first line, by which its handlers are in place: a
            // signal during a slow start-up (a sanitizer build on a busy machine) would end the
            // process before it could write any record, which is the system's doing, not the tool's.
            tool.pump(kStartLimitMs, [&tool] { return tool.exited_now() || tool.err.find('\n') != std::string::npos; });
            tool.pump(mix.sigint_ms, [&tool] { return tool.exited_now(); });
            tool.signal(SIGINT);
        }
        // What has already been spent comes off the limit: with a bound of 10 s the limit is 20000
        // ms, and after 300 ms there are 19700 left.
        int spent_ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
        outcome.exit_code = tool.wait_exit(std::max(0, limit_ms - spent_ms));
    }
    // Measured before the settling pause, which must not count against the bound.
    outcome.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    outcome.out = tool.out;
    outcome.err = tool.err;
    usleep(kSettleUs);
    outcome.flash = device.stop_and_read_flash();
    // Read after the stop, so that it covers the whole run.
    outcome.device_log = device.log();

    report.exit_code = outcome.exit_code;
    report.seconds = outcome.seconds;
    std::vector<Json> records = parse_records(outcome.out);
    report.result = records.size() == 1 && records[0].is_object() ? records[0].value("result", "?") : "no record";
    report.violations = check_run(mix, outcome);
    if (!report.violations.empty()) {
        write_bytes(dir.file("tool.out"), Bytes(outcome.out.begin(), outcome.out.end()));
        write_bytes(dir.file("tool.err"), Bytes(outcome.err.begin(), outcome.err.end()));
        dir.keep = true;
        report.kept_dir = dir.path;
    }
    return report;
}

}  // namespace soak
