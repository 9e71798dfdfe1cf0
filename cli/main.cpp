// vxt7-flash: parse, check the firmware and the ports, run the updates, map the outcome
// to an exit code.
#include <cstdio>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cli/config_file.h"
#include "cli/console.h"
#include "cli/db_password_argument.h"
#include "cli/journal_stream.h"
#include "cli/dashboard_feed.h"
#include "cli/detail_log.h"
#include "cli/doctor.h"
#include "cli/options.h"
#include "cli/record.h"
#include "cli/record_keeper.h"
#include "cli/record_options.h"
#include "cli/serve.h"
#include "cli/station.h"
#include "cli/system.h"
#include "flash/firmware_file.h"
#include "flash/platform.h"

namespace {

bool is_query_command(std::string_view name) {
    return name == "history" || name == "stats" || name == "serve";
}

int fail_usage(const std::string& text) {
    std::fprintf(stderr, "vxt7-flash: %s\n", text.c_str());
    return kExitUsage;
}

// One line for people, with the parts two spaces apart. An empty serial shows as "-", while an
// empty product or by_id name is simply left out.
std::string describe(const PortInfo& port) {
    std::string text = port.path;
    if (port.usb) {
        text += "  " + port.usb->vid + ":" + port.usb->pid;
        text += "  serial " + (port.usb->serial.empty() ? std::string("-") : port.usb->serial);
        if (!port.usb->product.empty()) {
            text += "  " + port.usb->product;
        }
    }
    if (!port.by_id.empty()) {
        text += "  " + port.by_id;
    }
    return text;
}

int list_ports(bool json) {
    for (const PortInfo& port : list_serial_ports()) {
        if (json) {
            // A missing by_id name is written as null rather than left out, so each record has the
            // same keys.
            nlohmann::json record = {{"port", port.path},
                                     {"by_id", port.by_id.empty() ? nlohmann::json(nullptr) : nlohmann::json(port.by_id)},
                                     {"usb", usb_json(port.usb)}};
            std::printf("%s\n", json_line(record).c_str());
        } else {
            std::printf("%s\n", describe(port).c_str());
        }
    }
    return 0;
}

// The ports this run updates, one name each; false after a usage message.
bool choose_ports(const RunSettings* settings, std::vector<std::string>* ports) {
    std::vector<std::string> named;
    // USB ports are looked up for --all or when no port was named. Without --all there must be
    // exactly one, so that the program never picks among several devices by itself. With --all,
    // ports named as well are added to the list.
    if (settings->all_ports || settings->ports.empty()) {
        std::vector<PortInfo> usb = list_usb_ports();
        if (usb.empty()) {
            fail_usage("no USB serial port found: connect the device, or name its port with --port");
            return false;
        }
        if (usb.size() > 1 && !settings->all_ports) {
            std::string text = "several USB serial ports: name one with --port, or use --all:";
            for (const PortInfo& port : usb) {
                text += "\n  " + describe(port);
            }
            fail_usage(text);
            return false;
        }
        for (const PortInfo& port : usb) {
            // The by_id name is preferred where there is one, because the plain path can go to
            // another device after a reconnect.
            named.push_back(port.by_id.empty() ? port.path : port.by_id);
        }
    }
    for (const std::string& given : settings->ports) {
        if (!is_port_pattern(given)) {
            named.push_back(given);
            continue;
        }
        std::vector<std::string> matches = ports_matching(given);
        named.insert(named.end(), matches.begin(), matches.end());
        // One pattern without a match ends the run, even if other names are good, so a mistyped
        // pattern cannot leave devices out unnoticed.
        if (matches.empty()) {
            fail_usage("no port matches " + given + ": check the pattern, or list ports with --list-ports");
            return false;
        }
    }
    // Two names with the same port_identity count as one port, which keeps a run from updating it
    // twice. The first name given wins and the order is kept.
    std::set<std::string> nodes;
    for (const std::string& port : named) {
        if (nodes.insert(port_identity(port)).second) {
            ports->push_back(port);
        }
    }
    return true;
}

}  // namespace

int vxt7_main(int argc, char** argv) {
    // Comes before everything else so that messages from each command, and from the parsing
    // itself, already carry their prefix.
    journal_stream_start();
    if (argc > 1 && std::string_view(argv[1]) == "doctor") return doctor_main(argc - 1, argv + 1);
    if (argc > 1 && is_query_command(argv[1])) {
        // They take only db from a station's file.
        std::vector<std::string> args(argv + 1, argv + argc);
        // This may change the arguments, so the pointers are taken only afterwards: adding to the
        // vector could move its strings.
        int early = take_config_db(argv[1], &args);
        if (early >= 0) {
            return early;
        }
        std::vector<char*> pointers;
        for (std::string& arg : args) {
            pointers.push_back(arg.data());
        }
        // Ends the array with a null pointer as a real argv has; the count leaves it out.
        pointers.push_back(nullptr);
        int count = static_cast<int>(args.size());
        std::string_view command = argv[1];
        return command == "history" ? history_main(count, pointers.data())
               : command == "stats" ? stats_main(count, pointers.data())
                                    : serve_main(count, pointers.data());
    }
    RunSettings settings;
    int early = parse_command_line(argc, argv, &settings);
    if (early >= 0) {
        return early;
    }
    // Comes after parsing, which reads the same argv.
    hide_db_passwords(argc, argv);
    if (settings.list_ports) {
        return list_ports(settings.json_path == "-");
    }
    // Port listing has already returned by here. From now on SIGINT and SIGTERM only set a flag,
    // which the steps below have to look at.
    install_interrupt_handlers();

    vxt7::Firmware firmware;
    vxt7::FirmwareError firmware_error;
    vxt7::FirmwareFormat format = settings.format == "hex"   ? vxt7::FirmwareFormat::Hex
                                  : settings.format == "bin" ? vxt7::FirmwareFormat::Binary
                                                             : vxt7::FirmwareFormat::Auto;
    // The image is loaded and compared with what the settings expect before ports are chosen, so a
    // wrong file ends the run with no port opened.
    if (!vxt7::load_firmware(settings.firmware_path, settings.flash_size, &firmware, &firmware_error, format)) {
        return fail_usage(firmware_error.message);
    }
    if (std::string unexpected = unexpected_firmware(settings, firmware); !unexpected.empty()) {
        return fail_usage(unexpected);
    }
    std::string error;
    std::vector<std::string> ports;
    // A watch does not settle its ports here; run_watch gets the names as given, patterns
    // included, because the ports may appear later.
    if (!settings.watch && !choose_ports(&settings, &ports)) {
        return kExitUsage;
    }
    // A watch counts as several even with one port named, since it can serve many devices over
    // time; the log and the console are both set up by this.
    bool several = settings.watch || ports.size() > 1;

    RecordSink records;
    if (!settings.json_path.empty() && !record_open(&records, settings.json_path, &error)) {
        return fail_usage(error);
    }
    DetailLog log;
    if (!settings.log_path.empty() && !detail_log_open(&log, settings.log_path, several, &error)) {
        return fail_usage(error);
    }
    // The last check before any device is touched: a port in use ends the run here.
    DashboardFeed* feed = nullptr;
    // The feed stays null without --serve, and is passed on as null. If the start is refused, the
    // log and the records opened above are closed before leaving.
    if (!settings.serve.empty()) {
        int refused = dashboard_feed_start(settings.serve, settings.db, &feed);
        if (refused != 0) {
            detail_log_close(&log);
            record_close(&records);
            return refused;
        }
    }
    Console console;
    console_start(&console, settings.quiet, several);
    if (!settings.quiet) {
        console_say(&console, firmware_summary(firmware));
    }
    RecordKeeper keeper;
    if (!records_start(&settings, &console, &keeper, &error)) {
        dashboard_feed_stop(feed);
        // A signal during the start of the records also makes it fail; that case ends with the
        // interrupted code and no usage message.
        return interrupt_requested() ? kExitInterrupted : fail_usage(error);
    }

    // The context only borrows: its pointers lead to locals of this function, which outlive the
    // run. The log and the records are null when their option was not given.
    StationContext context{&settings, &firmware, &console, settings.log_path.empty() ? nullptr : &log,
                           settings.json_path.empty() ? nullptr : &records, &keeper, feed};
    int code = settings.watch ? run_watch(&context, settings.ports) : run_station(&context, ports);
    dashboard_feed_stop(feed);
    // Runs after the last update, when no more records can come, and may replace the exit code.
    // The log and the record output are closed only after it.
    code = records_finish(&keeper, &console, code);
    detail_log_close(&log);
    record_close(&records);
    return code;
}
