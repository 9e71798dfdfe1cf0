/*
 * Builds the CLI11 parser of the doctor command and binds each option to a field of the caller's
 * DoctorOptions. The parser keeps pointers to those fields, so the struct must stay at the same
 * address until parsing is over. Nothing is parsed here.
 */
#include "cli/doctor_options.h"

#include <CLI/CLI.hpp>

#include "flash/platform.h"

std::unique_ptr<CLI::App> doctor_options(DoctorOptions* options) {
    auto app = std::make_unique<CLI::App>(
        "Checks what keeps vxt7-flash from a port: the port itself, this user's permission on it, other programs "
        "holding it or its lock, ModemManager and brltty, the udev rule; with --port also whether the device "
        "answers a link request now (nothing written, no reset). One line per check: ok, warn or fail, each "
        "failing one with the command that mends it. Exit code 0 unless a check fails (1); 2 for bad usage.",
        "vxt7-flash doctor");
    // With extra arguments off, each --port takes exactly one value: two ports need the option
    // twice, and a word after the value is not taken as another port.
    app->add_option("-p,--port", options->ports,
                    std::string("the serial port to check (") + port_examples() +
                        "); may be given several times. Without it: every USB serial port present, and no link probe")
        ->allow_extra_args(false)
        ->type_name("PATH");
    app->add_option("--config", options->config_path,
                    "check the ports of this station's config file (its patterns as the watch expands them)")
        ->type_name("FILE");
    app->add_option("--json", options->json_path, "one JSON record per check on standard output ('-') instead of the lines")
        ->type_name("-");
    return app;
}
