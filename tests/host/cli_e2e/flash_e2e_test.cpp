// vxt7-flash updating one simulated device through the real binary: a whole update, an
// Intel HEX firmware, each way an update ends, an interrupt, a held port, bad command
// lines and firmware files, and what the output looks like on a pipe and on a terminal.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/time.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <regex>
#include <sstream>

#include "flash_harness.h"

namespace flash_e2e {
namespace {

constexpr std::size_t kSmallSize = 50000;           // four blocks: an update in a fraction of a second
constexpr std::size_t kDemoBlocks = 51;             // kDemoSize in whole blocks
constexpr std::size_t kInterruptSize = 12 * kBlock;  // long enough, paced, to be caught mid-way
constexpr double kMaxToolCpuSeconds = 0.5;  // a tool that waits, not spins

std::string shell_quoted(const std::string& text) {
    return "'" + text + "'";
}

// The binary as Intel HEX from 0x08008000, the way a build would make it.
bool write_hex(const std::string& binary, const std::string& hex) {
    std::string command =
        "objcopy -I binary -O ihex --change-addresses 0x08008000 " + shell_quoted(binary) + " " + shell_quoted(hex);
    return std::system(command.c_str()) == 0;
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// CPU time of the children this process has reaped so far.
double children_cpu_seconds() {
    struct rusage usage;
    getrusage(RUSAGE_CHILDREN, &usage);
    auto seconds = [](const struct timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// A request the device's log shows: "  0.405994 request 3: write block 0x800c000 ...".
struct LoggedRequest {
    double time = 0;
    int number = 0;
    std::string what;
};

std::vector<LoggedRequest> logged_requests(const std::string& log) {
    std::vector<LoggedRequest> requests;
    for (const std::string& line : lines_of(log)) {
        LoggedRequest request;
        int what_at = 0;
        if (std::sscanf(line.c_str(), " %lf request %d: %n", &request.time, &request.number, &what_at) == 2 &&
            what_at > 0) {
            request.what = line.substr(static_cast<std::size_t>(what_at));
            requests.push_back(request);
        }
    }
    return requests;
}

// Counts the opens of a device's tty from its creation on, so a test can tell the tool
// never opened the port.
struct OpenWatch {
    int fd = -1;
    explicit OpenWatch(const std::string& link) {
        char node[PATH_MAX];
        fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd >= 0 && (!realpath(link.c_str(), node) || inotify_add_watch(fd, node, IN_OPEN) < 0)) {
            close(fd);
            fd = -1;
        }
    }
    ~OpenWatch() {
        if (fd >= 0) {
            close(fd);
        }
    }
    int opens() const {
        int count = 0;
        alignas(struct inotify_event) char buffer[4096];
        ssize_t n;
        while ((n = read(fd, buffer, sizeof buffer)) > 0) {
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
                count += (event->mask & IN_OPEN) ? 1 : 0;
                at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
            }
        }
        return count;
    }
};

// One run of the tool against a device, its record taken from standard output.
struct Update {
    FlashRun run;
    Json record;  // the run's one record; null when there was not exactly one
    double wall_seconds = 0;
    double cpu_seconds = 0;
};

Update update(const Device& device, const std::string& firmware, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"-p", device.link, "--json", "-"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(firmware);
    Update result;
    double cpu_before = children_cpu_seconds();
    Clock::time_point start = Clock::now();
    result.run = run_flash(args);
    result.wall_seconds = seconds_since(start);
    result.cpu_seconds = children_cpu_seconds() - cpu_before;
    std::vector<Json> records = parse_records(result.run.out);
    if (records.size() == 1 && records[0].is_object()) {
        result.record = records[0];
    }
    return result;
}

// --- every way one device's update ends ----------------------------------------------

struct Ending {
    Update update;
    Bytes image;
    Bytes flash;  // the device's flash once it has been stopped
};

struct OutcomeCase {
    const char* name;
    std::vector<std::string> sim_args;
    std::vector<std::string> tool_args;
    bool device_holds_image;  // the device starts with the extended image in its flash
    int exit_code;
    const char* result;
    double max_seconds;
    void (*check)(const Ending&, const Device&);
};

void check_done(const Ending& end, const Device& device) {
    const Json& record = end.update.record;
    EXPECT_EQ(record["remote_crc"], record["local_crc"]);
    EXPECT_EQ(record["blocks"], 4);
    EXPECT_EQ(record["resends"], 0);
    EXPECT_TRUE(end.flash == expected_flash(end.image));
    EXPECT_EQ(device.summary_count("reset"), 1);
}

void check_wrong_crc(const Ending& end, const Device& device) {
    const Json& record = end.update.record;
    ASSERT_TRUE(record["remote_crc"].is_number());
    EXPECT_NE(record["remote_crc"], record["local_crc"]);
    EXPECT_EQ(record["blocks"], 4);
    EXPECT_EQ(device.summary_count("reset"), 0);
    EXPECT_NE(end.update.run.err.find("not reset"), std::string::npos) << end.update.run.err;
}

void check_no_device(const Ending& end, const Device& device) {
    EXPECT_TRUE(end.update.record["remote_crc"].is_null());
    // The second spent asking for the boot loader is link time, as a failed block's time is program time.
    EXPECT_GT(end.update.record["seconds"]["link"].get<double>(), 0.9) << end.update.record.dump();
    EXPECT_EQ(end.update.record["blocks"], 0);
    EXPECT_EQ(device.summary_count("requests"), 0);
}

void check_line_lost(const Ending& end, const Device&) {
    EXPECT_TRUE(end.update.record["remote_crc"].is_null());
    EXPECT_LT(end.update.record["blocks"].get<int>(), 4);
}

// A dropped acknowledgement of block 2 (request 3) is sent again after the adaptive
// time-out, a second or so, not after the first block's 10 s.
void check_dropped_ack(const Ending& end, const Device& device) {
    const Json& record = end.update.record;
    EXPECT_EQ(record["resends"], 1);
    EXPECT_EQ(record["blocks"], 4);
    EXPECT_TRUE(end.flash == expected_flash(end.image));
    std::vector<LoggedRequest> requests = logged_requests(device.log());
    ASSERT_GE(requests.size(), 4u) << device.log();
    EXPECT_EQ(requests[2].what, requests[3].what) << "request 4 should repeat the unanswered block";
    double gap = requests[3].time - requests[2].time;
    EXPECT_GT(gap, 0.8);
    EXPECT_LT(gap, 2.0);
}

void check_reset_unconfirmed(const Ending& end, const Device& device) {
    const Json& record = end.update.record;
    EXPECT_EQ(record["remote_crc"], record["local_crc"]);
    double reset = record["seconds"]["reset"].get<double>();
    EXPECT_GT(reset, 0.9);
    EXPECT_LT(reset, 1.5);
    int resets = device.summary_count("reset");
    EXPECT_GE(resets, 8);
    EXPECT_LE(resets, 12);
    EXPECT_TRUE(end.flash == expected_flash(end.image));
}

void check_verified(const Ending& end, const Device& device) {
    EXPECT_EQ(end.update.record["remote_crc"], end.update.record["local_crc"]);
    EXPECT_EQ(end.update.record["blocks"], 0);
    EXPECT_EQ(device.summary_count("block"), 0);
    EXPECT_EQ(device.summary_count("reset"), 0);
    EXPECT_TRUE(end.flash == expected_flash(end.image));
}

void check_verify_mismatch(const Ending& end, const Device& device) {
    EXPECT_NE(end.update.record["remote_crc"], end.update.record["local_crc"]);
    EXPECT_EQ(end.update.record["blocks"], 0);
    EXPECT_EQ(device.summary_count("block"), 0);
    EXPECT_EQ(device.summary_count("reset"), 0);
    EXPECT_TRUE(end.flash == Bytes(kFlashSize, 0xFF));
}

const OutcomeCase kOutcomeCases[] = {
    {"app_talks_right_behind_reset_answer", {"--after-reset", "app", "--banner-delay", "0"}, {}, false, 0, "done", 5,
     check_done},
    // Request 1 is the link probe of a device powered from the start; request 1 + k is block k.
    {"dropped_block_ack_is_resent_after_a_second", {"--ignore-request", "3"}, {}, false, 0, "done", 5,
     check_dropped_ack},
    {"wrong_crc_is_not_reset", {"--wrong-crc"}, {}, false, 6, "crc_mismatch", 5, check_wrong_crc},
    {"no_device_within_wait", {"--power-on-delay", "60000"}, {"--wait", "1"}, false, 4, "no_device", 3,
     check_no_device},
    // The first block waits up to 10 s for its answer: a hang-up there must end it at once.
    {"line_lost_on_first_block", {"--hangup-after", "2"}, {}, false, 5, "line_lost", 2, check_line_lost},
    {"line_lost_on_later_block", {"--hangup-after", "3"}, {}, false, 5, "line_lost", 2, check_line_lost},
    {"reset_never_answered", {"--ignore-resets"}, {}, false, 7, "reset_unconfirmed", 5, check_reset_unconfirmed},
    {"verify_only_on_device_holding_image", {}, {"--verify-only"}, true, 0, "verified", 5, check_verified},
    {"verify_only_on_erased_device", {}, {"--verify-only"}, false, 6, "crc_mismatch", 5, check_verify_mismatch},
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const OutcomeCase& c, std::ostream* out) {
    *out << c.name;
}

class UpdateOutcome : public testing::TestWithParam<OutcomeCase> {};

TEST_P(UpdateOutcome, ExitCodeRecordAndDevice) {
    const OutcomeCase& c = GetParam();
    TempDir dir;
    Ending end;
    end.image = make_firmware(kSmallSize);
    std::string firmware = write_firmware(dir, "fw.bin", end.image);
    std::vector<std::string> sim_args = {"--no-pacing"};
    sim_args.insert(sim_args.end(), c.sim_args.begin(), c.sim_args.end());
    if (c.device_holds_image) {
        sim_args.push_back("--flash-in");
        sim_args.push_back(write_firmware(dir, "held.bin", extended(end.image)));
    }
    Device device;
    ASSERT_TRUE(device.start(dir, "dev", sim_args)) << device.process.out << device.process.err;

    end.update = update(device, firmware, c.tool_args);
    end.flash = device.stop_and_read_flash();

    const Update& run = end.update;
    EXPECT_EQ(run.run.exit_code, c.exit_code) << run.run.err;
    ASSERT_TRUE(run.record.is_object()) << "stdout: " << run.run.out;
    EXPECT_EQ(run.record["result"], c.result);
    EXPECT_EQ(run.record["exit_code"], c.exit_code);
    EXPECT_EQ(run.record["port"], device.link);
    EXPECT_LT(run.wall_seconds, c.max_seconds);
    EXPECT_LT(run.cpu_seconds, kMaxToolCpuSeconds);
    c.check(end, device);
}

INSTANTIATE_TEST_SUITE_P(Cases, UpdateOutcome, testing::ValuesIn(kOutcomeCases),
                         [](const testing::TestParamInfo<OutcomeCase>& info) { return info.param.name; });

// --- whole updates ---------------------------------------------------------------------

// The demo image at the line's own pace, as the window tool would send it.
TEST(FlashUpdate, WholeDemoImagePaced) {
    TempDir dir;
    Bytes image = make_firmware(kDemoSize);
    std::string firmware = write_firmware(dir, "demo.bin", image);
    std::string record_file = dir.file("records.jsonl");
    std::string log_file = dir.file("tool.log");
    Device device;
    ASSERT_TRUE(device.start(dir, "dev"));

    FlashRun run = run_flash({"-p", device.link, "--json", record_file, "--log", log_file, firmware});
    Bytes flash = device.stop_and_read_flash();

    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_TRUE(run.out.empty()) << run.out;
    std::vector<Json> records = parse_records(read_text(record_file));
    ASSERT_EQ(records.size(), 1u);
    const Json& record = records[0];
    EXPECT_EQ(record["result"], "done");
    EXPECT_EQ(record["exit_code"], 0);
    EXPECT_EQ(record["blocks"], kDemoBlocks);
    EXPECT_EQ(record["resends"], 0);
    EXPECT_TRUE(record["remote_crc"].is_number());
    EXPECT_EQ(record["remote_crc"], record["local_crc"]);
    EXPECT_TRUE(record["usb"].is_null());
    EXPECT_EQ(record["firmware"]["format"], "bin");
    EXPECT_EQ(record["firmware"]["size"], kDemoSize);
    EXPECT_EQ(record["firmware"]["extended_size"], kDemoBlocks * kBlock);
    EXPECT_TRUE(std::regex_match(record["started"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z)")))
        << record["started"];
    EXPECT_EQ(record["version"], "1.1.0");
    EXPECT_TRUE(std::regex_match(run_flash({"--version"}).out,
                                 std::regex(R"(vxt7-flash 1\.1\.0( \(git [0-9a-f]{7,40}(-dirty)?\))?\n)")))
        << run_flash({"--version"}).out;
    EXPECT_TRUE(flash == expected_flash(image));
    EXPECT_EQ(device.summary_count("block"), static_cast<int>(kDemoBlocks));
    // The reset goes again after 100 ms without its answer; on a busy machine a paced run's
    // answer can come that late, so a second one is no fault here.
    EXPECT_GE(device.summary_count("reset"), 1);
    EXPECT_LE(device.summary_count("reset"), 2);

    std::string log = read_text(log_file);
    EXPECT_NE(log.find("CONTACTING..."), std::string::npos);
    EXPECT_NE(log.find("REMOTE DEVICE LINK ESTABLISHED"), std::string::npos);
    std::size_t sent_ok = 0;
    for (const std::string& line : lines_of(log)) {
        sent_ok += line.rfind("PROG ADDR ", 0) == 0 && line.find(" - SENT - - OK") != std::string::npos;
    }
    EXPECT_EQ(sent_ok, kDemoBlocks) << log;
    EXPECT_NE(log.find("CRCs match"), std::string::npos);
    EXPECT_NE(log.find("Resetting target"), std::string::npos);
}

// A HEX image leaves its gaps and the rest of its last block erased, not zero.
TEST(FlashUpdate, IntelHexFirmware) {
    TempDir dir;
    Bytes image = make_firmware(kSmallSize);
    std::string binary = write_firmware(dir, "fw.bin", image);
    std::string hex = dir.file("fw.hex");
    ASSERT_TRUE(write_hex(binary, hex));
    Device device;
    ASSERT_TRUE(device.start(dir, "dev", {"--no-pacing"}));

    Update run = update(device, hex);
    Bytes flash = device.stop_and_read_flash();

    EXPECT_EQ(run.run.exit_code, 0) << run.run.err;
    ASSERT_TRUE(run.record.is_object()) << run.run.out;
    EXPECT_EQ(run.record["result"], "done");
    EXPECT_EQ(run.record["firmware"]["format"], "hex");
    EXPECT_EQ(run.record["firmware"]["size"], kSmallSize);
    EXPECT_EQ(run.record["firmware"]["extended_size"], extended(image).size());
    EXPECT_EQ(run.record["remote_crc"], run.record["local_crc"]);
    EXPECT_TRUE(flash == expected_flash(image, 0xFF));
    EXPECT_NE(run.run.err.find(hex + ": Intel HEX, 50000 bytes from 0x08008000, 4 blocks"), std::string::npos)
        << run.run.err;
}

// A raw binary whose first byte is ':' is flashed as it is: by its .bin name, or by --format bin.
TEST(FlashUpdate, BinaryStartingWithAColon) {
    TempDir dir;
    Bytes image = make_firmware(kSmallSize);
    image[0] = ':';
    struct Case {
        const char* name;
        std::vector<std::string> args;
    } cases[] = {{"colon.bin", {}}, {"colon.img", {"--format", "bin"}}};
    for (const Case& c : cases) {
        std::string firmware = write_firmware(dir, c.name, image);
        Device device;
        ASSERT_TRUE(device.start(dir, std::string("dev-") + c.name, {"--no-pacing"}));
        Update run = update(device, firmware, c.args);
        Bytes flash = device.stop_and_read_flash();
        EXPECT_EQ(run.run.exit_code, 0) << c.name << ": " << run.run.err;
        ASSERT_TRUE(run.record.is_object()) << run.run.out;
        EXPECT_EQ(run.record["firmware"]["format"], "bin") << c.name;
        EXPECT_NE(run.run.err.find(firmware + ": raw binary, 50000 bytes"), std::string::npos) << run.run.err;
        EXPECT_TRUE(flash == expected_flash(image)) << c.name;
    }
}

bool shows_progress(const std::string& err) {
    static const std::regex progressed("programming +[1-9][0-9]*%");
    return std::regex_search(err, progressed);
}

// A signal mid-update: SIGINT (Ctrl+C), SIGTERM and SIGHUP (a closed terminal) end it the
// same way and leave the device in its boot loader, ready for the next run. A SIGHUP ignored
// at start (nohup) stays ignored: that run goes on to the end.
struct SignalCase {
    const char* name;
    int signal;
    bool nohup;
    int exit_code;
};

const SignalCase kSignalCases[] = {
    {"sigint", SIGINT, false, 130},
    {"sigterm", SIGTERM, false, 130},
    {"sighup", SIGHUP, false, 130},
    {"sighup_under_nohup", SIGHUP, true, 0},
};

void PrintTo(const SignalCase& c, std::ostream* out) {
    *out << c.name;
}

class SignalTest : public ::testing::TestWithParam<SignalCase> {};

TEST_P(SignalTest, MidUpdateThenUpdateAgain) {
    const SignalCase& c = GetParam();
    TempDir dir;
    Bytes image = make_firmware(kInterruptSize);
    std::string firmware = write_firmware(dir, "fw.bin", image);
    Device device;
    ASSERT_TRUE(device.start(dir, "dev"));

    Child tool;
    std::vector<std::string> args = {"-p", device.link, "--json", "-", firmware};
    if (c.nohup) {
        args.insert(args.begin(), VXT7_FLASH_PATH);
    }
    ASSERT_TRUE(tool.start(c.nohup ? "/usr/bin/nohup" : VXT7_FLASH_PATH, args));
    tool.pump(kRunLimitMs, [&] { return shows_progress(tool.err) || tool.exited_now(); });
    ASSERT_FALSE(tool.exited_now()) << tool.err;
    tool.signal(c.signal);
    Clock::time_point interrupted_at = Clock::now();
    EXPECT_EQ(tool.wait_exit(), c.exit_code) << tool.err;
    std::vector<Json> first = parse_records(tool.out);
    ASSERT_EQ(first.size(), 1u) << tool.out;
    EXPECT_EQ(first[0]["exit_code"], c.exit_code);
    if (c.exit_code == 0) {
        EXPECT_EQ(first[0]["result"], "done");
        EXPECT_TRUE(device.stop_and_read_flash() == expected_flash(image));
        return;
    }
    EXPECT_LT(seconds_since(interrupted_at), 1.0);
    EXPECT_NE(tool.err.find("still in its boot loader"), std::string::npos) << tool.err;
    EXPECT_EQ(first[0]["result"], "interrupted");
    int blocks_before = first[0]["blocks"].get<int>();
    EXPECT_GT(blocks_before, 0);
    EXPECT_LT(blocks_before, static_cast<int>(kInterruptSize / kBlock));

    Update again = update(device, firmware);
    Bytes flash = device.stop_and_read_flash();
    EXPECT_EQ(again.run.exit_code, 0) << again.run.err;
    ASSERT_TRUE(again.record.is_object()) << again.run.out;
    EXPECT_EQ(again.record["result"], "done");
    EXPECT_TRUE(flash == expected_flash(image));
    // The interrupted run ended on a whole frame: the device saw no broken request, and
    // every block it took was one a run counted.
    EXPECT_EQ(device.summary_count("garbage bytes"), 0) << device.log();
    EXPECT_EQ(device.summary_count("block"),
              blocks_before + again.record["blocks"].get<int>() + again.record["resends"].get<int>());
}

INSTANTIATE_TEST_SUITE_P(FlashUpdate, SignalTest, ::testing::ValuesIn(kSignalCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A signal that comes once the update has ended (its record written) changes nothing: the
// exit code is still the one the record gives.
TEST(FlashUpdate, InterruptAfterTheEndKeepsTheRecordsExitCode) {
    TempDir dir;
    std::string firmware = write_firmware(dir, "fw.bin", make_firmware(kSmallSize));
    Device device;
    ASSERT_TRUE(device.start(dir, "dev", {"--no-pacing", "--wrong-crc"}));

    Child tool;
    ASSERT_TRUE(tool.start(VXT7_FLASH_PATH, {"-p", device.link, "--json", "-", firmware}));
    tool.pump(kRunLimitMs, [&] { return tool.out.find('\n') != std::string::npos || tool.exited_now(); });
    tool.signal(SIGINT);
    int status = tool.wait_exit();
    device.stop_and_read_flash();

    std::vector<Json> records = parse_records(tool.out);
    ASSERT_EQ(records.size(), 1u) << tool.out;
    EXPECT_EQ(records[0]["result"], "crc_mismatch");
    EXPECT_EQ(status, 6) << tool.err;
    EXPECT_EQ(records[0]["exit_code"], status);
}

// Another program that has the port open exclusively keeps the tool off it.
TEST(FlashUpdate, PortHeldByAnotherProgram) {
    TempDir dir;
    std::string firmware = write_firmware(dir, "fw.bin", make_firmware(kSmallSize));
    Device device;
    ASSERT_TRUE(device.start(dir, "dev", {"--no-pacing"}));
    int holder = open(device.link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(holder, 0) << std::strerror(errno);
    ASSERT_EQ(ioctl(holder, TIOCEXCL), 0) << std::strerror(errno);

    Update run = update(device, firmware, {"--wait", "1"});
    close(holder);
    device.stop_and_read_flash();

    // This test is the holder: named, waited for within --wait, then exit 3.
    std::string self = read_text("/proc/self/comm");
    self.pop_back();
    std::string holder_name = self + " (pid " + std::to_string(getpid()) + ")";
    EXPECT_EQ(run.run.exit_code, 3) << run.run.err;
    ASSERT_TRUE(run.record.is_object()) << run.run.out;
    EXPECT_EQ(run.record["result"], "port_error");
    EXPECT_NE(run.run.err.find("waiting for " + holder_name + " to release " + device.link + "\n"), std::string::npos)
        << run.run.err;
    EXPECT_NE(run.run.err.find(holder_name + " still holds " + device.link + " after 1 s"), std::string::npos)
        << run.run.err;
    EXPECT_GT(run.wall_seconds, 0.9);
    EXPECT_LT(run.wall_seconds, 4.0);
    EXPECT_EQ(device.summary_count("requests"), 0);
}

// --- bad command lines and firmware files ----------------------------------------------

struct UsageCase {
    const char* name;
    std::vector<std::string> args;  // "@name" stands for a file of the fixture
    const char* error;              // a part of the message on standard error
};

const UsageCase kUsageCases[] = {
    {"no_firmware", {"-p", "@link"}, "no firmware file given"},
    {"unknown_option", {"-p", "@link", "--bogus", "@good"}, "--bogus"},
    {"missing_file", {"-p", "@link", "@missing"}, "no such file"},
    {"empty_file", {"-p", "@link", "@empty"}, "empty file"},
    {"directory", {"-p", "@link", "@dir"}, "is a directory"},
    {"hex_bad_checksum", {"-p", "@link", "@badhex"}, "line 2: checksum"},
    {"binary_larger_than_flash", {"-p", "@link", "--flash-size", "0x10000", "@big"}, "too large"},
    // 0x8001 bytes fit 0x9000 of flash, their two whole blocks do not.
    {"last_block_beyond_flash", {"-p", "@link", "--flash-size", "0x9000", "@edge"}, "rounds up"},
    {"verify_only_with_changed_only", {"-p", "@link", "--verify-only", "--changed-only", "@good"}, "--verify-only"},
    {"verify_only_with_skip_if_current", {"-p", "@link", "--verify-only", "--skip-if-current", "@good"},
     "--verify-only"},
    {"port_pattern_matches_nothing", {"-p", "@nomatch", "@good"}, "no port matches"},
    {"unknown_format", {"-p", "@link", "--format", "srec", "@good"}, "--format"},
    {"binary_read_as_hex", {"-p", "@link", "--format", "hex", "@good"}, "line 1"},
    {"colon_binary_without_bin_name", {"-p", "@link", "@colon"}, "line 1"},
    // Whole-number options: a value that is no whole number, and one out of range, each said so.
    {"wait_fraction", {"-p", "@link", "--wait", "1.5", "@good"},
     "--wait: '1.5' is not a whole number: give 0 to 86400 seconds"},
    {"wait_word", {"-p", "@link", "--wait", "abc", "@good"}, "--wait: 'abc' is not a whole number"},
    {"wait_too_long", {"-p", "@link", "--wait", "86401", "@good"},
     "--wait: 86401 is out of range: give 0 to 86400 seconds"},
    {"wait_beyond_64_bits", {"-p", "@link", "--wait", "99999999999999999999999", "@good"}, "is out of range"},
    {"retries_fraction", {"-p", "@link", "--retries", "1.5", "@good"},
     "--retries: '1.5' is not a whole number: give 0 to 1000 resends"},
    {"retries_negative", {"-p", "@link", "--retries", "-1", "@good"}, "--retries: -1 is out of range"},
    {"block_timeout_word", {"-p", "@link", "--block-timeout", "abc", "@good"},
     "--block-timeout: 'abc' is not a whole number: give 1 to 600000 milliseconds"},
    {"block_timeout_exponent", {"-p", "@link", "--block-timeout", "1e3", "@good"}, "'1e3' is not a whole number"},
    {"block_timeout_zero", {"-p", "@link", "--block-timeout", "0", "@good"},
     "--block-timeout: 0 is out of range: give 1 to 600000 milliseconds"},
};

TEST(FlashUsage, BadCommandLinesAndFilesSendNothing) {
    TempDir dir;
    Device device;
    ASSERT_TRUE(device.start(dir, "dev", {"--no-pacing"}));
    OpenWatch watch(device.link);
    ASSERT_GE(watch.fd, 0);

    Bytes good = make_firmware(kSmallSize);
    std::string good_path = write_firmware(dir, "good.bin", good);
    std::string hex_path = dir.file("fw.hex");
    ASSERT_TRUE(write_hex(good_path, hex_path));
    std::vector<std::string> hex = lines_of(read_text(hex_path));
    ASSERT_GT(hex.size(), 3u);
    char& last_digit = hex[1][hex[1].find_last_not_of('\r')];  // line 2 is the first data record
    last_digit = last_digit == '0' ? '1' : '0';
    std::string bad_hex;
    for (const std::string& line : hex) {
        bad_hex += line + "\n";
    }
    std::map<std::string, std::string> files = {
        {"@link", device.link},
        {"@good", good_path},
        {"@missing", dir.file("missing.bin")},
        {"@empty", write_firmware(dir, "empty.bin", {})},
        {"@dir", dir.path},
        {"@badhex", write_firmware(dir, "bad.hex", Bytes(bad_hex.begin(), bad_hex.end()))},
        {"@big", write_firmware(dir, "big.bin", make_firmware(0x10001))},
        {"@edge", write_firmware(dir, "edge.bin", make_firmware(0x8001))},
        {"@nomatch", dir.file("no-such-port-*")},
        {"@colon", write_firmware(dir, "colon.img", Bytes{':', 0x01, 0x02, 0xFF})},
    };

    for (const UsageCase& c : kUsageCases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args;
        for (const std::string& arg : c.args) {
            args.push_back(files.count(arg) ? files[arg] : arg);
        }
        FlashRun run = run_flash(args);
        EXPECT_EQ(run.exit_code, 2) << run.err;
        EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
        EXPECT_TRUE(run.out.empty()) << run.out;
        EXPECT_EQ(watch.opens(), 0) << "the port was opened";
    }
    device.stop_and_read_flash();
    EXPECT_EQ(device.summary_count("requests"), 0) << device.log();

    FlashRun help = run_flash({"--help"});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_NE(help.out.find("Usage:"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("--port"), std::string::npos);
    FlashRun version = run_flash({"--version"});
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_FALSE(version.out.empty());
}

// --- what a person sees ----------------------------------------------------------------

// On a pipe: plain lines, one per phase and per tenth of the blocks; the records alone on
// standard output.
TEST(FlashOutput, PipeGetsPlainLines) {
    TempDir dir;
    Bytes image = make_firmware(kDemoSize);
    std::string firmware = write_firmware(dir, "demo.bin", image);
    Device device;
    ASSERT_TRUE(device.start(dir, "dev", {"--no-pacing"}));

    Update run = update(device, firmware);
    device.stop_and_read_flash();

    EXPECT_EQ(run.run.exit_code, 0) << run.run.err;
    for (const std::string& line : lines_of(run.run.out)) {
        EXPECT_FALSE(Json::parse(line, nullptr, false).is_discarded()) << "not JSON on stdout: " << line;
    }
    EXPECT_TRUE(run.record.is_object()) << run.run.out;
    for (char c : run.run.err) {
        EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20) << "control byte " << int(c);
    }
    const std::string& err = run.run.err;
    EXPECT_NE(err.find("waiting for the boot loader"), std::string::npos) << err;
    EXPECT_NE(err.find("verifying"), std::string::npos) << err;
    EXPECT_NE(err.find("resetting"), std::string::npos) << err;
    std::vector<int> percents;
    for (const std::string& line : lines_of(err)) {
        int percent = -1;
        if (std::sscanf(line.c_str(), "programming %d%%", &percent) == 1) {
            percents.push_back(percent);
        }
    }
    ASSERT_EQ(percents.size(), 11u) << err;  // the start, then each tenth
    EXPECT_EQ(percents.front(), 0);
    EXPECT_EQ(percents.back(), 100);
    for (std::size_t i = 1; i < percents.size(); ++i) {
        EXPECT_GT(percents[i], percents[i - 1]) << err;
    }
}

// On a terminal: one progress line redrawn in place, up to 100%.
TEST(FlashOutput, TerminalGetsRedrawnProgress) {
    TempDir dir;
    std::string firmware = write_firmware(dir, "demo.bin", make_firmware(kDemoSize));
    Device device;
    ASSERT_TRUE(device.start(dir, "dev", {"--no-pacing"}));

    std::string command =
        shell_quoted(VXT7_FLASH_PATH) + " -p " + shell_quoted(device.link) + " " + shell_quoted(firmware);
    Child script;
    ASSERT_TRUE(script.start("/usr/bin/script", {"-qfec", command, "/dev/null"}));
    int status = script.wait_exit();
    device.stop_and_read_flash();

    EXPECT_EQ(status, 0) << script.out;
    EXPECT_NE(script.out.find('\r'), std::string::npos) << script.out;
    EXPECT_NE(script.out.find("100%"), std::string::npos) << script.out;
    EXPECT_EQ(device.summary_count("reset"), 1);
}

}  // namespace
}  // namespace flash_e2e
