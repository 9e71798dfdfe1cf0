// vxt7-flash with several devices at once and in watch mode, against vxt7-sim processes:
// each device's own result, the prefixed lines, the summary table and the watch's totals.
#include <gtest/gtest.h>

#include <cstdio>
#include <list>
#include <map>
#include <sstream>

#include "flash_harness.h"

namespace {

using namespace flash_e2e;

constexpr int kQuickLimitMs = 30000;
constexpr int kDemoBlocks = static_cast<int>((kDemoSize + kBlock - 1) / kBlock);
constexpr std::size_t kSmallSize = 3 * kBlock - 100;  // three blocks: a quick update
constexpr int kSmallBlocks = 3;

struct DeviceSetup {
    std::string name;
    std::vector<std::string> sim;  // vxt7-sim options besides its line, flash file and log
};

// Starts one vxt7-sim per setup. Their side files (NAME.flash, NAME.log) lie beside the
// links, so the port patterns below match the links only ("dev?"), not those files.
bool start_devices(const TempDir& dir, const std::vector<DeviceSetup>& setups, std::list<Device>* devices) {
    for (const DeviceSetup& setup : setups) {
        if (!devices->emplace_back().start(dir, setup.name, setup.sim)) {
            return false;
        }
    }
    return true;
}

std::map<std::string, Json> records_by_port(const std::string& text) {
    std::map<std::string, Json> by_port;
    for (const Json& record : parse_records(text)) {
        if (record.is_object() && record.contains("port")) {
            by_port[record["port"].get<std::string>()] = record;
        }
    }
    return by_port;
}

bool is_summary_header(const std::string& line) {
    return line.rfind("port ", 0) == 0 && line.find("  usb serial  ") != std::string::npos &&
           line.find("  result  ") != std::string::npos && line.find("  seconds") != std::string::npos;
}

struct SummaryRow {
    std::string port, serial, result, seconds;
};

// The table after the header line, one row a device, in the order printed.
std::vector<SummaryRow> summary_rows(const std::string& err) {
    std::vector<std::string> lines = lines_of(err);
    std::vector<SummaryRow> rows;
    std::size_t at = 0;
    while (at < lines.size() && !is_summary_header(lines[at])) {
        ++at;
    }
    for (++at; at < lines.size(); ++at) {
        SummaryRow row;
        std::istringstream(lines[at]) >> row.port >> row.serial >> row.result >> row.seconds;
        rows.push_back(row);
    }
    return rows;
}

// Each device line before the summary belongs to exactly one device and starts with its
// port (a failure's closing line: after "FAILED: "). The watch's own lines and the first line,
// which says how the firmware file was read, name no device.
void expect_lines_prefixed(const std::string& err, const std::vector<std::string>& ports) {
    std::vector<std::string> lines = lines_of(err);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        if (is_summary_header(line)) {
            break;
        }
        if (line.rfind("watching ", 0) == 0 || line.rfind("watch ended: ", 0) == 0) {
            continue;
        }
        bool firmware_line = line.find(": raw binary, ") != std::string::npos ||
                             line.find(": Intel HEX, ") != std::string::npos;
        if (i == 0 && firmware_line) {
            continue;
        }
        std::string text = line.rfind("FAILED: ", 0) == 0 ? line.substr(8) : line;
        int owners = 0;
        bool prefixed = false;
        for (const std::string& port : ports) {
            owners += line.find(port + ":") != std::string::npos ? 1 : 0;
            prefixed = prefixed || text.rfind(port + ": ", 0) == 0;
        }
        EXPECT_TRUE(prefixed) << "line without its port in front: " << line;
        EXPECT_LE(owners, 1) << "two devices on one line: " << line;
    }
}

// How many "PORT: programming" lines `err` holds so far.
int progress_lines(const std::string& err, const std::string& port) {
    std::string progress = port + ": programming ";
    int count = 0;
    for (std::size_t at = err.find(progress); at != std::string::npos; at = err.find(progress, at + 1)) {
        ++count;
    }
    return count;
}

// An unpaced device whose every answer comes late: an update that lasts a few seconds.
const std::vector<std::string> kSlowDevice = {"--no-pacing", "--answer-delay", "40"};

// Arguments with a leading "DIR/" put in the test's directory.
std::vector<std::string> in_dir(const TempDir& dir, const std::vector<std::string>& args) {
    std::vector<std::string> placed;
    for (const std::string& arg : args) {
        placed.push_back(arg.rfind("DIR/", 0) == 0 ? dir.file(arg.substr(4)) : arg);
    }
    return placed;
}

// ---------------------------------------------------------------------------------------
// Four healthy devices at once, named in different ways.

struct FleetCase {
    const char* name;
    std::vector<std::string> ports;
};

const FleetCase kFleetCases[] = {
    {"glob", {"--port", "DIR/dev?"}},
    {"four_options", {"--port", "DIR/devA", "--port", "DIR/devB", "--port", "DIR/devC", "--port", "DIR/devD"}},
    // devA named twice and devD also by an alias: each port is still updated once.
    {"mixed_and_repeated", {"--port", "DIR/devA", "--port", "DIR/dev[A-C]", "--port", "DIR/devD", "-p", "DIR/aliasD"}},
};

void PrintTo(const FleetCase& c, std::ostream* out) {
    *out << c.name;
}

class FleetTest : public ::testing::TestWithParam<FleetCase> {};

TEST_P(FleetTest, EveryDeviceUpdatedOnceWithItsOwnLinesAndSummaryRow) {
    TempDir dir;
    Bytes image = make_firmware(kDemoSize);
    std::string firmware = write_firmware(dir, "firmware.bin", image);
    std::list<Device> devices;
    ASSERT_TRUE(start_devices(dir, {{"devA", {"--no-pacing"}}, {"devB", {"--no-pacing"}},
                                    {"devC", {"--no-pacing"}}, {"devD", {"--no-pacing"}}},
                              &devices));
    ASSERT_EQ(symlink(dir.file("devD").c_str(), dir.file("aliasD").c_str()), 0);
    std::vector<std::string> ports;
    for (const Device& device : devices) {
        ports.push_back(device.link);
    }

    std::vector<std::string> args = in_dir(dir, GetParam().ports);
    args.insert(args.end(), {"--json", "-", "--log", dir.file("detail.log"), firmware});
    FlashRun run = run_flash(args, kQuickLimitMs);

    EXPECT_EQ(run.exit_code, 0) << run.err;
    std::map<std::string, Json> records = records_by_port(run.out);
    EXPECT_EQ(parse_records(run.out).size(), 4u) << run.out;
    for (Device& device : devices) {
        ASSERT_EQ(records.count(device.link), 1u) << device.link << "\n" << run.out;
        const Json& record = records[device.link];
        EXPECT_EQ(record["result"], "done");
        EXPECT_EQ(record["exit_code"], 0);
        EXPECT_EQ(record["blocks"], kDemoBlocks);
        EXPECT_TRUE(record["usb"].is_null());  // a pty
        EXPECT_EQ(device.stop_and_read_flash(), expected_flash(image)) << device.link;
        EXPECT_EQ(device.summary_count("block"), kDemoBlocks) << device.link;
        EXPECT_EQ(device.summary_count("reset"), 1) << device.link;
    }

    expect_lines_prefixed(run.err, ports);
    std::vector<SummaryRow> rows = summary_rows(run.err);
    ASSERT_EQ(rows.size(), 4u) << run.err;
    for (const SummaryRow& row : rows) {
        EXPECT_EQ(records.count(row.port), 1u) << row.port;
        EXPECT_EQ(row.serial, "-");  // ptys have no USB identity
        EXPECT_EQ(row.result, "done");
    }

    // The detailed log: every line names its device, and every device has its lines.
    std::vector<std::string> log_lines = lines_of(read_text(dir.file("detail.log")));
    std::map<std::string, int> per_port;
    for (const std::string& line : log_lines) {
        bool prefixed = false;
        for (const std::string& port : ports) {
            if (line.rfind(port + ": ", 0) == 0) {
                prefixed = true;
                ++per_port[port];
            }
        }
        EXPECT_TRUE(prefixed) << "log line without its port: " << line;
    }
    EXPECT_EQ(per_port.size(), 4u);
}

INSTANTIATE_TEST_SUITE_P(Station, FleetTest, ::testing::ValuesIn(kFleetCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Paced like the real line, four devices at once each end done with the image in flash. How
// their time compares with one device's is the benchmark's figure, not a test's.
TEST(Station, FourPacedDevicesAtOnce) {
    TempDir dir;
    Bytes image = make_firmware(kDemoSize);
    std::string firmware = write_firmware(dir, "firmware.bin", image);

    std::list<Device> devices;
    ASSERT_TRUE(start_devices(dir, {{"devA", {}}, {"devB", {}}, {"devC", {}}, {"devD", {}}}, &devices));
    auto start = Clock::now();
    FlashRun four = run_flash({"--port", dir.file("dev?"), "-q", "--json", "-", firmware}, 40000);
    double four_s = std::chrono::duration<double>(Clock::now() - start).count();

    EXPECT_EQ(four.exit_code, 0) << four.err;
    std::vector<Json> records = parse_records(four.out);
    EXPECT_EQ(records.size(), 4u);
    for (const Json& record : records) {
        EXPECT_EQ(record["result"], "done") << record.dump();
    }
    for (Device& device : devices) {
        EXPECT_EQ(device.stop_and_read_flash(), expected_flash(image)) << device.link;
    }
    EXPECT_GT(four_s, 5.0) << "the devices were not paced";
}

// ---------------------------------------------------------------------------------------
// Devices that fail or come late beside healthy ones: each ends on its own, exit 8.

struct MixDevice {
    DeviceSetup setup;
    const char* result;
    int exit_code;
    int resets;  // the resets its simulator took
};

struct MixCase {
    const char* name;
    std::vector<MixDevice> devices;
    std::vector<std::string> plain_files;  // files beside the links that the pattern also matches
    std::vector<std::string> tool_args;
};

const MixCase kMixCases[] = {
    {"wrong_crc_late_and_normal",
     {{{"devA", {"--no-pacing", "--wrong-crc"}}, "crc_mismatch", 6, 0},
      {{"devB", {"--no-pacing", "--power-on-delay", "3000"}}, "done", 0, 1},
      {{"devC", {"--no-pacing"}}, "done", 0, 1},
      {{"devD", {"--no-pacing"}}, "done", 0, 1}},
     {},
     {}},
    // One device's --wait runs out while the others finish.
    {"one_never_answers",
     {{{"devA", {"--no-pacing", "--power-on-delay", "60000"}}, "no_device", 4, 0},
      {{"devB", {"--no-pacing", "--power-on-delay", "1000"}}, "done", 0, 1}},
     {},
     {"--wait", "2"}},
    {"pattern_also_matches_a_plain_file",
     {{{"devA", {"--no-pacing"}}, "done", 0, 1}, {{"devB", {"--no-pacing"}}, "done", 0, 1}},
     {"devZ"},
     {}},
};

void PrintTo(const MixCase& c, std::ostream* out) {
    *out << c.name;
}

class MixTest : public ::testing::TestWithParam<MixCase> {};

TEST_P(MixTest, EachDeviceEndsOnItsOwnAndTheRunFails) {
    const MixCase& mix = GetParam();
    TempDir dir;
    Bytes image = make_firmware(kSmallSize);
    std::string firmware = write_firmware(dir, "firmware.bin", image);
    std::vector<DeviceSetup> setups;
    for (const MixDevice& device : mix.devices) {
        setups.push_back(device.setup);
    }
    std::list<Device> devices;
    ASSERT_TRUE(start_devices(dir, setups, &devices));
    std::vector<std::string> ports;
    for (const Device& device : devices) {
        ports.push_back(device.link);
    }
    for (const std::string& name : mix.plain_files) {
        write_bytes(dir.file(name), Bytes(10, 0x55));
        ports.push_back(dir.file(name));
    }

    std::vector<std::string> args = {"--port", dir.file("dev?"), "--json", "-"};
    args.insert(args.end(), mix.tool_args.begin(), mix.tool_args.end());
    args.push_back(firmware);
    FlashRun run = run_flash(args, kQuickLimitMs);

    EXPECT_EQ(run.exit_code, 8) << run.err;
    std::map<std::string, Json> records = records_by_port(run.out);
    EXPECT_EQ(records.size(), ports.size()) << run.out;
    auto device = devices.begin();
    for (const MixDevice& expected : mix.devices) {
        const std::string& port = device->link;
        ASSERT_EQ(records.count(port), 1u) << port;
        EXPECT_EQ(records[port]["result"], expected.result) << port;
        EXPECT_EQ(records[port]["exit_code"], expected.exit_code) << port;
        Bytes flash = device->stop_and_read_flash();
        EXPECT_EQ(device->summary_count("reset"), expected.resets) << port;
        if (expected.exit_code == 0) {
            EXPECT_EQ(flash, expected_flash(image)) << port;
        }
        ++device;
    }
    for (const std::string& name : mix.plain_files) {
        ASSERT_EQ(records.count(dir.file(name)), 1u);
        EXPECT_EQ(records[dir.file(name)]["result"], "port_error");
        EXPECT_EQ(records[dir.file(name)]["exit_code"], 3);
    }

    expect_lines_prefixed(run.err, ports);
    std::vector<SummaryRow> rows = summary_rows(run.err);
    EXPECT_EQ(rows.size(), ports.size()) << run.err;
    for (const SummaryRow& row : rows) {
        ASSERT_EQ(records.count(row.port), 1u) << row.port;
        EXPECT_EQ(row.result, records[row.port]["result"].get<std::string>()) << row.port;
    }
}

INSTANTIATE_TEST_SUITE_P(Station, MixTest, ::testing::ValuesIn(kMixCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Ctrl+C with several devices (no watch): every update stops, each record says so, the
// summary still comes, exit 130.
TEST(Station, InterruptStopsEveryDevice) {
    TempDir dir;
    Bytes image = make_firmware(kDemoSize);
    std::string firmware = write_firmware(dir, "firmware.bin", image);
    std::list<Device> devices;
    ASSERT_TRUE(start_devices(dir, {{"devA", kSlowDevice}, {"devB", kSlowDevice}}, &devices));
    Child tool;
    ASSERT_TRUE(tool.start(VXT7_FLASH_PATH, {"--port", dir.file("dev?"), "--json", "-", firmware}));
    tool.pump(kQuickLimitMs, [&] {
        return progress_lines(tool.err, dir.file("devA")) >= 2 && progress_lines(tool.err, dir.file("devB")) >= 2;
    });
    tool.signal(SIGINT);
    EXPECT_EQ(tool.wait_exit(5000), 130) << tool.err;

    std::map<std::string, Json> records = records_by_port(tool.out);
    ASSERT_EQ(records.size(), 2u) << tool.out;
    for (Device& device : devices) {
        EXPECT_EQ(records[device.link]["result"], "interrupted") << device.link;
        EXPECT_EQ(records[device.link]["exit_code"], 130);
        EXPECT_GT(records[device.link]["blocks"].get<int>(), 0);
        EXPECT_LT(records[device.link]["blocks"].get<int>(), kDemoBlocks);
        device.stop_and_read_flash();
        EXPECT_EQ(device.summary_count("reset"), 0) << device.link;
    }
    std::vector<SummaryRow> rows = summary_rows(tool.err);
    ASSERT_EQ(rows.size(), 2u) << tool.err;
    EXPECT_EQ(rows[0].result, "interrupted");
    EXPECT_EQ(rows[1].result, "interrupted");
}

// ---------------------------------------------------------------------------------------
// Choosing the ports fails before any is opened: exit 2, nothing sent to the device there.

struct ChoiceCase {
    const char* name;
    std::vector<std::string> ports;
    const char* message;
};

const ChoiceCase kChoiceCases[] = {
    {"all_without_usb_ports", {"--all"}, "no USB serial port found"},
    {"all_with_port", {"--all", "--port", "DIR/devA"}, "--all and --port do not go together"},
    {"one_pattern_matches_nothing", {"--port", "DIR/devA", "--port", "DIR/nothing*"}, "no port matches"},
};

void PrintTo(const ChoiceCase& c, std::ostream* out) {
    *out << c.name;
}

class ChoiceTest : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(ChoiceTest, UsageErrorBeforeAnyPortIsOpened) {
    TempDir dir;
    std::string firmware = write_firmware(dir, "firmware.bin", make_firmware(kSmallSize));
    std::list<Device> devices;
    ASSERT_TRUE(start_devices(dir, {{"devA", {"--no-pacing"}}}, &devices));
    std::vector<std::string> args = in_dir(dir, GetParam().ports);
    args.insert(args.end(), {"--json", "-", firmware});
    FlashRun run = run_flash(args, kQuickLimitMs);

    EXPECT_EQ(run.exit_code, 2) << run.err;
    EXPECT_NE(run.err.find(GetParam().message), std::string::npos) << run.err;
    EXPECT_TRUE(run.out.empty()) << run.out;
    devices.front().stop_and_read_flash();
    EXPECT_EQ(devices.front().summary_count("requests"), 0);
}

INSTANTIATE_TEST_SUITE_P(Station, ChoiceTest, ::testing::ValuesIn(kChoiceCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// Watch mode.

// A vxt7-flash --watch run, its records in a file read while it runs.
struct WatchRun {
    Child tool;
    std::string json;

    bool start(const TempDir& dir, const std::string& firmware, std::vector<std::string> extra = {}) {
        json = dir.file("watch.json");
        std::vector<std::string> args = {"--watch", "--port", dir.file("dev?"), "--json", json};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(firmware);
        return tool.start(VXT7_FLASH_PATH, args);
    }
    // The whole lines written so far (a record may be half written when read).
    std::vector<Json> records() const {
        std::string text = read_text(json);
        return parse_records(text.substr(0, text.rfind('\n') + 1));
    }
    // Reads the tool's output meanwhile, so it never blocks on a full pipe.
    bool await_records(std::size_t count, int ms = kQuickLimitMs) {
        tool.pump(ms, [&] { return records().size() >= count || tool.exited_now(); });
        return records().size() >= count;
    }
    void settle(int ms) {
        tool.pump(ms, [] { return false; });
    }
    // Ends the watch as Ctrl+C (or a closed terminal: SIGHUP) would; its exit status.
    int interrupt(int signal = SIGINT) {
        tool.signal(signal);
        return tool.wait_exit(10000);
    }
};

TEST(Watch, UpdatesEachDeviceOnceAsItAppears) {
    TempDir dir;
    Bytes image = make_firmware(kSmallSize);
    std::string firmware = write_firmware(dir, "firmware.bin", image);
    WatchRun watch;
    ASSERT_TRUE(watch.start(dir, firmware));
    watch.settle(500);

    std::list<Device> devices;
    ASSERT_TRUE(start_devices(dir, {{"devA", {"--no-pacing"}}}, &devices));
    ASSERT_TRUE(watch.await_records(1)) << watch.tool.err;
    watch.settle(500);
    ASSERT_TRUE(start_devices(dir, {{"devB", {"--no-pacing"}}}, &devices));
    ASSERT_TRUE(watch.await_records(2)) << watch.tool.err;
    watch.settle(1200);  // both stay plugged in: neither may be updated again

    EXPECT_EQ(watch.interrupt(), 0) << watch.tool.err;
    EXPECT_NE(watch.tool.err.find("watch ended: 2 done, 0 failed, 0 interrupted"), std::string::npos)
        << watch.tool.err;
    std::vector<Json> records = watch.records();
    ASSERT_EQ(records.size(), 2u);
    auto device = devices.begin();
    for (const Json& record : records) {
        EXPECT_EQ(record["port"], device->link);
        std::string result_line = device->link + ": updated, verified";
        std::size_t first = watch.tool.err.find(result_line);
        EXPECT_NE(first, std::string::npos) << watch.tool.err;
        EXPECT_EQ(watch.tool.err.find(result_line, first + 1), std::string::npos) << "one result line a device";
        EXPECT_EQ(record["result"], "done");
        EXPECT_EQ(record["blocks"], kSmallBlocks);
        EXPECT_EQ(device->stop_and_read_flash(), expected_flash(image));
        EXPECT_EQ(device->summary_count("block"), kSmallBlocks) << device->link;
        EXPECT_EQ(device->summary_count("reset"), 1) << device->link;
        ++device;
    }
    expect_lines_prefixed(watch.tool.err, {dir.file("devA"), dir.file("devB")});
}

// A port without a USB identity is a new device once it has gone away and come back; one
// present before the watch starts is updated too. A closed terminal (SIGHUP) ends the watch
// as Ctrl+C does: the totals, then 0.
TEST(Watch, PortThatComesBackIsUpdatedAgain) {
    TempDir dir;
    Bytes image = make_firmware(kSmallSize);
    std::string firmware = write_firmware(dir, "firmware.bin", image);
    std::list<Device> first;
    ASSERT_TRUE(start_devices(dir, {{"devA", {"--no-pacing"}}}, &first));
    WatchRun watch;
    ASSERT_TRUE(watch.start(dir, firmware));
    ASSERT_TRUE(watch.await_records(1)) << watch.tool.err;
    EXPECT_EQ(first.front().stop_and_read_flash(), expected_flash(image));
    watch.settle(1000);  // gone for several scans

    std::list<Device> again;
    ASSERT_TRUE(start_devices(dir, {{"devA", {"--no-pacing"}}}, &again));
    ASSERT_TRUE(watch.await_records(2)) << watch.tool.err;
    watch.settle(1000);
    EXPECT_EQ(watch.interrupt(SIGHUP), 0) << watch.tool.err;
    EXPECT_NE(watch.tool.err.find("watch ended: 2 done, 0 failed, 0 interrupted"), std::string::npos)
        << watch.tool.err;
    std::vector<Json> records = watch.records();
    ASSERT_EQ(records.size(), 2u);
    for (const Json& record : records) {
        EXPECT_EQ(record["port"], dir.file("devA"));
        EXPECT_EQ(record["result"], "done");
    }
    EXPECT_EQ(again.front().stop_and_read_flash(), expected_flash(image));
    EXPECT_EQ(again.front().summary_count("block"), kSmallBlocks);
}

// --wait counts from the device's appearance, not from the watch's start; a failed device
// makes the watch end with 8.
TEST(Watch, WaitCountsFromAppearanceAndFailuresAreCounted) {
    TempDir dir;
    Bytes image = make_firmware(kSmallSize);
    std::string firmware = write_firmware(dir, "firmware.bin", image);
    WatchRun watch;
    ASSERT_TRUE(watch.start(dir, firmware, {"--wait", "2"}));
    watch.settle(2500);

    std::list<Device> devices;
    ASSERT_TRUE(start_devices(dir, {{"devA", {"--no-pacing", "--power-on-delay", "1000"}}}, &devices));
    ASSERT_TRUE(watch.await_records(1)) << watch.tool.err;
    ASSERT_TRUE(start_devices(dir, {{"devB", {"--no-pacing", "--wrong-crc"}}}, &devices));
    ASSERT_TRUE(watch.await_records(2)) << watch.tool.err;

    EXPECT_EQ(watch.interrupt(), 8) << watch.tool.err;
    EXPECT_NE(watch.tool.err.find("watch ended: 1 done, 1 failed, 0 interrupted"), std::string::npos)
        << watch.tool.err;
    std::vector<Json> records = watch.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]["port"], dir.file("devA"));
    EXPECT_EQ(records[0]["result"], "done");
    EXPECT_EQ(records[1]["port"], dir.file("devB"));
    EXPECT_EQ(records[1]["result"], "crc_mismatch");
    EXPECT_EQ(records[1]["exit_code"], 6);
}

// Ctrl+C during a (paced) update: that update ends "interrupted" at once, the finished
// one stays done, the watch ends with 8.
TEST(Watch, InterruptDuringAnUpdate) {
    TempDir dir;
    Bytes image = make_firmware(kDemoSize);
    std::string firmware = write_firmware(dir, "firmware.bin", image);
    WatchRun watch;
    ASSERT_TRUE(watch.start(dir, firmware));
    std::list<Device> devices;
    ASSERT_TRUE(start_devices(dir, {{"devA", {"--no-pacing"}}}, &devices));
    ASSERT_TRUE(watch.await_records(1)) << watch.tool.err;
    ASSERT_TRUE(start_devices(dir, {{"devB", {}}}, &devices));
    // Its third progress line: a fifth or so of the image written.
    watch.tool.pump(kQuickLimitMs, [&] { return progress_lines(watch.tool.err, dir.file("devB")) >= 3; });
    ASSERT_GE(progress_lines(watch.tool.err, dir.file("devB")), 3) << watch.tool.err;

    auto interrupted_at = Clock::now();
    EXPECT_EQ(watch.interrupt(), 8) << watch.tool.err;
    double ending_s = std::chrono::duration<double>(Clock::now() - interrupted_at).count();
    EXPECT_LT(ending_s, 2.0);
    EXPECT_NE(watch.tool.err.find("watch ended: 1 done, 0 failed, 1 interrupted"), std::string::npos)
        << watch.tool.err;
    std::vector<Json> records = watch.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]["result"], "done");
    EXPECT_EQ(records[1]["port"], dir.file("devB"));
    EXPECT_EQ(records[1]["result"], "interrupted");
    EXPECT_EQ(records[1]["exit_code"], 130);
    EXPECT_LT(records[1]["blocks"].get<int>(), kDemoBlocks);

    Device& late = devices.back();
    late.stop_and_read_flash();
    EXPECT_EQ(late.summary_count("reset"), 0);
    EXPECT_LT(late.summary_count("block"), kDemoBlocks);
}

// A device pulled out mid-update fails with the line lost; plugged in again it is updated.
TEST(Watch, DevicePulledOutMidUpdateIsUpdatedWhenBack) {
    TempDir dir;
    Bytes image = make_firmware(kDemoSize);
    std::string firmware = write_firmware(dir, "firmware.bin", image);
    WatchRun watch;
    ASSERT_TRUE(watch.start(dir, firmware));
    std::list<Device> first;
    ASSERT_TRUE(start_devices(dir, {{"devA", kSlowDevice}}, &first));
    watch.tool.pump(kQuickLimitMs, [&] { return progress_lines(watch.tool.err, dir.file("devA")) >= 3; });
    ASSERT_GE(progress_lines(watch.tool.err, dir.file("devA")), 3) << watch.tool.err;
    first.front().stop_and_read_flash();
    ASSERT_TRUE(watch.await_records(1, 5000)) << watch.tool.err;
    EXPECT_EQ(watch.records()[0]["result"], "line_lost");
    EXPECT_EQ(watch.records()[0]["exit_code"], 5);
    watch.settle(600);

    std::list<Device> again;
    ASSERT_TRUE(start_devices(dir, {{"devA", {"--no-pacing"}}}, &again));
    ASSERT_TRUE(watch.await_records(2)) << watch.tool.err;
    EXPECT_EQ(watch.interrupt(), 8) << watch.tool.err;
    EXPECT_NE(watch.tool.err.find("watch ended: 1 done, 1 failed, 0 interrupted"), std::string::npos)
        << watch.tool.err;
    EXPECT_EQ(watch.records()[1]["result"], "done");
    EXPECT_EQ(again.front().stop_and_read_flash(), expected_flash(image));
}

}  // namespace
