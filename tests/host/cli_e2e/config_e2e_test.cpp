// --config FILE and --print-config: what a station's TOML file may hold, how its values meet the
// command line and VXT7_DB, and the file --print-config writes being read back the same.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <set>

#include "flash_harness.h"

using namespace flash_e2e;

namespace {

std::string write_config(const TempDir& dir, const std::string& text, const std::string& name = "station.toml") {
    std::string path = dir.file(name);
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

// The value of `key` in --print-config's output; "#" when it is written as not set.
std::string printed(const std::string& out, const std::string& key) {
    for (const std::string& line : lines_of(out)) {
        if (line.rfind(key + " = ", 0) == 0) {
            return line.substr(key.size() + 3);
        }
        if (line.rfind("# " + key + " =", 0) == 0) {
            return "#";
        }
    }
    return "(missing)";
}

struct BadFile {
    const char* what;
    std::string text;
    std::string message;  // after "vxt7-flash: FILE:"
};

}  // namespace

// Each file is refused with exit 2 before anything is opened, the line and key named.
TEST(ConfigFile, BadFilesNameTheLineAndKey) {
    const BadFile cases[] = {
        {"TOML syntax", "wait = 5\nstation = \"open\n", "2: "},
        {"unknown key", "watch = true\n\nslots = 8\n", "3: slots: is not an option of vxt7-flash"},
        {"short name", "p = \"/dev/ttyACM0\"\n", "1: p: is not an option"},
        {"key given twice", "wait = 5\nretries = 2\nwait = 6\n", "3: wait: is given twice"},
        {"flag as a string", "watch = \"yes\"\n", "1: watch: must be true or false"},
        {"number as a string", "wait = \"10\"\n", "1: wait: must be a whole number"},
        {"string as a number", "station = 7\n", "1: station: must be a string"},
        {"a table for a value", "[station]\nname = \"a\"\n", "1: station: must be a string"},
        {"ports with a number", "port = [\"/dev/ttyACM0\", 3]\n", "1: port: must be a string or an array of strings"},
        {"no ports at all", "port = []\n", "1: port: needs at least one port"},
        {"out of range", "retries = 2\nwait = 100000\n", "2: wait: 100000 is out of range: give 0 to 86400 seconds"},
        {"negative", "wait = -1\n", "1: wait: -1 is out of range: give 0 to 86400 seconds"},
        {"not a member", "format = \"elf\"\n", "1: format: elf not in {auto,bin,hex}"},
        {"flash size zero", "flash-size = 0\n", "1: flash-size: must be a byte count from 1 to 0x4000000"},
        {"flash size too big", "flash-size = 0x8000000\n", "1: flash-size: must be a byte count"},
        {"empty serve", "serve = \"\"\n", "1: serve: needs an address"},
        {"empty db", "db = \"\"\n", "1: db: needs a target"},
        {"bad sha256", "expect-sha256 = \"abc\"\n", "1: expect-sha256: takes the 64 hex digits"},
        {"help refused", "help = true\n", "1: help: is not a setting of the file"},
        {"list-ports refused", "list-ports = true\n", "1: list-ports: is not a setting of the file"},
        {"print-config refused", "print-config = true\n", "1: print-config: is not a setting of the file"},
        {"config refused", "config = \"other.toml\"\n", "1: config: is not a setting of the file"},
        {"version refused", "version = true\n", "1: version: is not a setting of the file"},
        {"not UTF-8", "station = \"\xff\xfe\"\n", "1: "},
        {"a control character", "station = \"a\x01\"\n", "1: "},
    };
    TempDir dir;
    for (const BadFile& bad : cases) {
        SCOPED_TRACE(bad.what);
        std::string path = write_config(dir, bad.text);
        for (std::vector<std::string> args : {std::vector<std::string>{"--config", path, dir.file("fw.bin")},
                                              std::vector<std::string>{"--print-config", "--config", path}}) {
            FlashRun run = run_flash(args);
            EXPECT_EQ(run.exit_code, 2) << run.err;
            EXPECT_EQ(run.err.rfind("vxt7-flash: " + path + ":" + bad.message, 0), 0u) << run.err;
            EXPECT_EQ(run.out, "");
        }
    }
}

TEST(ConfigFile, MissingOrUnreadableFileIsNamed) {
    TempDir dir;
    for (const std::string& path : {dir.file("absent.toml"), dir.path}) {
        FlashRun run = run_flash({"--config", path, "--print-config"});
        EXPECT_EQ(run.exit_code, 2);
        EXPECT_EQ(run.err.rfind("vxt7-flash: " + path + ": cannot read the config file: ", 0), 0u) << run.err;
    }
    // As a user who may not read it (the tests run as root).
    std::string locked = write_config(dir, "wait = 5\n");
    chmod(locked.c_str(), 0600);
    chmod(dir.path.c_str(), 0755);
    FlashRun run = run_flash_as_nobody({"--config", locked, "--print-config"});
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_NE(run.err.find(locked + ": cannot read the config file"), std::string::npos) << run.err;
}

// What TOML itself gives: quotes, escapes, comments, a byte-order mark, hex numbers.
TEST(ConfigFile, TomlValuesReachTheOptions) {
    TempDir dir;
    std::string path = write_config(dir,
                                    "\xEF\xBB\xBF# line 3\n"
                                    "station = \"line #3 \\u00e9 \\\"east\\\"\"  # a comment\n"
                                    "flash-size = 0x80000\n"
                                    "port = \"/dev/ttyACM0\"\n"
                                    "watch = true\n"
                                    "quiet = false\n"
                                    "retries = 1_000\n");
    FlashRun run = run_flash({"--config", path, "--print-config"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(printed(run.out, "station"), "'line #3 \xC3\xA9 \"east\"'");
    EXPECT_EQ(printed(run.out, "flash-size"), "0x80000");
    EXPECT_EQ(printed(run.out, "port"), "['/dev/ttyACM0']");
    EXPECT_EQ(printed(run.out, "watch"), "true");
    EXPECT_EQ(printed(run.out, "retries"), "1000");
    EXPECT_EQ(run.err, "");
}

// The command line goes first, then the file, then VXT7_DB; an option given replaces the file's
// value whole; relative paths are the file's folder's.
TEST(ConfigFile, OrderAndRelativePaths) {
    TempDir dir;
    std::filesystem::create_directory(dir.file("line3"));
    std::string path = write_config(dir,
                                    "firmware = \"fw.bin\"\n"
                                    "json = \"records/line3.jsonl\"\n"
                                    "log = \"/var/log/line3.log\"\n"
                                    "db = \"line3.sqlite\"\n"
                                    "port = [\"/dev/a\", \"/dev/b\"]\n"
                                    "wait = 30\n"
                                    "watch = true\n",
                                    "line3/station.toml");
    struct Case {
        const char* what;
        std::vector<std::string> args;
        const char* env_db;
        std::vector<std::pair<std::string, std::string>> expected;
    };
    std::string folder = dir.file("line3/");
    const Case cases[] = {
        {"the file alone", {}, nullptr,
         {{"firmware", "'" + folder + "fw.bin'"}, {"json", "'" + folder + "records/line3.jsonl'"},
          {"log", "'/var/log/line3.log'"}, {"db", "'" + folder + "line3.sqlite'"},
          {"port", "['/dev/a', '/dev/b']"}, {"wait", "30"}, {"watch", "true"}}},
        {"the file over VXT7_DB", {}, "/srv/other.sqlite", {{"db", "'" + folder + "line3.sqlite'"}}},
        {"the command line over the file", {"--wait", "0", "--db", "/srv/cli.sqlite", "--port", "/dev/c"},
         "/srv/other.sqlite",
         {{"wait", "0"}, {"db", "'/srv/cli.sqlite'"}, {"port", "['/dev/c']"}, {"watch", "true"}}},
        {"a firmware on the command line", {dir.file("other.bin")}, nullptr,
         {{"firmware", "'" + dir.file("other.bin") + "'"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.env_db ? setenv("VXT7_DB", c.env_db, 1) : unsetenv("VXT7_DB");
        std::vector<std::string> args = {"--config", path, "--print-config"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        FlashRun run = run_flash(args);
        ASSERT_EQ(run.exit_code, 0) << run.err;
        for (const auto& [key, value] : c.expected) {
            EXPECT_EQ(printed(run.out, key), value) << key << "\n" << run.out;
        }
    }
    // Without --config no file is read, and VXT7_DB is in force.
    setenv("VXT7_DB", "/srv/other.sqlite", 1);
    FlashRun plain = run_flash({"--print-config"});
    unsetenv("VXT7_DB");
    ASSERT_EQ(plain.exit_code, 0) << plain.err;
    EXPECT_EQ(printed(plain.out, "db"), "'/srv/other.sqlite'");
    EXPECT_EQ(printed(plain.out, "port"), "#");
    EXPECT_EQ(printed(plain.out, "wait"), "60");
}

// --print-config's file, read back by --config, gives the same options; in --help's order, the
// password left out, nothing opened.
TEST(ConfigFile, PrintConfigReadsBackTheSame) {
    TempDir dir;
    std::vector<std::string> args = {"--print-config", "--watch", "--port", "/dev/serial/by-path/*-usb-0:1.*",
                                     "--port", "/dev/ttyACM9", "--wait", "0", "--skip-if-current", "--json",
                                     "line.jsonl", "--block-timeout", "2500", "--retries", "9", "--flash-size",
                                     "0x40000", "-q", "--format", "hex", "--serve", "0.0.0.0:8080", "--station",
                                     "it's \"line 3\"\t#1", "--expect-sha256", std::string(64, 'A'), "--db",
                                     "postgresql://flash:s3cret@db.example/records", dir.file("fw.hex")};
    FlashRun first = run_flash(args);
    ASSERT_EQ(first.exit_code, 0) << first.err;
    EXPECT_EQ(first.out.find("s3cret"), std::string::npos) << first.out;
    EXPECT_EQ(printed(first.out, "db"), "'postgresql://flash@db.example/records'");
    EXPECT_EQ(printed(first.out, "expect-sha256"), "'" + std::string(64, 'a') + "'");
    EXPECT_FALSE(exists(dir.file("fw.hex"))) << "nothing opened";
    EXPECT_FALSE(exists("line.jsonl"));

    std::string path = write_config(dir, first.out);
    FlashRun again = run_flash({"--config", path, "--print-config"});
    ASSERT_EQ(again.exit_code, 0) << again.err;
    EXPECT_EQ(again.out, first.out);

    // Every option of --help that a file may hold, in --help's order.
    FlashRun help = run_flash({"--help"});
    std::vector<std::string> keys;
    for (const std::string& line : lines_of(first.out)) {
        std::size_t eq = line.find(" =");
        if (line.rfind("# vxt7-flash", 0) != 0 && eq != std::string::npos) {
            keys.push_back(line.substr(line[0] == '#' ? 2 : 0, eq - (line[0] == '#' ? 2 : 0)));
        }
    }
    ASSERT_EQ(keys.size(), 20u) << first.out;
    std::size_t at = 0;
    for (const std::string& key : keys) {
        if (key == "firmware") {
            continue;
        }
        std::size_t found = help.out.find("--" + key + " ", at);
        EXPECT_NE(found, std::string::npos) << key;
        at = found == std::string::npos ? at : found;
    }
}

// A PostgreSQL db in the printed file is the target libpq reads, options kept, never the password
// (wherever the URL carries it).
TEST(ConfigFile, PrintConfigKeepsTheTargetButNotItsPassword) {
    struct Case {
        const char* given;
        const char* printed;
    };
    const Case cases[] = {
        {"postgresql://flash:pa?ss#w%40rd@db.example:5433/records?sslmode=require",
         "'postgresql://flash@db.example:5433/records?sslmode=require'"},
        {"postgres://flash@db.example/records?password=s3cret&connect_timeout=5",
         "'postgres://flash@db.example/records?connect_timeout=5'"},
        {"postgresql://flash@db.example/records?passw%6Frd=s3cret", "'postgresql://flash@db.example/records'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given);
        FlashRun run = run_flash({"--print-config", "--db", c.given});
        ASSERT_EQ(run.exit_code, 0) << run.err;
        EXPECT_EQ(printed(run.out, "db"), c.printed);
        for (const char* secret : {"s3cret", "pa?ss", "40rd"}) {
            EXPECT_EQ(run.out.find(secret), std::string::npos) << run.out;
        }
    }
}

// history, stats and serve take only db from a station's file, but check all of it.
TEST(ConfigFile, QueriesTakeOnlyTheDatabase) {
    TempDir dir;
    std::string path = write_config(dir, "db = \"records.sqlite\"\nwatch = true\nport = \"/dev/nothing\"\n");
    setenv("XDG_STATE_HOME", dir.file("state").c_str(), 1);
    setenv("VXT7_DB", dir.file("elsewhere.sqlite").c_str(), 1);
    for (const char* command : {"history", "stats"}) {
        SCOPED_TRACE(command);
        FlashRun run = run_flash({command, "--config", path});
        EXPECT_NE(run.err.find(dir.file("records.sqlite")), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("elsewhere"), std::string::npos) << run.err;
        // --db on the command line goes first.
        run = run_flash({command, "--db", dir.file("given.sqlite"), "--config=" + path});
        EXPECT_NE(run.err.find(dir.file("given.sqlite")), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("records.sqlite"), std::string::npos) << run.err;
    }
    std::string bad = write_config(dir, "db = \"records.sqlite\"\nslots = 8\n", "bad.toml");
    for (const char* command : {"history", "stats", "serve"}) {
        FlashRun run = run_flash({command, "--config", bad, "127.0.0.1:0"});
        EXPECT_EQ(run.exit_code, 2) << command;
        EXPECT_EQ(run.err.rfind(std::string("vxt7-flash ") + command + ": " + bad + ":2: slots: ", 0), 0u) << run.err;
    }
}

// doctor --config checks the file's ports, its patterns expanded as the watch does.
TEST(ConfigFile, DoctorChecksTheFilesPorts) {
    TempDir dir;
    std::vector<std::string> made = {dir.file("ttyFAKE1"), dir.file("ttyFAKE2")};
    for (const std::string& port : made) {
        std::ofstream(port) << "";
    }
    std::string path = write_config(dir, "port = [\"" + dir.path + "/ttyFAKE*\", \"" + dir.file("absent") + "\"]\n");
    FlashRun run = run_flash({"doctor", "--config", path, "--json", "-"});
    std::set<std::string> ports;
    for (const Json& record : parse_records(run.out)) {
        if (record["check"] == "present") {
            ports.insert(record["port"].get<std::string>());
        }
    }
    EXPECT_EQ(ports, (std::set<std::string>{made[0], made[1], dir.file("absent")})) << run.out;
    EXPECT_EQ(run.exit_code, 1);  // neither is a serial port
    std::string bad = write_config(dir, "port = 3\n", "bad.toml");
    FlashRun refused = run_flash({"doctor", "--config", bad});
    EXPECT_EQ(refused.exit_code, 2);
    EXPECT_EQ(refused.err.rfind("vxt7-flash doctor: " + bad + ":1: port: ", 0), 0u) << refused.err;
}
