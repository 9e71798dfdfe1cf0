/*
 * Registers the options for the database, the station and the expected firmware, then checks what
 * was parsed and compares the loaded firmware with it. check_record_options must run after the
 * parse and before unexpected_firmware, as it also rewrites the settings: it brings the digest to
 * lower case, makes the station valid UTF-8 and fills in the database from VXT7_DB. Problems come
 * back as text, and an empty string means there is none.
 */
#include "cli/record_options.h"

#include "cli/firmware_digest.h"
#include "cli/system.h"
#include "flash/utf8_text.h"

void add_record_options(CLI::App* app, RunSettings* settings) {
    app->add_option("--db", settings->db,
                    "record every update in this database: postgresql://... (or postgres://...), else an SQLite "
                    "file (default: $VXT7_DB). Keep a password out of it: use VXT7_DB, a libpq service file, or "
                    "~/.pgpass (PGPASSFILE)")
        ->type_name("TARGET");
    app->add_option("--station", settings->station, "the station's name in the records (default: the host name)")
        ->type_name("NAME");
    app->add_option("--expect-sha256", settings->expect_sha256,
                    "refuse a firmware file whose SHA-256 differs (64 hex digits)")
        ->type_name("HEX");
}

std::string check_record_options(const CLI::App& app, RunSettings* settings) {
    // Written anywhere else, a subcommand's name is taken for a firmware file: say so.
    if (settings->firmware_path == "history" || settings->firmware_path == "stats") {
        return "'" + settings->firmware_path + "' is a subcommand only as the first argument; a firmware file of "
               "that name is written ./" + settings->firmware_path;
    }
    if (!settings->expect_sha256.empty()) {
        if (!is_sha256_hex(settings->expect_sha256)) {
            return "--expect-sha256 takes the 64 hex digits of a SHA-256 (as sha256sum prints it)";
        }
        // unexpected_firmware compares the digests as plain strings, so an "AB" in the option has
        // to become "ab" first.
        for (char& c : settings->expect_sha256) {
            c = static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
        }
    }
    // The name goes into every record: valid UTF-8, like the record's other strings.
    settings->station = valid_utf8(settings->station);
    // The count tells an empty --db from no --db at all: the first is refused, the second falls
    // back to VXT7_DB. If that is empty too, db stays empty and records_start runs without a
    // database.
    if (app.count("--db") > 0 && settings->db.empty()) {
        return "--db needs a target: a postgresql:// URL or an SQLite file";
    }
    if (app.count("--db") == 0) {
        std::optional<std::string> env = environment_text("VXT7_DB");
        if (!env) {
            return "VXT7_DB is not valid UTF-16: set it again, or give --db";
        }
        settings->db = *env;
    }
    return {};
}

std::string unexpected_firmware(const RunSettings& settings, const vxt7::Firmware& firmware) {
    if (settings.expect_sha256.empty() || firmware.sha256 == settings.expect_sha256) {
        return {};
    }
    return "the firmware file " + settings.firmware_path + " has SHA-256 " + firmware.sha256 + ", not the expected " +
           settings.expect_sha256 + ": nothing sent";
}
