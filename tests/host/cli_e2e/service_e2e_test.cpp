// A watch as a systemd service runs it, without a systemd: the notifications against a socket
// of the test's own, the journal's priority prefixes, and a station from its config file as the
// service's user with its state folder, ended by SIGTERM.
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <list>
#include <set>

#include "flash_harness.h"

using namespace flash_e2e;

namespace {

constexpr int kQuickLimitMs = 30000;
constexpr std::size_t kSmallSize = 3 * kBlock + 100;

// The manager's end of NOTIFY_SOCKET: a datagram socket at a path or an abstract name.
struct NotifySocket {
    int fd = -1;
    std::string env;  // what NOTIFY_SOCKET says
    std::vector<std::string> messages;

    bool bind_to(const std::string& name) {
        fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::copy(name.begin(), name.end(), address.sun_path);
        if (name[0] == '@') {
            address.sun_path[0] = '\0';
        }
        socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (name[0] == '@' ? 0 : 1));
        env = name;
        return fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0;
    }
    void read_waiting() {
        char buffer[4096];
        ssize_t n;
        while ((n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
            messages.emplace_back(buffer, static_cast<std::size_t>(n));
        }
    }
    std::size_t count(const std::string& start) const {
        return static_cast<std::size_t>(std::count_if(messages.begin(), messages.end(), [&](const std::string& m) {
            return m.rfind(start, 0) == 0;
        }));
    }
    ~NotifySocket() {
        if (fd >= 0) close(fd);
    }
};

// A watch started with the environment a notify service gets.
struct ServiceWatch {
    Child tool;
    NotifySocket* socket = nullptr;
    // Reads the tool's output and the socket until `until` holds.
    template <typename Stop>
    bool pump_until(Stop until, int ms = kQuickLimitMs) {
        tool.pump(ms, [&] {
            if (socket) socket->read_waiting();
            return until() || tool.exited_now();
        });
        if (socket) socket->read_waiting();
        // What was written before the last message came is in the pipes by now.
        for (auto [fd, text] : {std::pair{tool.out_fd, &tool.out}, std::pair{tool.err_fd, &tool.err}}) {
            struct pollfd ready = {fd, POLLIN, 0};
            char chunk[4096];
            ssize_t n = 1;
            while (n > 0 && poll(&ready, 1, 0) == 1 && (ready.revents & POLLIN)) {
                n = read(fd, chunk, sizeof chunk);
                text->append(chunk, static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
            }
        }
        return until();
    }
};

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

void set_env(const char* name, const char* value) {
    value ? setenv(name, value, 1) : unsetenv(name);
}

std::set<std::string> shared_objects(pid_t pid) {
    std::set<std::string> found;
    for (const std::string& line : lines_of(read_text("/proc/" + std::to_string(pid) + "/maps"))) {
        std::size_t slash = line.find('/');
        if (slash != std::string::npos && line.find(".so", slash) != std::string::npos) {
            found.insert(line.substr(slash));
        }
    }
    return found;
}

// The device and inode of an open file, as JOURNAL_STREAM names a stream.
std::string stream_of(int fd) {
    struct stat info;
    fstat(fd, &info);
    return std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
}

// Runs the tool with its standard error on `err_fd`, to its end: its exit code, -1 if it did not start.
int run_with_stderr(std::vector<std::string> args, int err_fd) {
    args.insert(args.begin(), VXT7_FLASH_PATH);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid;
    int spawned = posix_spawn(&pid, VXT7_FLASH_PATH, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        return -1;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

// READY once the dashboard listens and the watch line is out; STATUS with the counts; WATCHDOG
// from the loop; STOPPING when it ends: at a path and at an abstract name.
TEST(Notify, ReadyStatusWatchdogStopping) {
    for (bool abstract : {false, true}) {
        SCOPED_TRACE(abstract ? "abstract name" : "path");
        TempDir dir;
        std::string firmware = write_firmware(dir, "fw.bin", make_firmware(kSmallSize));
        NotifySocket socket;
        ASSERT_TRUE(socket.bind_to(abstract ? "@vxt7-notify-test-" + std::to_string(getpid()) : dir.file("notify")));
        set_env("NOTIFY_SOCKET", socket.env.c_str());
        set_env("WATCHDOG_USEC", "400000");
        set_env("WATCHDOG_PID", nullptr);
        ServiceWatch watch;
        watch.socket = &socket;
        ASSERT_TRUE(watch.tool.start(VXT7_FLASH_PATH, {"--watch", "--port", dir.file("dev?"), "--serve", "127.0.0.1:0",
                                                       "--json", dir.file("records.jsonl"), firmware}));
        // When READY comes the dashboard has been announced and the watch line written.
        ASSERT_TRUE(watch.pump_until([&] { return socket.count("READY=1") > 0; })) << watch.tool.err;
        EXPECT_NE(watch.tool.err.find("dashboard: http://127.0.0.1:"), std::string::npos) << watch.tool.err;
        EXPECT_NE(watch.tool.err.find("watching " + dir.file("dev?")), std::string::npos) << watch.tool.err;
        EXPECT_EQ(socket.messages.front(), "READY=1\nSTATUS=0 updating; 0 done, 0 failed, 0 interrupted");

        // A good device and a bad one: the counts follow.
        std::list<Device> devices;
        devices.emplace_back();
        ASSERT_TRUE(devices.back().start(dir, "devA", {"--no-pacing"}));
        devices.emplace_back();
        ASSERT_TRUE(devices.back().start(dir, "devB", {"--no-pacing", "--wrong-crc"}));
        EXPECT_TRUE(watch.pump_until([&] { return socket.count("STATUS=0 updating; 1 done, 1 failed, 0 interrupted") > 0; }))
            << watch.tool.err;
        EXPECT_GE(socket.count("STATUS=1 updating") + socket.count("STATUS=2 updating"), 1u);
        std::size_t pings = socket.count("WATCHDOG=1");
        EXPECT_TRUE(watch.pump_until([&] { return socket.count("WATCHDOG=1") >= pings + 3; })) << "pings go on";

        watch.tool.signal(SIGTERM);
        EXPECT_EQ(watch.tool.wait_exit(10000), 8) << watch.tool.err;
        socket.read_waiting();
        EXPECT_EQ(socket.messages.back(), "STOPPING=1");
        EXPECT_EQ(socket.count("READY=1"), 1u);
        for (const std::string& message : socket.messages) {
            EXPECT_TRUE(message.rfind("READY=1\n", 0) == 0 || message.rfind("STATUS=", 0) == 0 ||
                        message == "WATCHDOG=1" || message == "STOPPING=1")
                << message;
        }
    }
}

// WATCHDOG=1 only when the manager watches this very process; nothing at all without
// NOTIFY_SOCKET, nor from a run that is not a watch.
TEST(Notify, OnlyWhenAskedFor) {
    struct Case {
        const char* what;
        bool socket_set;
        const char* watchdog_pid;  // "self" for the tool's own
        bool watch;
        bool ready;
        bool pings;
    };
    const Case cases[] = {
        {"watchdog for another process", true, "1", true, true, false},
        {"no watchdog asked for", true, nullptr, true, true, false},
        {"no NOTIFY_SOCKET", false, nullptr, true, false, false},
        {"not a watch", true, nullptr, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::string firmware = write_firmware(dir, "fw.bin", make_firmware(kSmallSize));
        NotifySocket socket;
        ASSERT_TRUE(socket.bind_to(dir.file("notify")));
        set_env("NOTIFY_SOCKET", c.socket_set ? socket.env.c_str() : nullptr);
        set_env("WATCHDOG_USEC", std::string(c.what) == "no watchdog asked for" ? nullptr : "200000");
        set_env("WATCHDOG_PID", c.watchdog_pid);
        ServiceWatch watch;
        watch.socket = &socket;
        std::vector<std::string> args = {"--port", dir.file("dev?"), "--wait", "1", firmware};
        if (c.watch) {
            args.insert(args.begin(), "--watch");
        }
        ASSERT_TRUE(watch.tool.start(VXT7_FLASH_PATH, args));
        ASSERT_TRUE(watch.pump_until([&] { return watch.tool.err.find("watching ") != std::string::npos || !c.watch; }));
        watch.pump_until([] { return false; }, 1000);  // five watchdog intervals
        watch.tool.signal(SIGTERM);
        watch.tool.wait_exit(10000);
        socket.read_waiting();
        EXPECT_EQ(socket.count("READY=1") == 1, c.ready);
        EXPECT_EQ(socket.count("WATCHDOG=1") > 0, c.pings);
        if (!c.ready) {
            EXPECT_TRUE(socket.messages.empty());
        }
    }
}

// Sending them costs no library: the same shared objects are mapped with NOTIFY_SOCKET as
// without it, and no libsystemd.
TEST(Notify, NoMoreSharedObjects) {
    TempDir dir;
    std::string firmware = write_firmware(dir, "fw.bin", make_firmware(kSmallSize));
    NotifySocket socket;
    ASSERT_TRUE(socket.bind_to(dir.file("notify")));
    std::set<std::string> mapped[2];
    for (int with = 0; with < 2; ++with) {
        set_env("NOTIFY_SOCKET", with ? socket.env.c_str() : nullptr);
        set_env("WATCHDOG_USEC", with ? "200000" : nullptr);
        ServiceWatch watch;
        ASSERT_TRUE(watch.tool.start(VXT7_FLASH_PATH, {"--watch", "--port", dir.file("dev?"), firmware}));
        ASSERT_TRUE(watch.pump_until([&] { return watch.tool.err.find("watching ") != std::string::npos; }));
        watch.pump_until([] { return false; }, 300);
        mapped[with] = shared_objects(watch.tool.pid);
        watch.tool.signal(SIGTERM);
        EXPECT_EQ(watch.tool.wait_exit(10000), 0);
    }
    socket.read_waiting();
    EXPECT_GE(socket.count("WATCHDOG=1"), 1u);
    EXPECT_FALSE(mapped[0].empty());
    EXPECT_EQ(mapped[0], mapped[1]);
    for (const std::string& object : mapped[1]) {
        EXPECT_EQ(object.find("libsystemd"), std::string::npos) << object;
    }
}

// Each stderr line starts with its priority when JOURNAL_STREAM names stderr, and none when it
// names another stream or is unset.
TEST(Journal, PriorityPrefixes) {
    TempDir dir;
    Bytes image = make_firmware(kSmallSize);
    std::string firmware = write_firmware(dir, "fw.bin", image);
    struct Case {
        const char* what;
        int stream;  // 0: unset, 1: stderr's, 2: another file's
    };
    const Case cases[] = {{"matching", 1}, {"another stream", 2}, {"unset", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::list<Device> devices;
        devices.emplace_back();
        ASSERT_TRUE(devices.back().start(dir, std::string("good") + std::to_string(c.stream), {"--no-pacing"}));
        devices.emplace_back();
        ASSERT_TRUE(devices.back().start(dir, std::string("bad") + std::to_string(c.stream), {"--no-pacing", "--wrong-crc"}));
        std::string err_path = dir.file("stderr" + std::to_string(c.stream));
        int err_fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        std::string stream = stream_of(c.stream == 2 ? 0 : err_fd);
        set_env("JOURNAL_STREAM", c.stream == 0 ? nullptr : stream.c_str());
        // A database that cannot be written keeps the records in the spool: a warning.
        set_env("XDG_STATE_HOME", dir.file("state").c_str());
        int exit_code = run_with_stderr({"--port", devices.front().link, "--port", devices.back().link, "--db",
                                         dir.file("no-such-dir/records.sqlite"), firmware},
                                        err_fd);
        close(err_fd);
        EXPECT_EQ(exit_code, 8);
        std::vector<std::string> lines = lines_of(read_text(err_path));
        ASSERT_GE(lines.size(), 4u);
        std::set<std::string> priorities;
        for (const std::string& line : lines) {
            bool prefixed = line.size() > 3 && line[0] == '<' && line[2] == '>';
            EXPECT_EQ(prefixed, c.stream == 1) << line;
            if (!prefixed) {
                continue;
            }
            priorities.insert(line.substr(0, 3));
            std::string text = line.substr(3);
            if (text.find("FAILED") != std::string::npos) {
                EXPECT_EQ(line.substr(0, 3), "<3>") << line;
            } else if (text.rfind("records: ", 0) == 0) {
                EXPECT_EQ(line.substr(0, 3), "<4>") << line;
            } else if (text.find(": updated, verified") != std::string::npos) {
                EXPECT_EQ(line.substr(0, 3), "<6>") << line;
            }
        }
        if (c.stream == 1) {
            EXPECT_EQ(priorities, (std::set<std::string>{"<3>", "<4>", "<6>"})) << read_text(err_path);
        }
    }
    // A usage error, each line of a message of several lines; a port another program holds.
    Device device;
    ASSERT_TRUE(device.start(dir, "held", {"--no-pacing"}));
    int holder = open(device.link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    struct Run {
        std::vector<std::string> args;
        int exit_code;
        std::vector<std::pair<std::string, std::string>> lines;  // priority, how the line starts
    };
    const Run runs[] = {
        {{"--wait", "nine", firmware}, 2, {{"<3>", "vxt7-flash: "}, {"<3>", "Try 'vxt7-flash --help'."}}},
        {{"-p", device.link, "--wait", "1", firmware}, 3,
         {{"<6>", firmware + ": raw binary"}, {"<4>", "waiting for "}, {"<3>", "FAILED: "}}},
    };
    for (const Run& run : runs) {
        std::string err_path = dir.file("journal");
        int err_fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        set_env("JOURNAL_STREAM", stream_of(err_fd).c_str());
        int exit_code = run_with_stderr(run.args, err_fd);
        close(err_fd);
        EXPECT_EQ(exit_code, run.exit_code);
        std::vector<std::string> lines = lines_of(read_text(err_path));
        for (const auto& [priority, start] : run.lines) {
            auto line = std::find_if(lines.begin(), lines.end(), [&, &start = start](const std::string& l) {
                return l.size() > 3 && l.compare(3, start.size(), start) == 0;
            });
            ASSERT_NE(line, lines.end()) << start << "\n" << read_text(err_path);
            EXPECT_EQ(line->substr(0, 3), priority) << *line;
        }
        for (const std::string& line : lines) {
            EXPECT_TRUE(line.rfind("<3>", 0) == 0 || line.rfind("<4>", 0) == 0 || line.rfind("<6>", 0) == 0) << line;
        }
    }
    close(holder);
}

// The station as its unit runs it: its user (in dialout), its file, its state folder for the
// spool; SIGTERM ends it with 0 when every update was done, else 8.
TEST(Station, AsTheServiceRunsIt) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to run the tool as another user";
    }
    struct passwd* nobody = getpwnam("nobody");
    struct group* dialout = getgrnam("dialout");
    ASSERT_NE(nobody, nullptr);
    ASSERT_NE(dialout, nullptr);
    for (bool all_good : {true, false}) {
        SCOPED_TRACE(all_good ? "all done" : "one failed");
        TempDir dir;
        chmod(dir.path.c_str(), 0755);
        std::string etc = dir.file("etc");
        std::string state = dir.file("state");  // as StateDirectory= makes it
        std::filesystem::create_directory(etc);
        std::filesystem::create_directory(state);
        ASSERT_EQ(chown(state.c_str(), nobody->pw_uid, 0), 0);
        chmod(state.c_str(), 0700);
        Bytes image = make_firmware(kSmallSize);
        std::string firmware = write_firmware(dir, "etc/fw.bin", image);
        chmod(firmware.c_str(), 0644);
        std::list<Device> devices;
        for (const char* name : {"slot1", "slot2"}) {
            devices.emplace_back();
            std::vector<std::string> extra = {"--no-pacing"};
            if (!all_good && std::string(name) == "slot2") {
                extra.push_back("--wrong-crc");
            }
            ASSERT_TRUE(devices.back().start(dir, name, extra));
            std::string pts = devices.back().pts();
            ASSERT_EQ(chown(pts.c_str(), 0, dialout->gr_gid), 0);
            ASSERT_EQ(chmod(pts.c_str(), 0660), 0);
        }
        std::string config = etc + "/line3.toml";
        std::ofstream(config) << "firmware = \"fw.bin\"\n"
                              << "port = [\"" << dir.path << "/slot?\"]\n"
                              << "db = \"" << state << "/records.sqlite\"\n"
                              << "station = \"line3\"\n";
        chmod(config.c_str(), 0640);
        ASSERT_EQ(chown(config.c_str(), 0, nobody->pw_gid), 0);  // root:the service's group, 0640
        set_env("XDG_STATE_HOME", state.c_str());
        set_env("NOTIFY_SOCKET", nullptr);
        Child tool;
        ASSERT_TRUE(tool.start("/usr/bin/setpriv", {"--reuid=nobody", "--regid=" + std::to_string(nobody->pw_gid),
                                                    "--groups=" + std::to_string(dialout->gr_gid), "--", VXT7_FLASH_PATH,
                                                    "--watch", "--config", config}));
        // Both slots ended (each ends with one closing line).
        tool.pump(kRunLimitMs, [&] { return count_of(tool.err, "updated, verified") + count_of(tool.err, "FAILED") >= 2; });
        tool.pump(500, [] { return false; });
        tool.signal(SIGTERM);
        EXPECT_EQ(tool.wait_exit(10000), all_good ? 0 : 8) << tool.err;
        EXPECT_NE(tool.err.find(all_good ? "watch ended: 2 done, 0 failed, 0 interrupted"
                                         : "watch ended: 1 done, 1 failed, 0 interrupted"),
                  std::string::npos)
            << tool.err;
        EXPECT_TRUE(exists(state + "/vxt7-flash/spool.sqlite")) << tool.err;
        EXPECT_TRUE(exists(state + "/records.sqlite")) << tool.err;
        struct stat info;
        ASSERT_EQ(stat((state + "/vxt7-flash/spool.sqlite").c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, nobody->pw_uid);
        EXPECT_EQ(devices.front().stop_and_read_flash(), expected_flash(image));
    }
}
