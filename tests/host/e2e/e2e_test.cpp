// End-to-end tests of the Windows tool under Wine: the real vxt7-update.exe, the
// simulated boot loader on a pty as one of the prefix's COM ports, and ui_driver.exe
// pressing the window's controls. Run from the Windows build's ctest (it sets the
// paths below and the Wine environment); each test uses COM ports of its own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <dirent.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Lines = std::vector<std::string>;

std::string setting(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

Lines split(const std::string& text, const std::string& separator) {
    Lines parts;
    size_t from = 0;
    for (size_t at; (at = text.find(separator, from)) != std::string::npos; from = at + separator.size()) {
        parts.push_back(text.substr(from, at - from));
    }
    parts.push_back(text.substr(from));
    return parts;
}

// Z: is the root of the Unix file system in every Wine prefix.
std::string windows_path(std::string path) {
    for (char& c : path) {
        if (c == '/') c = '\\';
    }
    return "Z:" + path;
}

std::string port_path(int number) {
    return "\\\\.\\com" + std::to_string(number);
}

struct Child {
    pid_t pid = -1;
    FILE* to = nullptr;    // its standard input, when talked to
    FILE* from = nullptr;  // its standard output, when read
};

// Starts argv; its standard input and output are pipes when `talk` is set,
// otherwise /dev/null. Standard error goes to `error_path` (or /dev/null).
Child spawn(const Lines& argv, bool talk, const std::string& error_path = "/dev/null") {
    int in[2] = {-1, -1}, out[2] = {-1, -1};
    if (talk && (pipe(in) != 0 || pipe(out) != 0)) {
        return {};
    }
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(talk ? in[0] : null, 0);
        dup2(talk ? out[1] : null, 1);
        int error = open(error_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(error >= 0 ? error : null, 2);
        for (int fd = 3; fd < 1024; ++fd) close(fd);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    Child child;
    child.pid = pid;
    if (talk) {
        close(in[0]);
        close(out[1]);
        child.to = fdopen(in[1], "w");
        child.from = fdopen(out[0], "r");
    }
    return child;
}

void stop(Child* child) {
    if (child->to) fclose(child->to);
    if (child->pid > 0) {
        for (int i = 0; i < 100 && waitpid(child->pid, nullptr, WNOHANG) == 0; ++i) {
            if (i == 50) kill(child->pid, SIGTERM);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (waitpid(child->pid, nullptr, WNOHANG) == 0) {
            kill(child->pid, SIGKILL);
            waitpid(child->pid, nullptr, 0);
        }
    }
    if (child->from) fclose(child->from);
    *child = Child{};
}

std::string read_line(FILE* from) {
    char line[65536];
    if (!from || !std::fgets(line, sizeof line, from)) {
        return "";
    }
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

std::string unescaped(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) {
            char c = text[++i];
            out += c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : c;
        } else {
            out += text[i];
        }
    }
    return out;
}

// ui_driver.exe under Wine: one command per line, one answer per line.
struct Driver {
    Child child;

    Driver() { child = spawn({"wine", setting("VXT7_DRIVER")}, true); }
    ~Driver() { stop(&child); }

    // Answers the fields after "ok"; fails the test on "error".
    Lines call(const Lines& command) {
        std::string line;
        for (const std::string& field : command) line += (line.empty() ? "" : "\t") + field;
        std::fprintf(child.to, "%s\n", line.c_str());
        std::fflush(child.to);
        Lines answer = split(read_line(child.from), "\t");
        for (std::string& field : answer) field = unescaped(field);
        EXPECT_EQ(answer[0], "ok") << line << " -> " << (answer.size() > 1 ? answer[1] : "(no answer)");
        answer.erase(answer.begin());
        return answer;
    }
    std::string text(const Lines& command) {
        Lines answer = call(command);
        return answer.empty() ? "" : answer[0];
    }
    void start_tool(const std::string& log_path) {
        call({"start", windows_path(setting("VXT7_TOOL")), windows_path(log_path)});
    }
    void wait_status(int timeout_ms, const std::string& status) {
        call({"wait_status", std::to_string(timeout_ms), status});
    }
    std::string close_and_wait() {
        call({"close"});
        return text({"wait_exit", "20000"});
    }
};

// A scratch folder and the COM ports of one test.
struct Scenario {
    std::string dir;
    std::vector<std::string> links;
    std::vector<Child> sims;

    Scenario() {
        char name[] = "/tmp/vxt7-e2e.XXXXXX";
        dir = mkdtemp(name);
    }
    ~Scenario() {
        for (Child& sim : sims) stop(&sim);
        for (const std::string& link : links) unlink(link.c_str());
        std::filesystem::remove_all(dir);
    }
    std::string file(const std::string& name) const { return dir + "/" + name; }

    // The simulated device on COM<number>; waits until its line is there.
    void device(int number, const Lines& options) {
        std::string link = setting("WINEPREFIX") + "/dosdevices/com" + std::to_string(number);
        Lines argv{setting("VXT7_SIM"), "--link", link, "--flash-out", file("flash" + std::to_string(number)),
                   "--log", file("sim" + std::to_string(number) + ".log")};
        argv.insert(argv.end(), options.begin(), options.end());
        Child sim = spawn(argv, true, file("sim" + std::to_string(number) + ".err"));
        std::string ready = read_line(sim.from);
        ASSERT_NE(ready.find(link), std::string::npos) << "simulator did not start: " << ready << " "
                                                        << read_file(file("sim" + std::to_string(number) + ".err"));
        links.push_back(link);
        sims.push_back(sim);
    }
    // Ends the simulators, which closes their logs with a summary line.
    void stop_devices() {
        for (Child& sim : sims) stop(&sim);
    }
    std::string sim_log(int number) const { return read_file(file("sim" + std::to_string(number) + ".log")); }
    std::string tool_log() const { return read_file(file("tool.log")); }
    Lines tool_lines() const { return split(tool_log(), "\r\n"); }
};

// The tool with the simulated device on COM<port>: started, the port selected and the
// button pressed. Answers the status text right after the press.
std::string start_update(Scenario* s, Driver* d, int port, const Lines& device_options) {
    s->device(port, device_options);
    d->start_tool(s->file("tool.log"));
    d->call({"select", port_path(port)});
    return d->text({"click"});
}

std::vector<unsigned char> extended_image() {
    std::string firmware = read_file(setting("VXT7_FIRMWARE"));
    std::vector<unsigned char> image(firmware.begin(), firmware.end());
    image.resize((image.size() + 0x3FFF) / 0x4000 * 0x4000, 0);
    return image;
}

void expect_flash_holds_image(const std::string& flash_path) {
    std::vector<unsigned char> image = extended_image();
    std::string flash = read_file(flash_path);
    ASSERT_GE(flash.size(), image.size());
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin(),
                           [](unsigned char a, char b) { return a == static_cast<unsigned char>(b); }));
    for (size_t i = image.size(); i < flash.size(); ++i) {
        ASSERT_EQ(static_cast<unsigned char>(flash[i]), 0xFF) << "written past the image at offset " << i;
    }
}

// The time stamps (seconds) of the simulator's log lines that contain `text`.
std::vector<double> times_of(const std::string& sim_log, const std::string& text) {
    std::vector<double> times;
    for (const std::string& line : split(sim_log, "\n")) {
        if (line.find(text) != std::string::npos) times.push_back(std::atof(line.c_str()));
    }
    return times;
}

// Lines that contain `text`. A job abandoned by the button leaves its progress line
// open, so the next job's first line continues it.
size_t count(const Lines& lines, const std::string& text) {
    size_t n = 0;
    for (const std::string& line : lines) n += line.find(text) != std::string::npos;
    return n;
}

size_t index_of(const Lines& lines, const std::string& line, size_t from = 0) {
    for (size_t i = from; i < lines.size(); ++i) {
        if (lines[i] == line) return i;
    }
    return lines.size();
}

// Whether any process but the simulators has the pty behind COM<number> open.
bool port_held_open(const Scenario& scenario, const std::string& link) {
    char target[256] = {};
    if (readlink(link.c_str(), target, sizeof target - 1) < 0) return false;
    DIR* proc = opendir("/proc");
    bool held = false;
    while (dirent* process = readdir(proc)) {
        pid_t pid = std::atoi(process->d_name);
        if (pid <= 0) continue;
        bool is_sim = false;
        for (const Child& sim : scenario.sims) is_sim = is_sim || sim.pid == pid;
        if (is_sim) continue;
        std::string fds = std::string("/proc/") + process->d_name + "/fd";
        DIR* dir = opendir(fds.c_str());
        if (!dir) continue;
        while (dirent* fd = readdir(dir)) {
            char open_file[256] = {};
            if (readlink((fds + "/" + fd->d_name).c_str(), open_file, sizeof open_file - 1) > 0 &&
                std::strcmp(open_file, target) == 0) {
                held = true;
            }
        }
        closedir(dir);
    }
    closedir(proc);
    return held;
}

// Wine closes a handle through its server, a little after the program let go of it: wait for
// that, up to 2 s, instead of catching it half way.
bool port_let_go(const Scenario& scenario, const std::string& link) {
    for (int i = 0; i < 100; ++i) {
        if (!port_held_open(scenario, link)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

TEST(EndToEnd, WholeUpdateOfTheDefaultImage) {
    Scenario s;
    const int port = 41;
    Driver d;
    EXPECT_EQ(start_update(&s, &d, port, {"--power-on-delay", "1000", "--delay-from-first-byte"}),
              "Contacting Device...");
    d.wait_status(5000, "Establishing Link...");
    d.wait_status(120000, "Programming Completed");
    EXPECT_TRUE(port_let_go(s, s.links[0])) << "the port is closed after the update";
    EXPECT_EQ(d.close_and_wait(), "0");

    Lines log = s.tool_lines();
    ASSERT_GE(log.size(), 6u) << s.tool_log();
    EXPECT_EQ(log[0], "Running on windows version: a00");
    EXPECT_EQ(log[1], "");
    EXPECT_EQ(log[2], "Flash Image Base 0x8008000");
    EXPECT_EQ(log[3], "Flash Image Size 0xcc000 bytes");
    EXPECT_EQ(log[4], " . Opening serial port \\\\.\\com41 at 921600 baud");
    EXPECT_GE(count(log, "CONTACTING..."), 3u) << "link requests while the device is still off";
    size_t linked = index_of(log, "REMOTE DEVICE LINK ESTABLISHED");
    ASSERT_LT(linked, log.size());
    for (unsigned block = 0; block < 51; ++block) {
        char line[128];
        std::snprintf(line, sizeof line, "PROG ADDR %#x, LEN 0x4000, FROM %#x... - SENT - - OK",
                      0x08008000u + block * 0x4000u, block * 0x4000u);
        EXPECT_EQ(log.at(linked + 1 + block), line);
    }
    size_t at = linked + 52;
    EXPECT_EQ(log.at(at++), "Verifying address 0x8008000, image size 0xcc000 bytes");
    EXPECT_EQ(log.at(at++), "frame length   13 bytes sent");
    std::string remote = log.at(at++);
    std::string local = log.at(at++);
    EXPECT_EQ(remote.substr(0, 11), "Remote CRC ");
    EXPECT_EQ(local.substr(0, 11), "Local  CRC ");
    EXPECT_EQ(remote.substr(11), local.substr(11));
    EXPECT_EQ(log.at(at++), "CRCs match");
    EXPECT_EQ(log.at(at++), "Resetting target");
    EXPECT_EQ(log.at(at++), "frame length    5 bytes sent");
    EXPECT_EQ(log.at(at++), "frame length    5 bytes received & OK");
    EXPECT_EQ(log.at(at++), "");
    EXPECT_EQ(at, log.size());
    expect_flash_holds_image(s.file("flash41"));
}

TEST(EndToEnd, PortListAndTheButtonWithoutASelection) {
    Scenario s;
    s.device(10, {"--power-on-delay", "3600000"});
    s.device(3, {"--power-on-delay", "3600000"});
    // A "port" that opens but has no line settings: a plain file.
    std::string not_a_port = setting("WINEPREFIX") + "/dosdevices/com7";
    std::ofstream(s.file("plain-file")) << "not a serial port";
    ASSERT_EQ(symlink(s.file("plain-file").c_str(), not_a_port.c_str()), 0);
    s.links.push_back(not_a_port);
    Driver d;
    d.start_tool(s.file("tool.log"));
    EXPECT_EQ(d.text({"status"}), " - Idle - ");
    Lines items = d.call({"items"});
    size_t com10 = index_of(items, port_path(10));
    size_t com3 = index_of(items, port_path(3));
    size_t com7 = index_of(items, port_path(7));
    ASSERT_LT(com7, items.size()) << "the list shows device paths";
    EXPECT_LT(com10, com3) << "sorted by text";
    EXPECT_LT(com3, com7);
    EXPECT_EQ(d.text({"selected"}), port_path(10));

    // Unknown line settings: no job starts and the port is let go.
    d.call({"select", port_path(7)});
    EXPECT_EQ(d.text({"click"}), "Could not set up the serial port");
    EXPECT_TRUE(port_let_go(s, not_a_port));

    d.call({"select", port_path(3)});
    EXPECT_EQ(d.text({"click"}), "Contacting Device...");
    d.wait_status(5000, "Establishing Link...");
    // Typing into the list leaves no item selected: the button must not touch any port.
    d.call({"type", "COM7"});
    EXPECT_EQ(d.text({"selected"}), "");
    EXPECT_EQ(d.text({"click"}), "Select a COM port first");
    EXPECT_EQ(d.close_and_wait(), "0") << "closed during an update";

    Lines log = s.tool_lines();
    EXPECT_EQ(count(log, " . Opening serial port "), 2u) << s.tool_log();
    // Standard error shares the file; where its line lands depends on buffering.
    EXPECT_EQ(count(log, "Could not get Port State"), 1u);
    log.erase(log.begin() + static_cast<long>(index_of(log, "Could not get Port State")));
    size_t com7_opened = index_of(log, " . Opening serial port \\\\.\\com7 at 921600 baud");
    ASSERT_LT(com7_opened, log.size());
    EXPECT_EQ(log.at(com7_opened + 1), " . Opening serial port \\\\.\\com3 at 921600 baud");
    EXPECT_EQ(log.at(com7_opened + 2), "CONTACTING...");
}

TEST(EndToEnd, NoPortAtAll) {
    Scenario s;
    // A prefix of its own, so that no other test's ports show up in the list.
    std::string prefix = s.file("prefix");
    setenv("WINEPREFIX", prefix.c_str(), 1);
    Child boot = spawn({"bash", "-c", "source \"$VXT7_WINE_ENV\" && wine_prefix_start"}, false);
    waitpid(boot.pid, nullptr, 0);
    {
        Driver d;
        d.start_tool(s.file("tool.log"));
        EXPECT_EQ(d.call({"items"}), Lines{""});
        EXPECT_EQ(d.text({"selected"}), "");
        EXPECT_EQ(d.text({"status"}), " - Idle - ");
        EXPECT_EQ(d.text({"click"}), "Select a COM port first");
        EXPECT_EQ(d.close_and_wait(), "0");
    }
    Child kill_server = spawn({"wineserver", "-k"}, false);
    waitpid(kill_server.pid, nullptr, 0);
    EXPECT_EQ(count(s.tool_lines(), " . Opening serial port "), 0u) << s.tool_log();
}

TEST(EndToEnd, FaultsWhileLinking) {
    Scenario s;
    const int port = 42;
    // Noise while the device is off; once on, its first answer has a damaged trailer and
    // its second comes in two halves, further apart than a link request's pause.
    Driver d;
    start_update(&s, &d, port,
                 {"--no-pacing", "--power-on-delay", "700", "--delay-from-first-byte", "--noise", "9",
                  "--damage-trailer", "1", "--split-answer", "2:150"});
    d.wait_status(60000, "Programming Completed");
    EXPECT_EQ(d.close_and_wait(), "0");

    Lines log = s.tool_lines();
    size_t linked = index_of(log, "REMOTE DEVICE LINK ESTABLISHED");
    ASSERT_LT(linked, log.size()) << s.tool_log();
    Lines linking(log.begin(), log.begin() + static_cast<long>(linked));
    EXPECT_GE(count(linking, "RX:"), 4u) << "noise, the damaged answer and the halves are dumped\n" << s.tool_log();
    EXPECT_GE(count(linking, "CONTACTING..."), 4u);
    EXPECT_EQ(count(log, "REMOTE DEVICE LINK ESTABLISHED"), 1u);
    EXPECT_EQ(count(log, "PROG ADDR "), 51u);
    EXPECT_EQ(count(log, "CRCs match"), 1u);
    expect_flash_holds_image(s.file("flash42"));
}

TEST(EndToEnd, DroppedBlockAcknowledgement) {
    Scenario s;
    const int port = 46;
    // With the device on at once, the third link request links (the first two answers
    // come back in one read); request 6 is then block 2, and its answer never comes.
    Driver d;
    start_update(&s, &d, port, {"--no-pacing", "--ignore-request", "6"});
    d.wait_status(60000, "Programming Completed");
    EXPECT_EQ(d.close_and_wait(), "0");

    Lines log = s.tool_lines();
    const std::string block2 = "PROG ADDR 0x8010000, LEN 0x4000, FROM 0x8000... - SENT - ";
    EXPECT_EQ(count(log, block2 + "TIMEOUT"), 1u) << s.tool_log();
    EXPECT_EQ(count(log, block2 + "- OK"), 1u);
    EXPECT_EQ(index_of(log, block2 + "- OK"), index_of(log, block2 + "TIMEOUT") + 1);
    EXPECT_EQ(count(log, "PROG ADDR "), 52u);
    EXPECT_EQ(count(log, "CRCs match"), 1u);
    expect_flash_holds_image(s.file("flash46"));

    std::string sim_log = s.sim_log(port);
    std::vector<double> sent = times_of(sim_log, "write block 0x8010000 ");
    ASSERT_EQ(sent.size(), 2u) << sim_log;
    EXPECT_GE(sent[1] - sent[0], 9.9) << "sent again only once its 10 s have run out";
    EXPECT_LT(sent[1] - sent[0], 15.0);
}

TEST(EndToEnd, WrongCrcFailsWithoutResetAndTheButtonStartsAgain) {
    Scenario s;
    const int port = 43;
    Driver d;
    start_update(&s, &d, port, {"--no-pacing", "--wrong-crc"});
    d.wait_status(60000, "FAILED");
    EXPECT_TRUE(port_held_open(s, s.links[0])) << "a failed job keeps its port";
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(d.text({"status"}), "FAILED");

    EXPECT_EQ(d.text({"click"}), "Contacting Device...");
    d.wait_status(60000, "FAILED");
    EXPECT_EQ(d.close_and_wait(), "0");

    Lines log = s.tool_lines();
    EXPECT_EQ(count(log, " . Opening serial port "), 2u) << s.tool_log();
    EXPECT_EQ(count(log, "CRC FAIL"), 2u);
    EXPECT_EQ(count(log, "Resetting target"), 0u);
    s.stop_devices();
    std::string sim_log = s.sim_log(port);
    EXPECT_NE(sim_log.find("reset 0)"), std::string::npos) << "no reset request ever reached the device\n"
                                                           << sim_log.substr(sim_log.rfind("summary:"));
    EXPECT_EQ(sim_log.find(": reset:"), std::string::npos);
}

TEST(EndToEnd, ButtonDuringAnUpdateStartsANewJob) {
    Scenario s;
    const int port = 44;
    Driver d;
    start_update(&s, &d, port, {"--no-pacing"});
    d.wait_status(60000, "programming 0x8030000");
    EXPECT_EQ(d.text({"click"}), "Contacting Device...");
    d.wait_status(60000, "Programming Completed");
    EXPECT_EQ(d.close_and_wait(), "0");

    Lines log = s.tool_lines();
    EXPECT_EQ(count(log, " . Opening serial port "), 2u) << s.tool_log();
    EXPECT_EQ(count(log, "REMOTE DEVICE LINK ESTABLISHED"), 2u);
    EXPECT_EQ(count(log, "CRCs match"), 1u);
    expect_flash_holds_image(s.file("flash44"));
}

// The application starts talking right behind the reset answer, in the same burst: the
// answer at the front of that read still completes the update, after one reset request.
TEST(EndToEnd, ApplicationTalksRightBehindTheResetAnswer) {
    Scenario s;
    const int port = 47;
    Driver d;
    start_update(&s, &d, port, {"--no-pacing", "--after-reset", "app", "--banner-delay", "0"});
    d.wait_status(60000, "Programming Completed");
    EXPECT_EQ(d.close_and_wait(), "0");

    Lines log = s.tool_lines();
    EXPECT_EQ(count(log, "Resetting target"), 1u) << s.tool_log();
    EXPECT_EQ(count(log, "frame length    5 bytes received & OK"), 1u) << s.tool_log();
    s.stop_devices();
    std::string sim_log = s.sim_log(port);
    EXPECT_EQ(times_of(sim_log, ": reset:").size(), 1u) << sim_log;
    EXPECT_EQ(times_of(sim_log, "application banner").size(), 1u) << sim_log;
    expect_flash_holds_image(s.file("flash47"));
}

TEST(EndToEnd, LineGoingAwayMidUpdate) {
    Scenario s;
    const int port = 45;
    // Request 10 is block 6 (the third link request links); after it the line is gone for good.
    Driver d;
    start_update(&s, &d, port, {"--no-pacing", "--hangup-after", "10"});
    d.wait_status(60000, "programming 0x8020000");
    // The block goes out again once its time-out has run out; the progress lines are flushed.
    const std::string resent = "PROG ADDR 0x8020000, LEN 0x4000, FROM 0x18000... - SENT - TIMEOUT";
    for (int i = 0; i < 300 && count(s.tool_lines(), resent) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(count(s.tool_lines(), resent), 1u) << s.tool_log();
    EXPECT_EQ(d.text({"status"}), "programming 0x8020000") << "the window still answers";
    EXPECT_EQ(d.close_and_wait(), "0");
}

}  // namespace
