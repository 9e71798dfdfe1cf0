// The doctor on Linux. The system's files are read below VXT7_DOCTOR_ROOT when it is set (the
// tests' scratch roots); the processes holding a port are always the real /proc's.
#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "cli/doctor.h"
#include "flash/platform.h"
#include "flash/posix/port_access.h"
#include "flash/posix/port_holder.h"
#include "flash/posix/uucp_lock.h"

namespace {

// USB serial adapters that brltty's rules claim for braille displays; a device behind one of
// these chips is taken away from its tty as soon as it is plugged in.
constexpr const char* kClaimedAdapters[] = {"10c4/ea60", "0403/6001", "1a86/7523", "067b/2303"};
// Searched in this order; brltty_claims names the first file that matches, so a file visible
// through two of these paths is reported once.
constexpr const char* kRuleDirectories[] = {"/usr/lib/udev/rules.d", "/lib/udev/rules.d", "/etc/udev/rules.d"};
constexpr char kRuleName[] = "60-vxt7.rules";
// Files read whole here are small; a larger one is not what we look for.
constexpr std::size_t kFileLimit = 1 << 20;

// The result is put in front of absolute paths: unset gives "" and so the real "/proc", while
// "/tmp/r" gives "/tmp/r/proc".
std::string root() {
    const char* given = std::getenv("VXT7_DOCTOR_ROOT");
    return given ? given : "";
}

// stat follows symlinks, so a link whose target is missing counts as not existing, and so does a
// path this user may not reach.
bool exists(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

// A file that is missing or cannot be opened reads as empty text, which callers treat as "not
// found". The size is tested before each block, so at most 256 blocks of 4096 bytes, 1 MiB, are
// returned.
std::string read_small_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string text;
    char buffer[4096];
    // The last, short block sets the stream's fail state but still has a gcount above 0, so its
    // bytes are kept; the read after it gets 0 and ends the loop. Testing the stream itself would
    // lose the end of the file.
    while (text.size() < kFileLimit && in.read(buffer, sizeof buffer).gcount() > 0) {
        text.append(buffer, static_cast<std::size_t>(in.gcount()));
    }
    return text;
}

// The names come in the order readdir gives them, "." and ".." included. A directory that cannot
// be opened gives an empty list, so callers simply find nothing in it.
std::vector<std::string> directory_names(const std::string& path) {
    std::vector<std::string> names;
    if (DIR* directory = opendir(path.c_str())) {
        while (const dirent* entry = readdir(directory)) {
            names.push_back(entry->d_name);
        }
        closedir(directory);
    }
    return names;
}

// Goes by the process name in /proc/<pid>/comm, which needs no rights over the process.
bool modem_manager_running(const std::string& proc) {
    for (const std::string& name : directory_names(proc)) {
        // Process directories start with a digit; this passes over entries such as "self" and
        // "sys".
        if (name.empty() || name[0] < '0' || name[0] > '9') {
            continue;
        }
        // The kernel ends comm with a newline, so it is part of the comparison. A process that
        // ended since the listing reads as empty and does not match.
        if (read_small_file(proc + "/" + name + "/comm") == "ModemManager\n") {
            return true;
        }
    }
    return false;
}

// Returns the rule file's path without the base in front, or empty when nothing claims the
// adapters. Both the program and a matching rule file are needed: rules left behind without the
// program do not count.
std::string brltty_claims(const std::string& base) {
    if (!exists(base + "/usr/bin/brltty") && !exists(base + "/bin/brltty") && !exists(base + "/usr/sbin/brltty")) {
        return {};
    }
    for (const char* directory : kRuleDirectories) {
        for (const std::string& name : directory_names(base + directory)) {
            if (name.find("brltty") == std::string::npos) {
                continue;
            }
            std::string text = read_small_file(base + directory + "/" + name);
            // A plain text search for pairs such as 10c4/ea60; one hit is enough to name the file.
            for (const char* adapter : kClaimedAdapters) {
                if (text.find(adapter) != std::string::npos) {
                    return std::string(directory) + "/" + name;
                }
            }
        }
    }
    return {};
}

// Where a path that does not exist would be made: a symlink's target (/var/lock is often a
// link to /run/lock), followed a few links deep.
std::string link_target(const std::string& path) {
    // Bounds the walk, so links that point at each other cannot keep it going.
    constexpr int kMaxLinks = 8;
    std::string target = path;
    char text[4096];
    for (int i = 0; i < kMaxLinks; ++i) {
        ssize_t length = readlink(target.c_str(), text, sizeof text);
        // readlink fails on a path that is no link or does not exist, and that path is then the
        // answer. A result that fills the buffer may have been cut short, so it is not followed.
        if (length <= 0 || static_cast<std::size_t>(length) >= sizeof text) {
            break;
        }
        // readlink writes no terminating zero, so the string is built from the length.
        std::string next(text, static_cast<std::size_t>(length));
        // A relative target counts from the directory of the link: /var/lock pointing to
        // ../run/lock becomes /var/../run/lock.
        target = next[0] == '/' ? next : target.substr(0, target.rfind('/') + 1) + next;
    }
    return target;
}

// kill works on this user's own processes (root's on any); another user's takes sudo.
std::string kill_command(long pid) {
    // The owner of /proc/<pid> stands for the owner of the process. If the process has ended, stat
    // fails and the plain kill form is returned.
    struct stat info;
    bool others = geteuid() != 0 && stat(("/proc/" + std::to_string(pid)).c_str(), &info) == 0 &&
                  info.st_uid != geteuid();
    return (others ? "sudo kill " : "kill ") + std::to_string(pid);
}

// These entries leave the port empty. That keeps a failure here, such as brltty's, from counting
// against a single port when doctor_system_checks decides whether to probe.
std::vector<DoctorCheck> system_wide(const std::string& base, bool modem_manager) {
    std::vector<DoctorCheck> checks;
    // Ok either way: a running ModemManager matters per port, and check_modem_manager judges that.
    checks.push_back(modem_manager
                         ? DoctorCheck{"modemmanager", "", Mark::Ok, "ModemManager is running (see each port)", ""}
                         : DoctorCheck{"modemmanager", "", Mark::Ok, "ModemManager is not running", ""});
    std::string rules = brltty_claims(base);
    if (rules.empty()) {
        checks.push_back({"brltty", "", Mark::Ok, "no brltty rules that claim USB serial adapters", ""});
    } else {
        checks.push_back({"brltty", "", Mark::Fail,
                          "brltty is installed and " + rules + " claims USB serial adapters: it takes their ports",
                          "sudo apt-get remove brltty"});
    }
#if defined(VXT7_USB_VID) && defined(VXT7_USB_PID)
    // One directory holding the rule is enough. The two USB macros must be string literals, as
    // they are joined to the text below.
    bool installed = false;
    for (const char* directory : kRuleDirectories) {
        installed = installed || exists(base + directory + "/" + kRuleName);
    }
    if (installed) {
        checks.push_back({"udev-rule", "", Mark::Ok, std::string(kRuleName) + " is installed (USB " VXT7_USB_VID ":" VXT7_USB_PID ")", ""});
    } else {
        checks.push_back({"udev-rule", "", Mark::Warn,
                          std::string(kRuleName) + " is not installed: the port is not given to the logged-in user",
                          "sudo apt install ./vxt7-flash_" VXT7_PACKAGE_VERSION "_amd64.deb"});
    }
#else
    checks.push_back({"udev-rule", "", Mark::Ok, "this build knows no USB VID/PID: no udev rule to look for", ""});
#endif
    std::string lock_dir = base + kLockDirectory;
    struct stat lock_dir_info;
    // When the directory is not writable, the stat that follows separates a missing directory,
    // which has to be made, from one with the wrong mode. Both are warnings, since updates go on
    // without a lock file.
    if (lock_dir_writable(lock_dir)) {
        checks.push_back({"lock-dir", "", Mark::Ok, lock_dir + " is writable: vxt7-flash locks the ports it uses", ""});
    } else if (stat(lock_dir.c_str(), &lock_dir_info) != 0) {
        // mkdir cannot make a directory through a link whose target is missing, so the command
        // names the target: for a lock directory /var/lock linked to /run/lock it is /run/lock.
        checks.push_back({"lock-dir", "", Mark::Warn,
                          lock_dir + " does not exist: vxt7-flash goes on without a lock file",
                          "sudo mkdir -p -m 1777 " + link_target(lock_dir)});
    } else {
        checks.push_back({"lock-dir", "", Mark::Warn,
                          lock_dir + " is not writable by this user: vxt7-flash goes on without a lock file",
                          "sudo chmod 1777 " + lock_dir});
    }
    return checks;
}

// Adds exactly one entry. On a refusal it works out which of three causes applies, since each
// needs a different remedy: the group has no rights, the login predates the membership, or the
// user is not a member.
void check_access(const std::string& port, std::vector<DoctorCheck>* checks) {
    PortAccess access = port_access(port);
    if (access.allowed) {
        checks->push_back({"access", port, Mark::Ok, "readable and writable by this user", ""});
        return;
    }
    DoctorCheck c{"access", port, Mark::Fail, "", ""};
    c.detail = "not readable and writable by this user (group " + access.group + ", " + access.mode + "); ";
    // The mode is laid out as ls prints it, so characters 4 and 5 are the group's read and write:
    // "crw-rw----" passes, "crw-------" does not. The length test comes first to keep the indexing
    // in range.
    bool group_may = access.mode.size() == 10 && access.mode[4] == 'r' && access.mode[5] == 'w';
    if (!group_may) {
        c.detail += "its group has no access either";
        c.fix = "give it to dialout with a udev rule (GROUP=\"dialout\", MODE=\"0660\"), or run as root";
    } else if (access.in_group_file) {
        // A session gets its groups at login, so a membership added since then is in the group
        // file but not yet in force.
        c.detail += "you were added to " + access.group + " after this login";
        c.fix = "log in again";
    } else {
        c.detail += "you are not in " + access.group;
        c.fix = "sudo usermod -aG " + access.group + " $USER, then log in again";
    }
    checks->push_back(c);
}

// One failure per holder found, even if the scan was incomplete; completeness matters only when
// nobody was found.
void check_holders(const std::string& port, std::vector<DoctorCheck>* checks) {
    HolderScan scan = scan_port_holders(port);
    if (!scan.holders.empty()) {
        for (const ProcessHolder& holder : scan.holders) {
            std::string who = holder.program + " (pid " + std::to_string(holder.pid) + ")";
            checks->push_back({"holder", port, Mark::Fail, who + " has it open",
                               "close " + holder.program + ", or: " + kill_command(holder.pid)});
        }
    } else if (!scan.complete) {
        // Finding nobody proves little while some processes could not be looked at; the suggested
        // command repeats the check as root.
        checks->push_back({"holder", port, Mark::Warn,
                           "none of this user's processes has it open; other users' processes could not be checked",
                           "sudo vxt7-flash doctor --port " + port});
    } else {
        checks->push_back({"holder", port, Mark::Ok, "no other process has it open", ""});
    }
}

// Adds one entry for the first state that fits: no lock name, no file, no pid in it, a living
// owner, a dead one. The pid is meaningful only in the last two.
void check_lock(const std::string& base, const std::string& port, std::vector<DoctorCheck>* checks) {
    std::string lock_file = uucp_lock_file(base + kLockDirectory, port);
    if (lock_file.empty()) {
        checks->push_back({"lock", port, Mark::Ok, "not below /dev: no lock file", ""});
        return;
    }
    LockFileState lock = read_uucp_lock(lock_file);
    std::string pid = std::to_string(lock.pid);
    if (!lock.present) {
        checks->push_back({"lock", port, Mark::Ok, "no lock file (" + lock_file + ")", ""});
    } else if (!lock.readable) {
        checks->push_back({"lock", port, Mark::Warn, lock_file + " holds no pid: vxt7-flash goes on without a lock",
                           "sudo rm " + lock_file});
    } else if (lock.alive) {
        std::string who = program_of(lock.pid) + " (pid " + pid + ")";
        checks->push_back({"lock", port, Mark::Fail, "locked by " + who + " (" + lock_file + ")",
                           "close " + program_of(lock.pid) + ", or: " + kill_command(lock.pid)});
    } else {
        // Removing it takes write access to the directory, and in a sticky one owning the file.
        struct stat file_info;
        struct stat dir_info;
        std::string lock_dir = base + kLockDirectory;
        // The two stat calls come first because the later terms read what they fill in. In a
        // directory of mode 1777, another user's stale file is not removable unless this runs as
        // root, and the entry then offers sudo rm.
        bool removable = stat(lock_file.c_str(), &file_info) == 0 && stat(lock_dir.c_str(), &dir_info) == 0 &&
                         lock_dir_writable(lock_dir) &&
                         (!(dir_info.st_mode & S_ISVTX) || file_info.st_uid == geteuid() || geteuid() == 0);
        checks->push_back({"lock", port, Mark::Warn,
                           "stale lock of pid " + pid + ", which has ended (" + lock_file + "): vxt7-flash " +
                               (removable ? "removes it" : "may not remove it and ignores it"),
                           removable ? "" : "sudo rm " + lock_file});
    }
}

// info must come from a stat of this port, as its device number selects the udev record.
void check_modem_manager(const std::string& base, const std::string& port, const struct stat& info,
                         std::vector<DoctorCheck>* checks) {
    // udev files a character device's properties under its major and minor number: 166 and 0 give
    // /run/udev/data/c166:0.
    std::string data = base + "/run/udev/data/c" + std::to_string(major(info.st_rdev)) + ":" +
                       std::to_string(minor(info.st_rdev));
    // The closing newline makes the value match in full. A missing record reads as empty and so
    // leads to the warning.
    if (read_small_file(data).find("E:ID_MM_DEVICE_IGNORE=1\n") != std::string::npos) {
        checks->push_back({"modemmanager", port, Mark::Ok, "ModemManager runs but is told to leave it alone", ""});
    } else {
        checks->push_back({"modemmanager", port, Mark::Warn,
                           "ModemManager runs and probes this port when it appears (vxt7-flash waits for it)",
                           "install the VXT7 udev rule (ENV{ID_MM_DEVICE_IGNORE}=\"1\"), or: sudo systemctl "
                           "disable --now ModemManager"});
    }
}

}  // namespace

// May be empty, which doctor_system_checks reports as an entry of its own.
std::vector<std::string> doctor_default_ports() {
    std::vector<std::string> ports;
    for (const PortInfo& port : list_usb_ports()) {
        ports.push_back(port.path);
    }
    return ports;
}

// Puts the system-wide entries first, then those of each port in the order given. A port has to
// exist, be a character device and be a tty before its access, holders and lock are looked at;
// failing one of these leaves a single entry for it.
std::vector<DoctorCheck> doctor_system_checks(const std::vector<std::string>& ports, bool probe) {
    std::string base = root();
    // Looked up once, for the summary line and for every port.
    bool modem_manager = modem_manager_running(base + "/proc");
    std::vector<DoctorCheck> checks = system_wide(base, modem_manager);
    if (ports.empty()) {
        checks.push_back({"ports", "", Mark::Warn, "no USB serial port found",
                          "connect the device, or name its port: vxt7-flash doctor --port /dev/ttyACM0"});
    }
    for (const std::string& port : ports) {
        struct stat info;
        if (stat(port.c_str(), &info) != 0) {
            checks.push_back({"present", port, Mark::Fail, "no such port",
                              "check the cable; list the ports: vxt7-flash --list-ports"});
            continue;
        }
        // Has to come before check_modem_manager, because st_rdev names a device only for device
        // files.
        if (!S_ISCHR(info.st_mode)) {
            checks.push_back({"present", port, Mark::Fail, "not a serial port (not a character device)",
                              "name the device's tty: vxt7-flash --list-ports"});
            continue;
        }
        // Not a tty (/dev/null): its holders and lock would mean nothing, and it is not probed.
        if (is_non_tty_device(port)) {
            checks.push_back({"present", port, Mark::Fail, "a character device but not a tty",
                              "name the device's tty: vxt7-flash --list-ports"});
            continue;
        }
        checks.push_back({"present", port, Mark::Ok, "a character device", ""});
        check_access(port, &checks);
        check_holders(port, &checks);
        check_lock(base, port, &checks);
        if (modem_manager) {
            check_modem_manager(base, port, info, &checks);
        }
        // Stays last in the loop, so that the decision sees every entry made for this port.
        if (probe) {
            // A port that failed a check is not probed: link requests would reach its holder.
            bool failed = false;
            // Only failures of this very port count. Warnings, system-wide failures and those of
            // other ports leave the probe allowed.
            for (const DoctorCheck& c : checks) {
                failed = failed || (c.port == port && c.mark == Mark::Fail);
            }
            checks.push_back(failed ? doctor_not_probed(port) : doctor_open_and_probe(port));
        }
    }
    return checks;
}
