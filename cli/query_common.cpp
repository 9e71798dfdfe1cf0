/*
 * Takes a query subcommand from its arguments to an open store. A caller parses the command line,
 * turns its times into the record's form and then opens the target; table_cell serves the printing
 * of rows. From the parse and the opening, -1 means go on and any other value is the exit code,
 * with its message already printed, so callers test for 0 or more.
 */
#include "cli/query_common.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli/db_password_argument.h"
#include "cli/settings.h"
#include "cli/system.h"
#include "flash/file_open.h"
#include "flash/outcome.h"
#include "records/query.h"
#include "records/spool.h"

int query_usage_error(const std::string& text) {
    std::fprintf(stderr, "vxt7-flash: %s\n", text.c_str());
    return kExitUsage;
}

int parse_query_command(CLI::App* app, int argc, char** argv) {
    try {
        app->parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        // CLI11 also throws for --help, with exit code 0: app->exit prints the help, and the
        // command ends with 0 instead of a usage error.
        if (error.get_exit_code() == 0) {
            app->exit(error);
            return 0;
        }
        std::fprintf(stderr, "vxt7-flash %s: %s\nTry 'vxt7-flash %s --help'.\n", app->get_name().c_str(), error.what(),
                     app->get_name().c_str());
        return kExitUsage;
    }
    hide_db_passwords(argc, argv);
    return -1;
}

bool query_time(const std::string& option, const std::string& text, std::optional<std::string>* out) {
    // An option left out is no error: *out stays as it was, and the caller goes on.
    if (text.empty()) {
        return true;
    }
    std::string normal;
    std::string error;
    if (!parse_query_time(text, &normal, &error)) {
        query_usage_error(option + ": " + error);
        return false;
    }
    *out = normal;
    return true;
}

int open_query_target(const std::string& given, bool given_on_command_line, QueryTarget* out) {
    std::string text = given;
    if (!given_on_command_line) {
        std::optional<std::string> env = environment_text("VXT7_DB");
        if (!env) {
            return query_usage_error("VXT7_DB is not valid UTF-16: set it again, or give --db");
        }
        text = *env;
    }
    if (text.empty()) {
        return query_usage_error("no database: give --db TARGET or set VXT7_DB");
    }
    std::string error;
    if (!parse_target(text, &out->target, &error)) {
        return query_usage_error(error);
    }
    std::string spool_path;
    Spool spool;
    std::uint64_t waiting = 0;
    std::uint64_t others = 0;
    // A query leaves no spool behind where there was none. One this user may not look at
    // (another user's XDG_STATE_HOME) is said, and the query goes on.
    FileStatus spool_status;
    bool counted = default_spool_path(&spool_path, &error);
    bool there = counted && file_status(spool_path, &spool_status);
    // errno still belongs to file_status here, so no other call may come between the two. ENOENT
    // and ENOTDIR mean that there is no spool, which counts as 0 waiting records.
    if (counted && !there && errno != ENOENT && errno != ENOTDIR) {
        counted = false;
        error = "cannot look for the spool " + spool_path + ": " + std::strerror(errno);
    }
    counted = counted && (!there || (spool.open(spool_path, &error) &&
                                     spool.count(out->target.spool_key, &waiting, &others, &error)));
    if (counted) {
        std::fprintf(stderr, "vxt7-flash: %llu records of %s wait in the spool %s\n",
                     static_cast<unsigned long long>(waiting), out->target.shown.c_str(), spool_path.c_str());
    } else {
        std::fprintf(stderr, "vxt7-flash: %s\n", error.c_str());
    }
    out->store = make_store(out->target);
    // Unlike a spool that cannot be read, a store that does not open ends the query.
    if (!out->store->open(false, &error)) {
        return query_usage_error(scrub_message(out->target, error));
    }
    return -1;
}

std::string table_cell(const std::string& text, std::size_t width) {
    std::string cell;
    for (char c : text) {
        unsigned char u = static_cast<unsigned char>(c);
        // The cast matters where char is signed: the UTF-8 byte 0xC3 would be -61, below 0x20, and
        // come out as '?'.
        cell += u < 0x20 || u == 0x7F ? '?' : c;
    }
    if (cell.size() > width) {
        cell = cell.substr(0, width);
    }
    return cell;
}
