#include "records/lock_holder.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

// SQLite's unix VFS locks bytes of the -shm file: the WAL write lock at 120, then the
// checkpoint and recovery locks.
constexpr long long kShmWriteLock = 120;
constexpr long long kShmRecoverLock = 122;

struct FileId {
    bool known = false;
    std::string device;  // as /proc/locks writes it: "fd:01:1234"
};

FileId file_id(const std::string& path) {
    FileId id;
    struct stat info;
    if (stat(path.c_str(), &info) == 0) {
        char text[64];
        std::snprintf(text, sizeof text, "%02x:%02x:%llu", major(info.st_dev), minor(info.st_dev),
                      static_cast<unsigned long long>(info.st_ino));
        id.device = text;
        id.known = true;
    }
    return id;
}

std::string process_name(long pid) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    // Any process names itself: only printable ASCII goes into a line for a person.
    for (char& c : name) {
        if (c < 0x20 || c > 0x7e) {
            c = '?';
        }
    }
    return name;
}

}  // namespace

std::string sqlite_write_lock_holder(const std::string& path) {
    FileId shm = file_id(path + "-shm");
    FileId main = file_id(path);
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        // "1: POSIX  ADVISORY  WRITE 1234 fd:01:5678 120 120"; waiters are written "1: -> POSIX ..."
        std::istringstream fields(line);
        std::string number, kind, advisory, access, file, start, end;
        long pid = 0;
        if (!(fields >> number >> kind >> advisory >> access >> pid >> file >> start >> end) || kind != "POSIX" ||
            access != "WRITE" || pid <= 0) {
            continue;
        }
        bool holds = false;
        if (shm.known && file == shm.device) {
            long long first = std::atoll(start.c_str());
            long long last = end == "EOF" ? kShmRecoverLock : std::atoll(end.c_str());
            holds = first <= kShmRecoverLock && last >= kShmWriteLock;
        } else if (main.known && file == main.device) {
            holds = true;  // an exclusive lock on the database itself: a switch to WAL, or a last close
        }
        if (holds) {
            if (pid == static_cast<long>(getpid())) {
                return "this process";
            }
            std::string name = process_name(pid);
            return "process " + std::to_string(pid) + (name.empty() ? "" : " (" + name + ")");
        }
    }
    return "";
}
