/*
 * Turns the command line into a RunSettings record and decides whether the program goes on or ends
 * with an exit code. run_options binds the options to fields of the settings, so CLI11 fills them
 * while it parses; the text of --flash-size goes to a string of its own and through parse_size
 * afterwards. parse_command_line then applies the checks that span several options. update_options
 * copies the parsed values into the form the update engine takes, so it belongs after a parse that
 * returned -1.
 */
#include "cli/options.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <CLI/CLI.hpp>

#include "flash/platform.h"
#include "cli/config_file.h"
#include "cli/record.h"
#include "cli/version.h"
#include "cli/record_options.h"
#include "cli/system.h"
#include "cli/whole_number.h"
#include "dashboard/listen_address.h"

namespace {

constexpr std::uint32_t kMaxFlashSize = 0x4000000;  // 64 MiB: beyond any device of the family
constexpr std::uint32_t kMaxRetries = 1000;

// The block size, the start address and the format rule are plain text here, to be kept in step by
// hand with the code that carries them out.
const char* const kDescription =
    "Updates the firmware of VXT7 devices over their USB serial port: links to the boot loader "
    "(power-cycle the device when asked), writes the image in 16 KiB blocks from 0x08008000, "
    "compares the device's CRC of the whole image with its own and resets the device. A device "
    "whose CRC differs is never reset.\n\n"
    "FIRMWARE is Intel HEX (when its first non-blank character is ':' and its name does not end in "
    ".bin; see --format) or a raw binary whose first byte goes to 0x08008000.";

// run_options replaces @SPOOL@ and @NOTE@ once each. Both must stay in this text: without one,
// find returns npos and std::string::replace throws std::out_of_range.
const char* const kFooter =
    "--changed-only relies on the boot loader erasing only the blocks it is sent. One that erases "
    "more fails the final verify (exit 6, the device is not reset): then run again without "
    "--changed-only.\n\n"
    "Exit codes: 0 done (or verified, or up to date); 2 bad usage or firmware file; 3 the port cannot "
    "be opened, or another program still holds it after --wait; 4 no boot loader answered within --wait; 5 a request "
    "stayed unanswered or the line went away (flash incomplete, device in its boot loader); 6 CRC "
    "mismatch (device not reset); 7 verified but the reset was never confirmed (power-cycle it); "
    "8 several devices and not all done; 9 an update ended, but its record could not be kept for the database "
    "(said on stderr; the JSON record went to --json), instead of 0; 130 interrupted.\n\n"
    "Human messages go to standard error; standard output carries only --json - records and "
    "--list-ports.\n\n"
    "vxt7-flash doctor [--port PATH] [--json -] checks what keeps a port from being used (see "
    "vxt7-flash doctor --help).\n\n"
    "Records: with --db (or VXT7_DB) every device's record is committed to a spool in "
    "@SPOOL@ first and delivered to the database on its own; none is lost while "
    "the database is away. A spool that cannot take a record puts it into spool.jsonl beside it, and the next run "
    "moves it into the spool. 'vxt7-flash history --help' and 'vxt7-flash stats --help' query it "
    "(subcommands only as the first argument: a firmware file named like one is written ./history).@NOTE@\n\n"
    "Dashboard: --serve ADDR:PORT serves a live page of the updates; 'vxt7-flash serve --help' serves "
    "the page of a records database alone.";

// Sizes may be written in hex (0xF8000) or decimal.
std::string parse_size(const std::string& text, std::uint32_t* value) {
    char* end = nullptr;
    // strtoull sets errno on overflow but never clears it, so a value left by an earlier call
    // would refuse a good size.
    errno = 0;
    // Base 0 lets the prefix choose the base: "0xF8000" and "1015808" give the same size.
    unsigned long long parsed = std::strtoull(text.c_str(), &end, 0);
    // *end catches trailing text, as in "64k". A leading '-' needs its own test because strtoull
    // negates instead of failing: "-18446744073709551615" would come out as 1. The upper bound
    // also makes the narrowing to 32 bits below lossless.
    if (text.empty() || *end != '\0' || errno != 0 || text[0] == '-' || parsed == 0 || parsed > kMaxFlashSize) {
        return "must be a byte count from 1 to 0x4000000 (decimal or 0x hex)";
    }
    *value = static_cast<std::uint32_t>(parsed);
    // An empty string means accepted, and only then has *value been written.
    return {};
}

}  // namespace

const std::vector<std::string>& format_names() {
    // Built on the first call and kept until the program ends, so callers may hold on to the
    // reference.
    static const std::vector<std::string> names = {"auto", "bin", "hex"};
    return names;
}

// CLI11 keeps references to the fields of *settings and to *flash_size and writes through them
// during the parse, so both must outlive it. *settings must already hold its defaults, since
// capture_default_str reads them here for the help.
std::unique_ptr<CLI::App> run_options(RunSettings* settings, std::string* flash_size) {
    auto made = std::make_unique<CLI::App>(kDescription, "vxt7-flash");
    CLI::App& app = *made;
    std::string footer = kFooter;
    // 7 and 6 are the lengths of the two placeholders; renaming one means changing its number too.
    footer.replace(footer.find("@SPOOL@"), 7, kSpoolPlace);
    footer.replace(footer.find("@NOTE@"), 6, kRecordsNote);
    app.footer(footer);
    app.get_formatter()->column_width(30);
    app.set_version_flag("--version", kToolVersionLine);

    app.add_option("FIRMWARE", settings->firmware_path, "firmware file: Intel HEX or raw binary")->type_name("");
    // allow_extra_args(false) holds each --port to one value. Otherwise the vector would go on
    // collecting, and in "--port /dev/ttyACM0 image.hex" the firmware name would be taken as a
    // second port.
    app.add_option("-p,--port", settings->ports,
                   std::string("serial port (") + port_examples() +
                       ") or a quoted pattern; may be given several times. Without it: the one USB serial port "
                       "present")
        ->allow_extra_args(false)
        ->type_name("PATH");
    app.add_flag("--all", settings->all_ports, "every USB serial port present, all at once");
    // front() needs default_watch_patterns() to return at least one pattern.
    app.add_flag("--watch", settings->watch,
                 "keep running and update each port that appears (the --port patterns, or " +
                     default_watch_patterns().front() + ") once; Ctrl+C ends the watch");
    app.add_flag("--list-ports", settings->list_ports, "list the serial ports and their USB identity");
    // The limit of 86400 also keeps the later conversion to milliseconds, 86400000, within 32
    // bits.
    app.add_option("--wait", settings->wait_seconds,
                   "seconds to keep asking for the boot loader while you power-cycle the device (0: no limit)")
        ->capture_default_str()
        ->check(whole_number(0, 86400, "seconds"))
        ->type_name("SECONDS");
    app.add_flag("--verify-only", settings->verify_only,
                 "only compare the device's CRC of the image's region with the image's: write nothing, no reset");
    app.add_flag("--no-reset", settings->no_reset, "after a matching CRC, leave the device in its boot loader");
    app.add_flag("--skip-if-current", settings->skip_if_current,
                 "ask the device for its CRC first; when it already holds the image write nothing");
    app.add_flag("--changed-only", settings->changed_only,
                 "ask for each block's CRC and write only the blocks that differ (see below)");
    app.add_option("--json", settings->json_path, "append one JSON record per device to PATH ('-': standard output)")
        ->type_name("PATH");
    app.add_option("--log", settings->log_path, "append the detailed protocol log to PATH")->type_name("PATH");
    app.add_option("--block-timeout", settings->block_timeout_ms,
                   "fixed time-out in ms for block acknowledgements (default: 10 s for the first, then "
                   "4 x the slowest so far, at least 1 s)")
        ->check(whole_number(1, 600000, "milliseconds"))
        ->type_name("MS");
    app.add_option("--retries", settings->retries, "resends of one unanswered request before giving up")
        ->capture_default_str()
        ->check(whole_number(0, kMaxRetries, "resends"))
        ->type_name("N");
    // Taken as text, so that parse_size can accept hex and word the refusal itself.
    app.add_option("--flash-size", *flash_size, "the device's flash above 0x08008000 in bytes (default 0xF8000)")
        ->type_name("BYTES");
    app.add_flag("-q,--quiet", settings->quiet, "print only errors and failed devices");
    // The check's own description is blanked because CLI11 would print it next to FORMAT in the
    // help.
    app.add_option("--format", settings->format,
                   "how to read FIRMWARE: auto (Intel HEX when its first non-blank character is ':', "
                   "but never a name ending in .bin), bin or hex")
        ->capture_default_str()
        ->check(CLI::IsMember(format_names()).description(""))
        ->type_name("FORMAT");
    app.add_option("--serve", settings->serve,
                   "also serve the live dashboard over HTTP (read-only) at ADDR:PORT: an IPv4 or [IPv6] "
                   "literal, port 0 picks a free one")
        ->type_name("ADDR:PORT");
    // These calls add to the same App; the --config option that parse_command_line looks up by
    // name comes from here.
    add_record_options(&app, settings);
    add_config_options(&app, settings);
    return made;
}

// The order of the checks matters: --print-config and --list-ports are settled before a firmware
// file is demanded, as neither needs one.
int parse_command_line(int argc, char** argv, RunSettings* settings) {
    std::string flash_size;
    std::unique_ptr<CLI::App> made = run_options(settings, &flash_size);
    CLI::App& app = *made;
    try {
        app.parse(argc, argv);
    } catch (const ConfigFileError& error) {
        std::fprintf(stderr, "vxt7-flash: %s\n", error.what());
        return kExitUsage;
    } catch (const CLI::FileError&) {
        // CLI::FileError derives from CLI::ParseError, so this handler has to stand before the
        // general one.
        std::fprintf(stderr, "vxt7-flash: %s\n", config_file_unreadable(app["--config"]->as<std::string>()).c_str());
        return kExitUsage;
    } catch (const CLI::ParseError& error) {
        // CLI11 leaves parse by an exception for --help and --version too; exit code 0 tells them
        // from real errors.
        if (error.get_exit_code() == 0) {
            app.exit(error);  // --help and --version on standard output
            return 0;
        }
        std::fprintf(stderr, "vxt7-flash: %s\nTry 'vxt7-flash --help'.\n", error.what());
        return kExitUsage;
    }

    auto usage_error = [](const std::string& text) {
        std::fprintf(stderr, "vxt7-flash: %s\nTry 'vxt7-flash --help'.\n", text.c_str());
        return kExitUsage;
    };
    // Still empty when the option was not given; settings->flash_size then keeps the value it came
    // with.
    if (!flash_size.empty()) {
        std::string problem = parse_size(flash_size, &settings->flash_size);
        if (!problem.empty()) {
            return usage_error("--flash-size " + problem);
        }
    }
    if (settings->print_config) {
        // Checked before anything is written, so refused record options never reach the printed
        // configuration.
        std::string problem = check_record_options(app, settings);
        if (!problem.empty()) {
            return usage_error(problem);
        }
        std::string error;
        if (!write_config(app, *settings, stdout, &error)) {
            return usage_error("--print-config: " + error);
        }
        return 0;
    }
    if (settings->list_ports) {
        if (!settings->firmware_path.empty() || !settings->ports.empty() || settings->watch || settings->all_ports) {
            return usage_error("--list-ports takes no firmware and no ports");
        }
        if (!settings->json_path.empty() && settings->json_path != "-") {
            return usage_error("--list-ports writes its records only to standard output (--json -)");
        }
        // Only the combination has been checked; the listing itself is left to the caller.
        return -1;
    }
    if (settings->firmware_path.empty()) {
        return usage_error("no firmware file given");
    }
    std::string problem = check_record_options(app, settings);
    if (!problem.empty()) {
        return usage_error(problem);
    }
    // Each of the three modifies a write or the reset after it, and --verify-only does neither.
    if (settings->verify_only && (settings->skip_if_current || settings->changed_only || settings->no_reset)) {
        return usage_error("--verify-only writes nothing and sends no reset: it does not go with --skip-if-current, "
                           "--changed-only or --no-reset");
    }
    if (settings->all_ports && !settings->ports.empty()) {
        return usage_error("--all and --port do not go together");
    }
    // An empty string alone cannot tell "--serve ''" from no --serve at all; the count can.
    if (app.count("--serve") > 0 && settings->serve.empty()) {
        return usage_error(std::string("--serve ") + kListenAddressForm);  // not "no dashboard"
    }
    return -1;
}

// Empty text counts as "not given" and is no problem here, although parse_size itself would refuse
// it. "0" yields the parse_size message with "--flash-size " in front. The parsed number is
// dropped.
std::string flash_size_problem(const std::string& text) {
    std::uint32_t ignored = 0;
    std::string problem = text.empty() ? std::string() : parse_size(text, &ignored);
    return problem.empty() ? problem : "--flash-size " + problem;
}

// A field not copied here keeps the default of UpdateOptions, so a new engine option needs its own
// line.
vxt7::UpdateOptions update_options(const RunSettings* settings) {
    vxt7::UpdateOptions options;
    // 0 stays 0, which keeps its meaning of no limit.
    options.wait_ms = settings->wait_seconds * 1000;
    options.verify_only = settings->verify_only;
    options.no_reset = settings->no_reset;
    options.skip_if_current = settings->skip_if_current;
    options.changed_only = settings->changed_only;
    options.block_timeout_ms = settings->block_timeout_ms;
    options.retries = settings->retries;
    return options;
}
