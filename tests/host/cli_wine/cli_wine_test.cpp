// vxt7-flash.exe under Wine: the real Windows program against the simulated boot loader on a
// pty that is one of the prefix's COM ports. Run from the Windows build's ctest, which sets
// VXT7_FLASH_EXE and the Wine environment (WINEPREFIX); each test has COM ports of its own.
//
// Not tested here, because Wine does not have them: USB identities (its SetupAPI lists no COM
// ports, so every record's usb is null) and a port held by another program (Wine does not
// keep a COM port to one process).
#include <gtest/gtest.h>
#include <termios.h>

#include <map>
#include <regex>
#include <set>

#include "flash_harness.h"

namespace {

using namespace flash_e2e;

constexpr std::size_t kImageSize = 3 * kBlock + 1000;  // a last block that is part zeros
constexpr std::size_t kPacedImageSize = 40 * kBlock;   // long enough to interrupt while programming

std::string setting(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// Z: is the root of the Unix file system in every Wine prefix.
std::string windows_path(const std::string& path) {
    return "Z:" + path;
}

std::vector<std::string> wine_args(std::vector<std::string> args) {
    args.insert(args.begin(), {"wine", setting("VXT7_FLASH_EXE")});
    return args;
}

FlashRun run_exe(const std::vector<std::string>& args) {
    return run_flash(wine_args(args));
}

// A bare '\r' (one that does not end a line) or an escape sequence: redrawing on a pipe.
bool has_redraw(const std::string& text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\033' || (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n'))) {
            return true;
        }
    }
    return false;
}

class CliUnderWine : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(setting("WINEPREFIX").empty()) << "run from the Windows build's ctest (tools/wine_env.sh)";
        ASSERT_FALSE(setting("VXT7_FLASH_EXE").empty());
        image = make_firmware(kImageSize);
        write_bytes(dir.file("fw.bin"), image);
    }

    // The simulated device as COM<number> of the prefix; waits until its line is there.
    void start_device(Device* device, int number, std::vector<std::string> options) {
        std::string name = "com" + std::to_string(number);
        device->link = setting("WINEPREFIX") + "/dosdevices/" + name;
        device->flash_file = dir.file(name + ".flash");
        device->log_file = dir.file(name + ".log");
        std::vector<std::string> args = {"--link", device->link, "--flash-out", device->flash_file, "--log",
                                         device->log_file};
        args.insert(args.end(), options.begin(), options.end());
        ASSERT_TRUE(device->process.start(VXT7_SIM_PATH, args));
        device->process.pump(kStartLimitMs, [device] { return device->process.out.find('\n') != std::string::npos; });
        ASSERT_EQ(device->process.out.rfind("listening on ", 0), 0u) << device->process.err;
    }

    std::string firmware() const { return windows_path(dir.file("fw.bin")); }
    std::string json_file() const { return windows_path(dir.file("records.json")); }
    std::vector<Json> records() const { return parse_records(read_text(dir.file("records.json"))); }

    TempDir dir;
    Bytes image;
};

TEST_F(CliUnderWine, WholeUpdate) {
    Device device;
    start_device(&device, 60, {"--no-pacing"});
    FlashRun run = run_exe({"--port", "com60", "--json", json_file(), firmware()});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("power-cycle the device now"), std::string::npos) << run.err;
    EXPECT_FALSE(has_redraw(run.err)) << "standard error is a pipe: whole lines only";

    std::vector<Json> found = records();
    ASSERT_EQ(found.size(), 1u);
    const Json& record = found[0];
    EXPECT_EQ(record["port"], "com60");
    EXPECT_TRUE(record["usb"].is_null());
    EXPECT_EQ(record["result"], "done");
    EXPECT_EQ(record["exit_code"], 0);
    EXPECT_EQ(record["blocks"], 4);
    EXPECT_EQ(record["firmware"]["path"], firmware());
    EXPECT_EQ(record["firmware"]["format"], "bin");
    EXPECT_EQ(record["firmware"]["size"], kImageSize);
    EXPECT_EQ(record["firmware"]["extended_size"], 4 * kBlock);
    EXPECT_EQ(record["remote_crc"], record["local_crc"]);
    EXPECT_EQ(record["started"].get<std::string>().back(), 'Z');

    EXPECT_EQ(device.stop_and_read_flash(), expected_flash(image));
    EXPECT_EQ(device.summary_count("reset"), 1);
}

// The port as a run left it, or as another program set it: the line settings are taken all
// the same. A run under Wine leaves the pty with IGNBRK and INPCK on and NOFLSH, with which
// Wine refuses even parity when asked for it at once.
TEST_F(CliUnderWine, LineSettingsWhateverThePortWasLeftIn) {
    struct Case {
        int port;
        const char* before;
        bool earlier_run;
        tcflag_t iflag_on;  // set on the line by the test before the run
        tcflag_t lflag_on;
    };
    const Case cases[] = {
        {80, "a run before on the same port", true, 0, 0},
        {81, "INPCK set on the line", false, INPCK, 0},
        {82, "IGNBRK, INPCK and NOFLSH set on the line", false, IGNBRK | INPCK, NOFLSH},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.before);
        Device device;
        start_device(&device, c.port, {"--no-pacing", "--after-reset", "boot"});
        std::string port = "COM" + std::to_string(c.port);
        if (c.earlier_run) {
            FlashRun first = run_exe({"--port", port, firmware()});
            ASSERT_EQ(first.exit_code, 0) << first.err;
        }
        if (c.iflag_on != 0 || c.lflag_on != 0) {
            int fd = open(device.pts().c_str(), O_RDWR | O_NOCTTY);
            ASSERT_GE(fd, 0) << device.pts();
            termios settings{};
            ASSERT_EQ(tcgetattr(fd, &settings), 0);
            settings.c_iflag |= c.iflag_on;
            settings.c_lflag |= c.lflag_on;
            ASSERT_EQ(tcsetattr(fd, TCSANOW, &settings), 0);
            close(fd);
        }
        FlashRun run = run_exe({"--port", port, "--json", json_file(), firmware()});
        EXPECT_EQ(run.exit_code, 0) << run.err;
        EXPECT_EQ(run.err.find("does not take the line settings"), std::string::npos) << run.err;
        std::vector<Json> found = records();
        ASSERT_FALSE(found.empty());
        EXPECT_EQ(found.back()["result"], "done");
        EXPECT_EQ(device.stop_and_read_flash(), expected_flash(image));
        EXPECT_EQ(device.summary_count("reset"), c.earlier_run ? 2 : 1);
    }
}

TEST_F(CliUnderWine, WrongCrcLeavesTheDeviceUnreset) {
    Device device;
    start_device(&device, 61, {"--no-pacing", "--wrong-crc"});
    FlashRun run = run_exe({"--port", "COM61", "--json", json_file(), firmware()});
    EXPECT_EQ(run.exit_code, 6) << run.err;
    std::vector<Json> found = records();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0]["result"], "crc_mismatch");
    EXPECT_NE(found[0]["remote_crc"], found[0]["local_crc"]);
    device.stop_and_read_flash();
    EXPECT_EQ(device.summary_count("reset"), 0) << "a device whose CRC differs is never reset";
}

TEST_F(CliUnderWine, NoBootLoaderWithinTheWait) {
    Device device;
    start_device(&device, 62, {"--power-on-delay", "3600000"});
    FlashRun run = run_exe({"--port", "COM62", "--wait", "1", "--json", json_file(), firmware()});
    EXPECT_EQ(run.exit_code, 4) << run.err;
    std::vector<Json> found = records();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0]["result"], "no_device");
    EXPECT_GE(found[0]["seconds"]["link"].get<double>(), 1.0);
    EXPECT_EQ(found[0]["blocks"], 0);
}

// A hang-up seen only as time-outs would end in no_answer after the retries, with the same exit code.
TEST_F(CliUnderWine, LineGoingAwayMidUpdate) {
    Device device;
    start_device(&device, 63, {"--no-pacing", "--hangup-after", "3"});
    FlashRun run = run_exe({"--port", "COM63", "--json", json_file(), firmware()});
    EXPECT_EQ(run.exit_code, 5) << run.err;
    EXPECT_NE(run.err.find("the line went away"), std::string::npos) << run.err;
    std::vector<Json> found = records();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0]["result"], "line_lost");
    EXPECT_EQ(found[0]["resends"], 0);
    EXPECT_LT(found[0]["blocks"].get<int>(), 4);
}

TEST_F(CliUnderWine, TwoDevicesAtOnce) {
    Device first;
    Device second;
    start_device(&first, 64, {"--no-pacing"});
    start_device(&second, 65, {"--no-pacing"});
    FlashRun run = run_exe({"--port", "COM64", "--port", "\\\\.\\com65", "--json", json_file(), firmware()});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    std::map<std::string, std::string> results;
    for (const Json& record : records()) {
        results[record["port"]] = record["result"];
    }
    EXPECT_EQ(results, (std::map<std::string, std::string>{{"COM64", "done"}, {"\\\\.\\com65", "done"}}));
    EXPECT_EQ(first.stop_and_read_flash(), expected_flash(image));
    EXPECT_EQ(second.stop_and_read_flash(), expected_flash(image));
}

// Other tests' ports come and go in the same prefix: only these are looked for.
TEST_F(CliUnderWine, PatternFindsThePrefixPorts) {
    Device first;
    Device second;
    start_device(&first, 71, {"--no-pacing"});
    start_device(&second, 70, {"--no-pacing"});

    FlashRun list = run_exe({"--list-ports", "--json", "-"});
    EXPECT_EQ(list.exit_code, 0) << list.err;
    std::vector<std::string> listed;
    for (const Json& port : parse_records(list.out)) {
        std::string name = port["port"];
        if (name.rfind("COM7", 0) == 0) {
            listed.push_back(name);
            EXPECT_TRUE(port["usb"].is_null());
        }
    }
    EXPECT_EQ(listed, (std::vector<std::string>{"COM70", "COM71"})) << list.out;

    FlashRun run = run_exe({"--port", "com7?", "--json", json_file(), firmware()});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    std::set<std::string> updated;
    for (const Json& record : records()) {
        EXPECT_EQ(record["result"], "done");
        updated.insert(record["port"].get<std::string>());
    }
    EXPECT_EQ(updated, (std::set<std::string>{"COM70", "COM71"}));
    EXPECT_EQ(first.stop_and_read_flash(), expected_flash(image));
}

// Wine turns SIGINT into the console's Ctrl+C event.
TEST_F(CliUnderWine, CtrlCEndsTheRun) {
    struct Case {
        int port;
        std::vector<std::string> device_options;
        std::string interrupt_after;  // on standard error
        bool some_blocks_written;
    };
    const Case cases[] = {
        {66, {"--power-on-delay", "3600000"}, "power-cycle the device now", false},
        {67, {}, "programming  10%", true},
    };
    write_bytes(dir.file("long.bin"), make_firmware(kPacedImageSize));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.interrupt_after);
        std::string json = dir.file("ctrl-c-" + std::to_string(c.port) + ".json");
        Device device;
        start_device(&device, c.port, c.device_options);
        Child tool;
        ASSERT_TRUE(tool.start(VXT7_FLASH_PATH, wine_args({"--port", "COM" + std::to_string(c.port), "--wait", "0",
                                                           "--json", windows_path(json),
                                                           windows_path(dir.file("long.bin"))})));
        tool.pump(kRunLimitMs, [&] { return tool.err.find(c.interrupt_after) != std::string::npos || tool.exited_now(); });
        ASSERT_FALSE(tool.exited_now()) << tool.err;
        tool.signal(SIGINT);
        EXPECT_EQ(tool.wait_exit(), 130) << tool.err;
        std::vector<Json> found = parse_records(read_text(json));
        ASSERT_EQ(found.size(), 1u) << tool.err;
        EXPECT_EQ(found[0]["result"], "interrupted");
        EXPECT_EQ(found[0]["exit_code"], 130);
        int blocks = found[0]["blocks"];
        EXPECT_EQ(blocks > 0, c.some_blocks_written);
        EXPECT_LT(blocks, static_cast<int>(kPacedImageSize / kBlock));
        device.stop_and_read_flash();
        EXPECT_EQ(device.summary_count("reset"), 0);
    }
}

TEST_F(CliUnderWine, UsageAndPortErrors) {
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        std::string says;  // on standard output or error
    };
    // COM79 and COM90-99 are no test's ports.
    const Case cases[] = {
        {{"--help"}, 0, "Usage:"},
        {{"--no-such-option", firmware()}, 2, "--no-such-option"},
        {{"--port", "COM79", windows_path(dir.file("missing.bin"))}, 2, "no such file"},
        {{"--port", "COM79", firmware()}, 3, "no such port COM79"},
        {{"--port", "COM9?", firmware()}, 2, "no port matches COM9?"},
        // What this libpq cannot do is refused before any port is opened.
        {{"--db", "postgresql://u@127.0.0.1:1/db?sslmode=require", "--port", "COM79", firmware()}, 2,
         "vxt7-flash.exe has no TLS"},
        {{"history"}, 2, "no database: give --db TARGET or set VXT7_DB"},
        // So is the dashboard.
        {{"--serve", "127.0.0.1:0", "--port", "COM79", firmware()}, 2, "--serve is not available in vxt7-flash.exe"},
        // An empty value is refused as a bad address, not taken as no dashboard.
        {{"--serve", "", "--port", "COM79", firmware()}, 2, "--serve must be ADDRESS:PORT"},
        {{"serve", "--db", "records.sqlite", "127.0.0.1:0"}, 2, "serve is not available in vxt7-flash.exe"},
    };
    for (const Case& c : cases) {
        FlashRun run = run_exe(c.args);
        SCOPED_TRACE(c.args.front() + " " + c.args.back());
        EXPECT_EQ(run.exit_code, c.exit_code) << run.out << run.err;
        EXPECT_NE((run.out + run.err).find(c.says), std::string::npos) << run.out << run.err;
    }
}

// The doctor on Windows: the COM ports, each one's open, and the link probe (Wine has neither
// USB identities nor a port held by another program).
TEST_F(CliUnderWine, DoctorListsPortsAndProbes) {
    Device answering;
    Device off;
    start_device(&answering, 68, {"--no-pacing"});
    start_device(&off, 69, {"--power-on-delay", "3600000"});
    FlashRun run = run_exe({"doctor", "--port", "COM68", "--port", "COM69"});
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    for (const char* line : {"ok    open COM68: opens for this program alone", "ok    link COM68: the boot loader answered",
                             "ok    open COM69: opens for this program alone",
                             "warn  link COM69: no boot loader answered link requests within 2 s"}) {
        EXPECT_NE(run.out.find(line), std::string::npos) << line << " in\n" << run.out;
    }
    EXPECT_TRUE(std::regex_search(run.out, std::regex("ok    ports: COM ports: .*COM68 .*COM69"))) << run.out;

    FlashRun missing = run_exe({"doctor", "--port", "COM79", "--json", "-"});
    EXPECT_EQ(missing.exit_code, 1) << missing.out << missing.err;
    std::vector<Json> records = parse_records(missing.out);
    ASSERT_FALSE(records.empty()) << missing.out;
    bool open_failed = false;
    for (const Json& record : records) {
        open_failed = open_failed || (record["check"] == "open" && record["port"] == "COM79" && record["ok"] == false);
    }
    EXPECT_TRUE(open_failed) << missing.out;
    EXPECT_EQ(answering.stop_and_read_flash(), Bytes(kFlashSize, 0xFF)) << "the probe writes nothing";
}

}  // namespace
