/*
 * Finds which other process uses a serial port, from two sources. The first is a walk through
 * /proc that compares each process's open descriptors with the port's device number; the second,
 * asked only when the walk finds nobody, is the port's UUCP lock file. Pseudo-terminals get
 * special care, since the process at the master end must not count as a holder of the slave.
 */
#include "flash/posix/port_holder.h"

#include "flash/platform.h"
#include "flash/posix/uucp_lock.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace {

constexpr char kProc[] = "/proc";
constexpr unsigned kPtySlaveMajorFirst = 136;
constexpr unsigned kPtySlaveMajorLast = 143;
constexpr unsigned kPtyMinorsPerMajor = 256;
// A command name is at most 15 bytes; a longer read is not trusted further.
constexpr std::size_t kCommLimit = 64;

// A directory entry that is a number: a pid, or a descriptor.
bool number_of(const char* name, long* value) {
    // strtol would accept leading spaces and a sign, so the first character must already be a
    // digit; this also rejects "." and "..".
    if (*name < '0' || *name > '9') {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    long parsed = std::strtol(name, &end, 10);
    if (*end != '\0' || errno != 0 || parsed < 0) {
        return false;
    }
    *value = parsed;
    return true;
}

std::string link_target(const std::string& link) {
    char target[PATH_MAX];
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) {
        return {};
    }
    // readlink adds no terminator, so the length has to come from its result.
    return std::string(target, static_cast<std::size_t>(n));
}

// The pty index of the master behind descriptor `fd` of `pid`, -1 when it is no pty master.
long master_index(const std::string& process_dir, const std::string& fd, const std::string& target) {
    if (target != "/dev/ptmx" && target != "/dev/pts/ptmx") {
        return -1;
    }
    std::ifstream info(process_dir + "/fdinfo/" + fd);
    std::string line;
    while (std::getline(info, line)) {
        if (line.rfind("tty-index:", 0) == 0) {
            long index = -1;
            std::string digits = line.substr(10);
            // The number follows a tab or spaces: "tty-index:\t3" leaves "3" here. A line without
            // a number leaves an empty string, which number_of rejects, giving -1.
            digits.erase(0, digits.find_first_not_of(" \t"));
            return number_of(digits.c_str(), &index) ? index : -1;
        }
    }
    return -1;
}

struct PortNode {
    dev_t rdev = 0;
    long pty_index = -1;  // the slave's number for a pty, -1 otherwise
};

bool port_node(const std::string& path, PortNode* node) {
    struct stat info;
    if (stat(path.c_str(), &info) != 0 || !S_ISCHR(info.st_mode)) {
        return false;
    }
    node->rdev = info.st_rdev;
    unsigned device_major = major(info.st_rdev);
    if (device_major >= kPtySlaveMajorFirst && device_major <= kPtySlaveMajorLast) {
        // Slave numbers run on across the majors, 256 to each: major 137, minor 5 is (137 - 136) *
        // 256 + 5 = 261.
        node->pty_index = static_cast<long>((device_major - kPtySlaveMajorFirst) * kPtyMinorsPerMajor +
                                            minor(info.st_rdev));
    }
    return true;
}

// Whether the process in `process_dir` has the port open other than as its pty's other end.
// *readable false when its descriptors cannot be listed.
bool holds(const std::string& process_dir, const PortNode& port, bool* readable) {
    std::string fd_dir = process_dir + "/fd";
    DIR* directory = opendir(fd_dir.c_str());
    if (directory == nullptr) {
        *readable = errno != EACCES && errno != EPERM;  // a process that ended meanwhile is no matter
        return false;
    }
    bool has_slave = false;
    bool has_master = false;
    while (const dirent* entry = readdir(directory)) {
        long fd = 0;
        if (!number_of(entry->d_name, &fd)) {
            continue;
        }
        std::string link = fd_dir + "/" + entry->d_name;
        // Only device nodes are looked at: a stat of any other descriptor could wait on a
        // stuck network file system.
        std::string target = link_target(link);
        if (target.rfind("/dev/", 0) != 0) {
            continue;
        }
        if (port.pty_index >= 0 && master_index(process_dir, entry->d_name, target) == port.pty_index) {
            has_master = true;
            continue;
        }
        struct stat info;
        // stat follows the descriptor's link to the open device, and comparing device numbers
        // finds the port even when it was opened under another name.
        if (!has_slave && stat(link.c_str(), &info) == 0 && S_ISCHR(info.st_mode) && info.st_rdev == port.rdev) {
            has_slave = true;
        }
    }
    closedir(directory);
    // A process that holds both ends is the one running the pty, so its slave descriptor does not
    // make it a holder.
    return has_slave && !has_master;
}

}  // namespace

std::string program_of(long pid) {
    std::ifstream comm(std::string(kProc) + "/" + std::to_string(pid) + "/comm");
    std::string name;
    char c;
    // The size is tested before the read, and bytes outside printable ASCII become '?', so the
    // name can go into a one-line message.
    while (name.size() < kCommLimit && comm.get(c) && c != '\n') {
        name += (c >= 0x20 && c < 0x7f) ? c : '?';
    }
    return name.empty() ? "?" : name;
}

bool process_alive(long pid) {
    // kill gives 0 and negative numbers a group meaning, and a pid above INT_MAX would not survive
    // the cast.
    if (pid <= 0 || pid > INT_MAX) {
        return false;
    }
    // Signal 0 delivers nothing and only tests for existence; EPERM means the process exists but
    // belongs to someone else.
    return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

HolderScan scan_port_holders(const std::string& path) {
    HolderScan scan;
    PortNode port;
    if (!port_node(path, &port)) {
        return scan;
    }
    DIR* proc = opendir(kProc);
    if (proc == nullptr) {
        scan.complete = false;
        return scan;
    }
    long self = static_cast<long>(getpid());
    while (const dirent* entry = readdir(proc)) {
        long pid = 0;
        if (!number_of(entry->d_name, &pid) || pid == self) {
            continue;
        }
        bool readable = true;
        if (holds(std::string(kProc) + "/" + entry->d_name, port, &readable)) {
            scan.holders.push_back({pid, program_of(pid)});
        }
        // One process whose descriptors may not be listed makes the scan incomplete for good, so
        // an empty holder list then does not prove the port free.
        scan.complete = scan.complete && readable;
    }
    closedir(proc);
    // readdir promises no order; sorting makes find_port_holder name the lowest pid each time.
    std::sort(scan.holders.begin(), scan.holders.end(),
              [](const ProcessHolder& a, const ProcessHolder& b) { return a.pid < b.pid; });
    return scan;
}

std::optional<PortHolder> find_port_holder(const std::string& path) {
    HolderScan scan = scan_port_holders(path);
    if (!scan.holders.empty()) {
        return PortHolder{scan.holders.front().pid, scan.holders.front().program};
    }
    // The lock can reveal a holder whose descriptors this user may not list. A lock that is
    // unreadable, stale or this process's own is ignored.
    std::string lock_file = uucp_lock_file(kLockDirectory, path);
    if (!lock_file.empty()) {
        LockFileState lock = read_uucp_lock(lock_file);
        if (lock.readable && lock.alive && lock.pid != static_cast<long>(getpid())) {
            return PortHolder{lock.pid, program_of(lock.pid)};
        }
    }
    return std::nullopt;
}
