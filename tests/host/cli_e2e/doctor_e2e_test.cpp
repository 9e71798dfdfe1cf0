// vxt7-flash doctor run unprivileged (as nobody, no groups) against a simulated device's pty:
// a port it may not open, one another process holds, live and stale lock files, a device that
// answers; and the system's sources (ModemManager, brltty, the lock directory) in a scratch root.
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstring>
#include <functional>
#include <map>
#include <regex>

#include "flash_harness.h"

namespace flash_e2e {
namespace {

// What a case's fixture sets up; the doctor then checks the device's pty.
struct Scene {
    TempDir dir;
    Device device;
    std::string root;       // VXT7_DOCTOR_ROOT
    std::string pts;        // /dev/pts/N
    std::string lock_file;  // below root
    Child other;            // a process of the case's own (a holder, a lock's owner)
    std::map<std::string, std::string> words;

    void write(const std::string& relative, const std::string& text) {
        std::string path = root + relative;
        std::system(("mkdir -p \"$(dirname '" + path + "')\"").c_str());
        std::ofstream(path) << text;
    }
    // {port}, {pid}, {lock}, {root} in `text` replaced by this scene's.
    std::string fill(std::string text) const {
        for (const auto& [word, value] : words) {
            for (std::size_t at; (at = text.find(word)) != std::string::npos;) {
                text.replace(at, word.size(), value);
            }
        }
        return text;
    }
};

// As nobody: a process started through setpriv keeps nobody's uid, so the doctor sees it.
bool start_as_nobody(Child* child, const std::string& command) {
    return child->start("/usr/bin/setpriv", {"--reuid=nobody", "--regid=nogroup", "--clear-groups", "--", "/bin/sh",
                                             "-c", command});
}

long ended_pid() {
    Child ended;
    if (!ended.start("/bin/true", {})) {
        return -1;
    }
    ended.wait_exit();
    return ended.pid;
}

std::string lock_text(long pid) {
    char text[32];
    std::snprintf(text, sizeof text, "%10ld\n", pid);
    return text;
}

struct DoctorCase {
    const char* name;
    std::function<void(Scene*)> setup;
    int exit_code;
    std::vector<std::string> lines;  // whole lines of its output, words filled in
    std::vector<std::string> sim_args = {"--no-pacing"};
};

const DoctorCase kCases[] = {
    {"port_answers",
     [](Scene*) {},
     0,
     {"ok    present {port}: a character device", "ok    access {port}: readable and writable by this user",
      // nobody may not read root's processes (the simulator's)
      "warn  holder {port}: none of this user's processes has it open; other users' processes could not be "
      "checked; fix: sudo vxt7-flash doctor --port {port}",
      "ok    lock {port}: no lock file ({lock})",
      "ok    lock-dir: {root}/var/lock is writable: vxt7-flash locks the ports it uses",
      "ok    link {port}: the boot loader answered a link request"}},
    {"unreadable",
     [](Scene* s) {
         ASSERT_EQ(chown(s->pts.c_str(), 0, getgrnam("dialout")->gr_gid), 0);
         ASSERT_EQ(chmod(s->pts.c_str(), 0660), 0);
     },
     1,
     {"fail  access {port}: not readable and writable by this user (group dialout, crw-rw----); you are not in "
      "dialout; fix: sudo usermod -aG dialout $USER, then log in again",
      "warn  link {port}: not probed: see the failed checks above"}},
    {"held",
     [](Scene* s) {
         ASSERT_TRUE(start_as_nobody(&s->other, "exec 3<>" + s->pts + "; echo ready; exec sleep 60"));
         s->other.pump(kStartLimitMs, [s] { return s->other.out == "ready\n"; });
         // The shell's exec of sleep comes right after its echo: wait for its name.
         for (int i = 0; i < 500 && read_text("/proc/" + std::to_string(s->other.pid) + "/comm") != "sleep\n"; ++i) {
             usleep(10000);
         }
         s->words["{pid}"] = std::to_string(s->other.pid);
     },
     1,
     {"fail  holder {port}: sleep (pid {pid}) has it open; fix: close sleep, or: kill {pid}",
      "warn  link {port}: not probed: see the failed checks above"}},
    {"live_lock",
     [](Scene* s) {
         ASSERT_TRUE(s->other.start("/bin/sleep", {"60"}));
         s->words["{pid}"] = std::to_string(s->other.pid);
         s->write("/var/lock/" + s->lock_file.substr(s->lock_file.rfind('/') + 1), lock_text(s->other.pid));
     },
     1,
     // the lock's owner is root's, the doctor runs as nobody: a plain kill would be refused
     {"fail  lock {port}: locked by sleep (pid {pid}) ({lock}); fix: close sleep, or: sudo kill {pid}"}},
    {"stale_lock",
     [](Scene* s) {
         long pid = ended_pid();
         s->words["{pid}"] = std::to_string(pid);
         s->write("/var/lock/" + s->lock_file.substr(s->lock_file.rfind('/') + 1), lock_text(pid));
     },
     0,
     {"warn  lock {port}: stale lock of pid {pid}, which has ended ({lock}): vxt7-flash may not remove it and "
      "ignores it; fix: sudo rm {lock}",
      "ok    link {port}: the boot loader answered a link request"}},
    {"device_off",
     [](Scene*) {},
     0,
     {"warn  link {port}: no boot loader answered link requests within 2 s (the device is off, or runs its "
      "application); fix: power-cycle the device while vxt7-flash waits for it"},
     {"--no-pacing", "--power-on-delay", "60000"}},
    {"lock_dir_not_writable",
     [](Scene* s) { ASSERT_EQ(chmod((s->root + "/var/lock").c_str(), 0755), 0); },
     0,
     {"warn  lock-dir: {root}/var/lock is not writable by this user: vxt7-flash goes on without a lock file; fix: "
      "sudo chmod 1777 {root}/var/lock"}},
    {"lock_dir_missing",
     [](Scene* s) { ASSERT_EQ(rmdir((s->root + "/var/lock").c_str()), 0); },
     0,
     {"warn  lock-dir: {root}/var/lock does not exist: vxt7-flash goes on without a lock file; fix: "
      "sudo mkdir -p -m 1777 {root}/var/lock"}},
    {"modem_manager_probes",
     [](Scene* s) { s->write("/proc/4711/comm", "ModemManager\n"); },
     0,
     {"ok    modemmanager: ModemManager is running (see each port)",
      "warn  modemmanager {port}: ModemManager runs and probes this port when it appears (vxt7-flash waits for it); "
      "fix: install the VXT7 udev rule (ENV{ID_MM_DEVICE_IGNORE}=\"1\"), or: sudo systemctl disable --now "
      "ModemManager"}},
    {"modem_manager_told_to_ignore",
     [](Scene* s) {
         s->write("/proc/4711/comm", "ModemManager\n");
         struct stat info;
         ASSERT_EQ(stat(s->pts.c_str(), &info), 0);
         s->write("/run/udev/data/c" + std::to_string(major(info.st_rdev)) + ":" + std::to_string(minor(info.st_rdev)),
                  "E:ID_SERIAL=VXT7\nE:ID_MM_DEVICE_IGNORE=1\n");
     },
     0,
     {"ok    modemmanager {port}: ModemManager runs but is told to leave it alone"}},
    {"brltty_claims_adapters",
     [](Scene* s) {
         s->write("/usr/bin/brltty", "");
         s->write("/usr/lib/udev/rules.d/85-brltty.rules",
                  "ENV{PRODUCT}==\"10c4/ea60/*\", ENV{BRLTTY_BRAILLE_DRIVER}=\"sk\", GOTO=\"brltty_usb_run\"\n");
     },
     1,
     {"fail  brltty: brltty is installed and /usr/lib/udev/rules.d/85-brltty.rules claims USB serial adapters: it "
      "takes their ports; fix: sudo apt-get remove brltty"}},
    {"brltty_without_its_rules",
     [](Scene* s) { s->write("/usr/bin/brltty", ""); },
     0,
     {"ok    brltty: no brltty rules that claim USB serial adapters"}},
};

void PrintTo(const DoctorCase& c, std::ostream* out) {
    *out << c.name;
}

class Doctor : public testing::TestWithParam<DoctorCase> {};

TEST_P(Doctor, MarksTextAndExitCode) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to run the doctor as another user";
    }
    const DoctorCase& c = GetParam();
    Scene s;
    chmod(s.dir.path.c_str(), 0755);
    ASSERT_TRUE(s.device.start(s.dir, "dev", c.sim_args));
    s.pts = s.device.pts();
    ASSERT_EQ(chmod(s.pts.c_str(), 0666), 0);
    s.root = s.dir.file("root");
    ASSERT_EQ(std::system(("mkdir -p '" + s.root + "/var/lock' && chmod 1777 '" + s.root + "/var/lock'").c_str()), 0);
    s.lock_file = s.root + "/var/lock/LCK..pts_" + s.pts.substr(std::strlen("/dev/pts/"));
    s.words = {{"{port}", s.pts}, {"{lock}", s.lock_file}, {"{root}", s.root}};
    c.setup(&s);
    ASSERT_FALSE(HasFailure());

    Child doctor;
    ASSERT_TRUE(doctor.start("/usr/bin/env", {"VXT7_DOCTOR_ROOT=" + s.root, "/usr/bin/setpriv", "--reuid=nobody",
                                              "--regid=nogroup", "--clear-groups", "--", VXT7_FLASH_PATH, "doctor",
                                              "--port", s.pts}));
    int code = doctor.wait_exit(kStartLimitMs * 2);
    EXPECT_EQ(code, c.exit_code) << doctor.out << doctor.err;
    std::vector<std::string> lines = lines_of(doctor.out);
    for (const std::string& expected : c.lines) {
        std::string line = s.fill(expected);
        bool found = std::any_of(lines.begin(), lines.end(), [&](const std::string& got) {
            return got == line || (line.find("link request") != std::string::npos && got.rfind(line, 0) == 0);
        });
        EXPECT_TRUE(found) << "no line\n  " << line << "\nin\n" << doctor.out;
    }
    EXPECT_EQ(doctor.err, "");
    // The doctor only looks: no lock left behind, nothing written to the device.
    s.device.stop_and_read_flash();
    EXPECT_EQ(s.device.summary_count("block"), 0);
    EXPECT_EQ(s.device.summary_count("reset"), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, Doctor, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<DoctorCase>& info) { return info.param.name; });

// A character device that is no tty fails its first check and gets no other: its holders (every
// process has /dev/null open), lock and probe would mean nothing. A pty behind a symlink, as
// the simulator makes, is a tty.
TEST(DoctorPresent, DeviceThatIsNoTty) {
    TempDir dir;
    Device device;
    ASSERT_TRUE(device.start(dir, "dev", {"--no-pacing"}));
    FlashRun run = run_flash({"doctor", "--port", "/dev/null", "--port", device.link});
    device.stop_and_read_flash();
    EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
    std::vector<std::string> lines = lines_of(run.out);
    auto has = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); };
    EXPECT_TRUE(has("fail  present /dev/null: a character device but not a tty; fix: name the device's tty: "
                    "vxt7-flash --list-ports"))
        << run.out;
    for (const std::string& line : lines) {
        EXPECT_TRUE(line.find("/dev/null") == std::string::npos || line.rfind("fail  present /dev/null", 0) == 0)
            << line;
    }
    EXPECT_TRUE(has("ok    present " + device.link + ": a character device")) << run.out;
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.rfind("ok    link " + device.link + ": ", 0) == 0;
    })) << run.out;
}

// --json -: one {check, port, ok, mark, detail, fix} a line, the same checks as the lines.
TEST(DoctorJson, OneRecordPerCheck) {
    TempDir dir;
    Device device;
    ASSERT_TRUE(device.start(dir, "dev", {"--no-pacing"}));
    FlashRun lines = run_flash({"doctor", "--port", device.link});
    FlashRun json = run_flash({"doctor", "--port", device.link, "--json", "-"});
    device.stop_and_read_flash();
    EXPECT_EQ(json.exit_code, lines.exit_code) << json.err;
    std::vector<Json> records = parse_records(json.out);
    ASSERT_EQ(records.size(), lines_of(lines.out).size()) << json.out;
    for (const Json& record : records) {
        ASSERT_TRUE(record.is_object()) << json.out;
        EXPECT_EQ(record.size(), 6u);
        EXPECT_EQ(record["ok"], record["mark"] != "fail");
    }
    // The keys in the order they are read: what, where, how it went, why, what to do.
    for (const std::string& line : lines_of(json.out)) {
        EXPECT_TRUE(std::regex_search(line, std::regex(R"(^\{"check":.*,"port":.*,"ok":.*,"mark":.*,"detail":.*,"fix":)")))
            << line;
    }
    EXPECT_EQ(records.back()["check"], "link");
    EXPECT_EQ(records.back()["port"], device.link);
    EXPECT_EQ(records.back()["mark"], "ok") << json.out;
}

// Bad command lines: exit 2, nothing on standard output.
TEST(DoctorUsage, BadCommandLines) {
    const std::vector<std::vector<std::string>> cases = {
        {"doctor", "--json", "out.jsonl"}, {"doctor", "--bogus"}, {"doctor", "firmware.bin"}, {"doctor", "--port"}};
    for (const auto& args : cases) {
        FlashRun run = run_flash(args);
        EXPECT_EQ(run.exit_code, 2) << args.back() << ": " << run.err;
        EXPECT_EQ(run.out, "") << args.back();
        EXPECT_NE(run.err.find("vxt7-flash doctor: "), std::string::npos) << run.err;
    }
}

}  // namespace
}  // namespace flash_e2e
