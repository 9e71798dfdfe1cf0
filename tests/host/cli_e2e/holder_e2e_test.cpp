// The port's holder before vxt7-flash opens it: a process that lets go while it waits, UUCP
// lock files (live, stale, not a lock at all), its own lock while it runs and after SIGINT
// or a closed terminal, and a port this user may not open.
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <cstring>

#include "flash_harness.h"

namespace flash_e2e {
namespace {

constexpr std::size_t kSmallSize = 50000;
constexpr std::size_t kPacedSize = 12 * kBlock;  // a few seconds paced: long enough to look at it mid-way

std::string comm_of(pid_t pid) {
    std::string name = read_text("/proc/" + std::to_string(pid) + "/comm");
    if (!name.empty() && name.back() == '\n') {
        name.pop_back();
    }
    return name;
}

std::string lock_file_of(const Device& device) {
    std::string pts = device.pts();
    return "/var/lock/LCK..pts_" + pts.substr(std::strlen("/dev/pts/"));
}

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

TEST(PortHolder, WaitingEndsWhenTheHolderLetsGo) {
    TempDir dir;
    Bytes image = make_firmware(kSmallSize);
    std::string firmware = write_firmware(dir, "fw.bin", image);
    Device device;
    ASSERT_TRUE(device.start(dir, "dev", {"--no-pacing"}));
    int holder = open(device.link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(holder, 0) << std::strerror(errno);

    Child tool;
    ASSERT_TRUE(tool.start(VXT7_FLASH_PATH, {"-p", device.link, "--wait", "30", "--json", "-", firmware}));
    std::string waiting = "waiting for " + comm_of(getpid()) + " (pid " + std::to_string(getpid()) + ") to release " +
                          device.link + "\n";
    tool.pump(kRunLimitMs, [&] { return tool.err.find(waiting) != std::string::npos || tool.exited_now(); });
    ASSERT_FALSE(tool.exited_now()) << tool.err;
    // Still waiting a moment later, and said only once.
    tool.pump(600, [&] { return tool.exited_now(); });
    ASSERT_FALSE(tool.exited_now()) << tool.err;
    close(holder);

    EXPECT_EQ(tool.wait_exit(), 0) << tool.err;
    EXPECT_EQ(count_of(tool.err, " to release "), 1u) << tool.err;
    std::vector<Json> records = parse_records(tool.out);
    ASSERT_EQ(records.size(), 1u) << tool.out;
    EXPECT_EQ(records[0]["result"], "done");
    EXPECT_TRUE(device.stop_and_read_flash() == expected_flash(image));
}

struct LockCase {
    const char* name;
    const char* lock;  // "live": a running process's pid; "stale": an ended one's; otherwise the text
    int exit_code;
    const char* error;  // a part of standard error; empty for none
    bool lock_left;     // the lock file is still there afterwards
};

const LockCase kLockCases[] = {
    {"live", "live", 3, "still holds", true},
    {"stale", "stale", 0, "", false},
    {"not_a_lock", "ttyACM0 is mine\n", 0, "", true},
};

void PrintTo(const LockCase& c, std::ostream* out) {
    *out << c.name;
}

class LockFile : public testing::TestWithParam<LockCase> {};

TEST_P(LockFile, IsJudgedBeforeTheOpen) {
    const LockCase& c = GetParam();
    TempDir dir;
    std::string firmware = write_firmware(dir, "fw.bin", make_firmware(kSmallSize));
    Device device;
    ASSERT_TRUE(device.start(dir, "dev", {"--no-pacing"}));
    std::string lock_file = lock_file_of(device);

    Child other;  // a process that is not vxt7-flash and has the port's lock
    std::string text = c.lock;
    if (text == "live") {
        ASSERT_TRUE(other.start("/bin/sleep", {"60"}));
        text = "  " + std::to_string(other.pid) + "\n";
    } else if (text == "stale") {
        Child ended;
        ASSERT_TRUE(ended.start("/bin/true", {}));
        ASSERT_EQ(ended.wait_exit(), 0);
        char line[32];
        std::snprintf(line, sizeof line, "%10d\n", ended.pid);
        text = line;
    }
    std::ofstream(lock_file) << text;

    FlashRun run = run_flash({"-p", device.link, "--wait", "1", "--json", "-", firmware});
    std::string left = read_text(lock_file);
    unlink(lock_file.c_str());
    device.stop_and_read_flash();

    EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
    if (*c.error != '\0') {
        std::string holder = "sleep (pid " + std::to_string(other.pid) + ")";
        EXPECT_NE(run.err.find("waiting for " + holder + " to release " + device.link), std::string::npos) << run.err;
        EXPECT_NE(run.err.find(holder + " " + c.error), std::string::npos) << run.err;
        EXPECT_EQ(device.summary_count("requests"), 0);
    }
    EXPECT_EQ(!left.empty(), c.lock_left);
    if (c.lock_left) {
        EXPECT_EQ(left, text) << "someone else's lock is left as it was";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, LockFile, testing::ValuesIn(kLockCases),
                         [](const testing::TestParamInfo<LockCase>& info) { return info.param.name; });

// A character device that is no tty is refused at once, before any lock: /dev/null, which
// every process has open (this test too), is not a held port to wait for.
TEST(PortHolder, DeviceThatIsNoTtyIsRefusedAtOnce) {
    TempDir dir;
    std::string firmware = write_firmware(dir, "fw.bin", make_firmware(kSmallSize));
    int held = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    for (const char* port : {"/dev/null", "/dev/zero"}) {
        SCOPED_TRACE(port);
        std::string lock_file = std::string("/var/lock/LCK..") + (port + std::strlen("/dev/"));
        bool locked_before = exists(lock_file);
        FlashRun run = run_flash({"-p", port, "--wait", "5", "--json", "-", firmware});
        EXPECT_EQ(run.exit_code, 3) << run.err;
        EXPECT_NE(run.err.find(std::string(port) + " is not a serial port"), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("waiting for"), std::string::npos) << run.err;
        std::vector<Json> records = parse_records(run.out);
        ASSERT_EQ(records.size(), 1u) << run.out;
        EXPECT_EQ(records[0]["result"], "port_error");
        EXPECT_EQ(exists(lock_file), locked_before);
    }
    close(held);
}

// The lock is the tool's while it runs, in the usual form, and goes with it, SIGINT included.
TEST(PortHolder, OwnLockWhileRunningGoneAfterInterrupt) {
    TempDir dir;
    std::string firmware = write_firmware(dir, "fw.bin", make_firmware(kPacedSize));
    Device device;
    ASSERT_TRUE(device.start(dir, "dev"));
    std::string lock_file = lock_file_of(device);

    Child tool;
    ASSERT_TRUE(tool.start(VXT7_FLASH_PATH, {"-p", device.link, "--json", "-", firmware}));
    tool.pump(kRunLimitMs, [&] { return tool.err.find("programming") != std::string::npos || tool.exited_now(); });
    ASSERT_FALSE(tool.exited_now()) << tool.err;
    char expected[32];
    std::snprintf(expected, sizeof expected, "%10d\n", tool.pid);
    EXPECT_EQ(read_text(lock_file), expected);

    // A second run on the same port names the first as the holder.
    FlashRun second = run_flash({"-p", device.link, "--wait", "1", firmware});
    EXPECT_EQ(second.exit_code, 3) << second.err;
    EXPECT_NE(second.err.find("vxt7-flash (pid " + std::to_string(tool.pid) + ") still holds"), std::string::npos)
        << second.err;

    tool.signal(SIGINT);
    EXPECT_EQ(tool.wait_exit(), 130) << tool.err;
    EXPECT_FALSE(exists(lock_file));
    device.stop_and_read_flash();
}

// The terminal the tool runs in goes away mid-update (a closed window or SSH session: the
// test closes the pty master, so the kernel hangs up the tool's controlling terminal). The
// run ends as after Ctrl+C: 130, its record written, its lock gone.
TEST(PortHolder, TerminalGoneMidUpdate) {
    TempDir dir;
    std::string firmware = write_firmware(dir, "fw.bin", make_firmware(kPacedSize));
    Device device;
    ASSERT_TRUE(device.start(dir, "dev"));
    std::string lock_file = lock_file_of(device);
    std::string json = dir.file("records.json");

    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0) << std::strerror(errno);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    std::string terminal = ptsname(master);
    std::vector<std::string> args = {VXT7_FLASH_PATH, "-p", device.link, "--json", json, firmware};
    std::vector<char*> argv;
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // A session of its own whose controlling terminal is the pty, as a login shell's job.
        setsid();
        int tty = open(terminal.c_str(), O_RDWR);
        if (tty < 0 || ioctl(tty, TIOCSCTTY, 0) != 0) {
            _exit(126);
        }
        dup2(tty, 0);
        dup2(tty, 1);
        dup2(tty, 2);
        execv(argv[0], argv.data());
        _exit(127);
    }
    std::string screen;
    int status = -1;
    auto deadline = Clock::now() + std::chrono::milliseconds(kRunLimitMs);
    while (screen.find("programming") == std::string::npos && Clock::now() < deadline) {
        struct pollfd out = {master, POLLIN, 0};
        if (poll(&out, 1, 100) > 0) {
            char chunk[4096];
            ssize_t n = read(master, chunk, sizeof chunk);
            if (n <= 0) {
                break;
            }
            screen.append(chunk, static_cast<std::size_t>(n));
        }
        if (waitpid(pid, &status, WNOHANG) == pid) {
            break;
        }
    }
    ASSERT_NE(screen.find("programming"), std::string::npos) << screen;
    EXPECT_TRUE(exists(lock_file));
    close(master);

    int raw = 0;
    ASSERT_EQ(waitpid(pid, &raw, 0), pid);
    EXPECT_TRUE(WIFEXITED(raw)) << "ended by signal " << (WIFSIGNALED(raw) ? WTERMSIG(raw) : 0);
    EXPECT_EQ(WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw), 130);
    std::vector<Json> records = parse_records(read_text(json));
    ASSERT_EQ(records.size(), 1u) << read_text(json);
    EXPECT_EQ(records[0]["result"], "interrupted");
    EXPECT_EQ(records[0]["exit_code"], 130);
    EXPECT_FALSE(exists(lock_file));
    device.stop_and_read_flash();
    EXPECT_EQ(device.summary_count("reset"), 0);
}

// A port this user may not open: the group, the mode and the command that mends it.
TEST(PortHolder, NoPermissionNamesTheGroup) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to run the tool as another user";
    }
    struct group* dialout = getgrnam("dialout");
    ASSERT_NE(dialout, nullptr);
    TempDir dir;
    chmod(dir.path.c_str(), 0755);
    std::string firmware = write_firmware(dir, "fw.bin", make_firmware(kSmallSize));
    chmod(firmware.c_str(), 0644);
    Device device;
    ASSERT_TRUE(device.start(dir, "dev", {"--no-pacing"}));
    std::string pts = device.pts();
    ASSERT_EQ(chown(pts.c_str(), 0, dialout->gr_gid), 0);
    ASSERT_EQ(chmod(pts.c_str(), 0660), 0);

    FlashRun run = run_flash_as_nobody({"-p", pts, "--wait", "1", firmware});
    device.stop_and_read_flash();
    EXPECT_EQ(run.exit_code, 3) << run.err;
    EXPECT_NE(run.err.find("no permission to open " + pts +
                           " (group dialout, crw-rw----): sudo usermod -aG dialout $USER, then log in again"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(device.summary_count("requests"), 0);
}

}  // namespace
}  // namespace flash_e2e
