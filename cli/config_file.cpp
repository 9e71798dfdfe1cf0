/*
 * Turns a TOML file into checked option inputs, and writes the options in force back out as such a
 * file. read_config_file does the reading: it looks the keys up in a scratch option table, turns
 * values into command-line text, resolves relative paths, then sorts the entries by line and tries
 * each one on a fresh table. CLI11 reaches it through TomlConfig, which add_config_options
 * installs; take_config_db calls it directly and uses just the db entry. Problems found in the
 * file end in refuse, which throws ConfigFileError. write_config goes the other way and has its
 * own table of keys, which must keep up with the options.
 */
#include "cli/config_file.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>

#include <toml++/toml.h>

#include "cli/options.h"
#include "cli/record_options.h"
#include "records/target.h"

namespace {

// The message in read_config_file says 1 MiB in words, so a new limit needs a new text there.
constexpr std::size_t kMaxFileBytes = 1 << 20;

// The form a value must have in the file: kind_of chooses it, entry_of enforces it. Ports is the
// one kind that accepts two TOML types.
enum class Kind { Flag, Integer, Text, Ports };

// Options that are not a station's settings: what a run does instead of updating, or the file itself.
const char* const kRefusedKeys[] = {"help", "version", "list-ports", "print-config", "config"};
// The options whose values are whole numbers; the rest take text.
const char* const kIntegerKeys[] = {"wait", "block-timeout", "retries", "flash-size"};
// Values that name a file: a relative one is taken from the config file's folder.
const char* const kPathKeys[] = {"firmware", "json", "log", "db"};

// N is deduced from the array, so this takes real arrays and not pointers. The comparison is of
// text, since key is a std::string.
template <std::size_t N>
bool listed(const char* const (&list)[N], const std::string& key) {
    return std::find_if(std::begin(list), std::end(list), [&](const char* k) { return key == k; }) != std::end(list);
}

// option must not be null; read_config_file refuses unknown keys before it calls this. A new
// whole-number option must also go into kIntegerKeys, or the file would have to give it in quotes.
Kind kind_of(const CLI::Option* option, const std::string& key) {
    if (key == "port") {
        return Kind::Ports;
    }
    // CLI11 expects no argument for a flag, so a minimum of 0 marks one.
    if (option->get_expected_min() == 0) {
        return Kind::Flag;
    }
    return listed(kIntegerKeys, key) ? Kind::Integer : Kind::Text;
}

// Worded to follow "must be " in entry_of's message.
const char* kind_text(Kind kind) {
    switch (kind) {
    case Kind::Flag: return "true or false";
    case Kind::Integer: return "a whole number";
    case Kind::Text: return "a string in quotes";
    case Kind::Ports: return "a string or an array of strings";
    }
    return "";
}

// Walks the text one character at a time: the lead byte tells how many continuation bytes must
// follow. C3 A9 is one lead with one continuation and passes; A9 alone is refused. Empty text
// passes.
bool is_utf8(const std::string& text) {
    for (std::size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // 4 is not a length here but the mark of a byte that cannot start a character.
        std::size_t extra = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : 4;
        if (extra == 4) {
            return false;
        }
        for (std::size_t k = 1; k <= extra; ++k) {
            // The length is tested first, so a character cut off at the end of the text is refused
            // without reading past it.
            if (i + k >= text.size() || (static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
                return false;
            }
        }
        i += extra + 1;
    }
    return true;
}

// Control characters and bytes that are not UTF-8 are shown as '?' in messages.
std::string shown(const std::string& text) {
    std::string out;
    for (char c : text.substr(0, 200)) {
        // Where char is signed, bytes from 0x80 up are negative and would count as control
        // characters below; as unsigned they pass through and UTF-8 text stays readable.
        unsigned char u = static_cast<unsigned char>(c);
        out += u < 0x20 || u == 0x7F ? '?' : c;
    }
    return is_utf8(out) ? out : std::string("(not UTF-8)");
}

bool is_absolute_path(const std::string& path) {
#ifdef _WIN32
    // Anything with a drive letter counts as absolute, and so does a leading slash or backslash;
    // the config file's folder is not put before these.
    return (path.size() >= 2 && path[1] == ':') || (!path.empty() && (path[0] == '\\' || path[0] == '/'));
#else
    return !path.empty() && path[0] == '/';
#endif
}

// The folder of the file, with its separator; empty for a file in the current folder.
std::string folder_of(const std::string& path) {
#ifdef _WIN32
    std::size_t slash = path.find_last_of("/\\");
#else
    std::size_t slash = path.rfind('/');
#endif
    // Keeping the separator lets from_folder simply join the two: "/srv/line/a.toml" gives
    // "/srv/line/".
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

bool is_database_url(const std::string& text) {
    return text.rfind("postgresql://", 0) == 0 || text.rfind("postgres://", 0) == 0;
}

// With folder "/srv/line/" the value "fw/a.hex" becomes "/srv/line/fw/a.hex". An empty value stays
// empty, as it would otherwise turn into the folder itself; "-" for json and a database URL are
// not paths.
std::string from_folder(const std::string& folder, const std::string& key, const std::string& value) {
    if (value.empty() || is_absolute_path(value) || (key == "json" && value == "-") ||
        (key == "db" && is_database_url(value))) {
        return value;
    }
    return folder + value;
}

// CLI11's reason without the option's name in front ("--wait: Value ..." -> "Value ...").
std::string reason_of(const std::string& text, const std::string& key) {
    std::string reason = text;
    // The first lead that fits is cut and the loop ends, so a reason that repeats the name keeps
    // the rest. refuse puts the key in front again, and without this cut it would appear twice.
    for (const std::string& lead : {"--" + key + ": ", "--" + key + " ", key + ": "}) {
        if (reason.rfind(lead, 0) == 0) {
            reason = reason.substr(lead.size());
            break;
        }
    }
    return reason;
}

// The value checked as the command line would check it: CLI11's own checks, then the program's.
std::string value_problem(const ConfigEntry& entry) {
    // The parse writes into throwaway settings, so a check leaves the run's own untouched. Each
    // entry is tried alone; how two keys go together is not looked at here.
    RunSettings scratch;
    std::string flash_size;
    std::unique_ptr<CLI::App> app = run_options(&scratch, &flash_size);
    std::vector<std::string> args;  // CLI11 takes them last first
    if (entry.key == "firmware") {
        // Read from the back this is "-- VALUE", so a firmware name that begins with a dash is
        // still taken as the positional.
        args = {entry.inputs.front(), "--"};
    } else {
        // "--wait=-1" keeps a negative number a value, "--watch=false" a flag's; "--serve ''" an
        // empty value (CLI11 takes "--serve=" for none).
        for (const std::string& input : entry.inputs) {
            if (input.empty()) {
                args.insert(args.begin(), {input, "--" + entry.key});
            } else {
                // Inserting at the front reverses the order: ports "a" and "b" give {"--port=b",
                // "--port=a"}, which CLI11 reads as a, then b.
                args.insert(args.begin(), "--" + entry.key + "=" + input);
            }
        }
    }
    try {
        app->parse(args);
    } catch (const CLI::ParseError& error) {
        return reason_of(error.what(), entry.key);
    }
    // CLI11 stores the flash size as text, so its meaning is checked separately after the parse.
    if (entry.key == "flash-size") {
        return reason_of(flash_size_problem(flash_size), entry.key);
    }
    if (entry.key == "serve" && scratch.serve.empty()) {
        return "needs an address: ADDR:PORT";
    }
    // An empty result means the value is good; read_config_file relies on that.
    return reason_of(check_record_options(*app, &scratch), entry.key);
}

// Builds "FILE:LINE: KEY: reason", without the key part when key is empty, as for a syntax error.
// It never returns, so callers may go on as if the tested condition held.
[[noreturn]] void refuse(const std::string& path, std::size_t line, const std::string& key, const std::string& reason) {
    std::string text = shown(path) + ":" + std::to_string(line) + ": ";
    if (!key.empty()) {
        text += shown(key) + ": ";
    }
    throw ConfigFileError(text + reason);
}

// One key's value as the inputs a command line would give, or a refusal.
ConfigEntry entry_of(const std::string& path, const std::string& key, const toml::node& node, Kind kind) {
    ConfigEntry entry;
    entry.key = key;
    entry.line = node.source().begin.line;
    // Throws through refuse, so the as_boolean(), as_integer() and as_string() calls after a
    // failed type test are not reached with a null result.
    auto wrong_type = [&] { refuse(path, entry.line, key, std::string("must be ") + kind_text(kind)); };
    switch (kind) {
    case Kind::Flag:
        if (!node.is_boolean()) wrong_type();
        entry.inputs.push_back(node.as_boolean()->get() ? "true" : "false");
        break;
    case Kind::Integer:
        if (!node.is_integer()) wrong_type();
        // Always decimal, whatever base the file used: 0x40000 is passed on as "262144".
        entry.inputs.push_back(std::to_string(node.as_integer()->get()));
        break;
    case Kind::Text:
        if (!node.is_string()) wrong_type();
        entry.inputs.push_back(node.as_string()->get());
        break;
    case Kind::Ports:
        if (node.is_string()) {
            entry.inputs.push_back(node.as_string()->get());
        } else if (node.is_array()) {
            for (const toml::node& item : *node.as_array()) {
                if (!item.is_string()) wrong_type();
                entry.inputs.push_back(item.as_string()->get());
            }
            // An empty array would leave no inputs, and value_problem would then have nothing to
            // test.
            if (entry.inputs.empty()) {
                refuse(path, entry.line, key, "needs at least one port (leave the key out for the one USB port present)");
            }
        } else {
            wrong_type();
        }
        break;
    }
    return entry;
}

// The config formatter CLI11 reads --config's file through.
class TomlConfig : public CLI::Config {
public:
    // The pointer is borrowed: the option belongs to the app, which must outlive any use of this
    // formatter.
    explicit TomlConfig(const CLI::Option* config) : config_(config) {}

    // Nothing is written through CLI11; write_config does that.
    std::string to_config(const CLI::App*, bool, bool, std::string) const override { return {}; }

    // The file is read again by its name: its folder is needed for relative paths, and its
    // name for the messages.
    std::vector<CLI::ConfigItem> from_config(std::istream&) const override {
        std::vector<CLI::ConfigItem> items;
        for (ConfigEntry& entry : read_config_file(config_->as<std::string>())) {
            CLI::ConfigItem item;
            // Firmware is a positional and is known to CLI11 as FIRMWARE; the other keys match
            // their long option names.
            item.name = entry.key == "firmware" ? "FIRMWARE" : entry.key;
            item.inputs = std::move(entry.inputs);
            items.push_back(std::move(item));
        }
        return items;
    }

private:
    const CLI::Option* config_;
};

// toml++ does the quoting and escaping, so quotes, backslashes and control characters in the text
// read back unchanged.
std::string toml_text(const std::string& text) {
    std::ostringstream out;
    out << toml::value<std::string>(text);
    return out.str();
}

}  // namespace

std::string config_file_unreadable(const std::string& path) {
    std::error_code error;
    std::filesystem::file_status status = std::filesystem::status(path, error);
    // The system's own error goes first, then the wrong sort of file; "not readable" is left for a
    // regular file that could not be opened or read.
    std::string reason = error ? error.message()
                         : !std::filesystem::is_regular_file(status) ? std::string("not a file")
                                                                      : std::string("not readable");
    return shown(path) + ": cannot read the config file: " + reason;
}

std::vector<ConfigEntry> read_config_file(const std::string& path) {
    std::error_code error;
    // Tested before the open, so a folder or a pipe is refused and never read.
    if (!std::filesystem::is_regular_file(path, error)) {
        throw ConfigFileError(config_file_unreadable(path));
    }
    std::ifstream in(path, std::ios::binary);
    std::string text;
    char chunk[4096];
    while (in && text.size() <= kMaxFileBytes) {
        in.read(chunk, sizeof chunk);
        // The last read is usually short, so just the bytes that arrived are added.
        text.append(chunk, static_cast<std::size_t>(in.gcount()));
    }
    // Without end of file the loop stopped because the text grew past the limit or because the
    // open or a read failed; the size tells which.
    if (!in.eof()) {
        throw ConfigFileError(text.size() > kMaxFileBytes ? shown(path) + ": the config file is larger than 1 MiB"
                                                          : config_file_unreadable(path));
    }
    toml::table table;
    try {
        table = toml::parse(text, path);
    } catch (const toml::parse_error& error) {
        std::string description(error.description());
        // toml++ words a repeated key "... cannot redefine existing integer 'wait'".
        std::size_t redefined = description.find("cannot redefine existing");
        // When the phrase is not found, redefined is npos and so are open and close, which leads
        // to the general message below. Otherwise the key is the text between the two quotes, here
        // wait.
        std::size_t open = description.find('\'', redefined);
        std::size_t close = open == std::string::npos ? open : description.find('\'', open + 1);
        if (redefined != std::string::npos && close != std::string::npos) {
            refuse(path, error.source().begin.line, description.substr(open + 1, close - open - 1),
                   "is given twice in the file");
        }
        refuse(path, error.source().begin.line, "", description);
    }
    RunSettings scratch;
    std::string flash_size;
    std::unique_ptr<CLI::App> options = run_options(&scratch, &flash_size);
    std::string folder = folder_of(path);
    std::vector<ConfigEntry> entries;
    // toml++ walks a table in key order, not in the file's order, which is why the entries are
    // sorted by line afterwards.
    for (const auto& [name, node] : table) {
        std::string key(name.str());
        std::size_t line = node.source().begin.line;
        const CLI::Option* option = key == "firmware" ? options->get_option_no_throw("FIRMWARE")
                                                       : options->get_option_no_throw("--" + key);
        // Comes before the lookup result is used: some of these keys are real options and would
        // otherwise be accepted.
        if (listed(kRefusedKeys, key)) {
            refuse(path, line, key, "is not a setting of the file; give it on the command line");
        }
        // TOML allows a quoted empty key, so key.empty() has to be tested before key[0].
        if (!option || key.empty() || key[0] == '-') {
            refuse(path, line, key, "is not an option of vxt7-flash (the keys are the long option names)");
        }
        ConfigEntry entry = entry_of(path, key, node, kind_of(option, key));
        // Done before value_problem runs, so the checks see the path that the run will use.
        if (listed(kPathKeys, key)) {
            for (std::string& input : entry.inputs) {
                input = from_folder(folder, key, input);
            }
        }
        entries.push_back(std::move(entry));
    }
    // Checked in the file's order, so the first problem named is the first in the file.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const ConfigEntry& a, const ConfigEntry& b) { return a.line < b.line; });
    // Unknown keys and wrong types were already refused in the loop above; this pass tests the
    // values.
    for (const ConfigEntry& entry : entries) {
        std::string problem = value_problem(entry);
        if (!problem.empty()) {
            refuse(path, entry.line, entry.key, problem);
        }
    }
    return entries;
}

void add_config_options(CLI::App* app, RunSettings* settings) {
    // The default file name is empty, so no file is read unless --config names one.
    CLI::Option* config = app->set_config("--config", "", "read the options from this TOML file (keys: the long "
                                          "option names and firmware); the command line goes first");
    config->type_name("FILE");
    // Must follow set_config, because the formatter asks this option for the file's name.
    app->config_formatter(std::make_shared<TomlConfig>(config));
    app->add_flag("--print-config", settings->print_config,
                  "print the options in force as a file --config reads, and end (no firmware needed)");
}

int take_config_db(const char* command, std::vector<std::string>* args) {
    std::string path;
    bool given = false;
    bool db_given = false;
    // i moves on only when nothing was erased; after an erase the next argument already stands at
    // i.
    for (std::size_t i = 0; i < args->size();) {
        const std::string& arg = (*args)[i];
        if (arg == "--") {
            break;
        }
        if (arg == "--db" || arg.rfind("--db=", 0) == 0) {
            db_given = true;
        }
        // A --config at the very end has no value and stays in args for the command's own parser.
        if (arg == "--config" && i + 1 < args->size()) {
            // Copied before the erase, which invalidates arg; the continue then keeps arg from
            // being used again. A later --config replaces an earlier one.
            path = (*args)[i + 1];
            given = true;
            args->erase(args->begin() + static_cast<std::ptrdiff_t>(i), args->begin() + static_cast<std::ptrdiff_t>(i) + 2);
            continue;
        }
        if (arg.rfind("--config=", 0) == 0) {
            path = arg.substr(9);
            given = true;
            args->erase(args->begin() + static_cast<std::ptrdiff_t>(i));
            continue;
        }
        ++i;
    }
    if (!given) {
        return -1;
    }
    std::vector<ConfigEntry> entries;
    try {
        entries = read_config_file(path);
    } catch (const ConfigFileError& error) {
        std::fprintf(stderr, "vxt7-flash %s: %s\n", command, error.what());
        return kExitUsage;
    }
    for (const ConfigEntry& entry : entries) {
        if (entry.key == "db" && !db_given) {
            // Goes right behind the first argument and so ahead of any "--"; args must still hold
            // that first element.
            args->insert(args->begin() + 1, {"--db", entry.inputs.front()});
        }
    }
    return -1;
}

bool write_config(const CLI::App& app, const RunSettings& settings, std::FILE* out, std::string* error) {
    auto text = [](const std::string& value) { return toml_text(value); };
    auto number = [](std::uint32_t value) { return std::to_string(value); };
    auto flag = [](bool value) { return std::string(value ? "true" : "false"); };
    // Paths as absolute ones: the file may be read from another folder.
    auto absolute = [](const std::string& path) {
        std::error_code ignored;
        return path.empty() || path == "-" || is_absolute_path(path) ? path
                                                                     : std::filesystem::absolute(path, ignored).string();
    };
    // Never the password: the URL is made again from what libpq read.
    std::string db = absolute(settings.db);
    // The absolute form is wrong for a URL and is replaced here. A URL that does not parse fails
    // the whole call, with error set by parse_target.
    if (is_database_url(settings.db)) {
        Target target;
        if (!parse_target(settings.db, &target, error)) {
            return false;
        }
        db = target.without_password;
    }
    std::string firmware = absolute(settings.firmware_path);
    std::string json = absolute(settings.json_path);
    std::string log = absolute(settings.log_path);
    char size[16];
    // TOML reads 0x numbers as integers, so this goes out without quotes and comes back as the
    // Integer kind.
    std::snprintf(size, sizeof size, "0x%X", static_cast<unsigned>(settings.flash_size));
    std::string ports;
    for (const std::string& port : settings.ports) {
        ports += (ports.empty() ? "" : ", ") + text(port);
    }
    // Each key's line; an empty one is written as a comment: the option's default.
    struct Line {
        const char* key;
        std::string value;
        // The text before quoting, kept for the UTF-8 check below; empty for numbers, flags and
        // ports.
        std::string raw;
    };
    // An option without a row here is left out of the file silently, so a new setting needs one. A
    // block-timeout of 0 counts as not set, while a wait of 0 is written as a number.
    const Line lines[] = {
        {"firmware", firmware.empty() ? "" : text(firmware), firmware},
        {"port", ports.empty() ? "" : "[" + ports + "]", ""},
        {"all", flag(settings.all_ports), ""},
        {"watch", flag(settings.watch), ""},
        {"wait", number(settings.wait_seconds), ""},
        {"verify-only", flag(settings.verify_only), ""},
        {"no-reset", flag(settings.no_reset), ""},
        {"skip-if-current", flag(settings.skip_if_current), ""},
        {"changed-only", flag(settings.changed_only), ""},
        {"json", json.empty() ? "" : text(json), json},
        {"log", log.empty() ? "" : text(log), log},
        {"block-timeout", settings.block_timeout_ms == 0 ? "" : number(settings.block_timeout_ms), ""},
        {"retries", number(settings.retries), ""},
        {"flash-size", size, ""},
        {"quiet", flag(settings.quiet), ""},
        {"format", text(settings.format), settings.format},
        {"serve", settings.serve.empty() ? "" : text(settings.serve), settings.serve},
        {"db", db.empty() ? "" : text(db), db},
        {"station", settings.station.empty() ? "" : text(settings.station), settings.station},
        {"expect-sha256", settings.expect_sha256.empty() ? "" : text(settings.expect_sha256), settings.expect_sha256},
    };
    std::string file = "# vxt7-flash --config FILE: the options in force\n";
    // The order of the output comes from the app's options, not from the rows above.
    for (const CLI::Option* option : app.get_options()) {
        std::string key = option->get_positional() ? "firmware"
                          : option->get_lnames().empty() ? "" : option->get_lnames().front();
        auto line = std::find_if(std::begin(lines), std::end(lines), [&](const Line& l) { return key == l.key; });
        if (line == std::end(lines)) {
            continue;
        }
        // The ports row has no raw text, so the port names are checked by themselves.
        bool ports_utf8 = std::all_of(settings.ports.begin(), settings.ports.end(), is_utf8);
        if (!is_utf8(line->raw) || (key == "port" && !ports_utf8)) {
            *error = key + ": the value is not UTF-8, which a TOML file cannot hold";
            return false;
        }
        // A set value gives "wait = 30", an unset one "# serve =  (not set)", which TOML skips as
        // a comment.
        file += line->value.empty() ? "# " + key + " =  (not set)\n" : key + " = " + line->value + "\n";
    }
    // Written in one piece at the end, so a refused value leaves out untouched.
    std::fputs(file.c_str(), out);
    return true;
}
