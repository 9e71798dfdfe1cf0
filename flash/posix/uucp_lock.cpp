#include "flash/posix/uucp_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "flash/posix/port_holder.h"

namespace {

constexpr char kDevPrefix[] = "/dev/";
// "%10d\n" is 11 bytes; anything much longer is not a lock file of this kind.
constexpr std::size_t kLockTextLimit = 64;
// A stale lock is removed and the lock tried again this many times (another taker may race us).
constexpr int kTakeAttempts = 3;

std::string lock_text(long pid) {
    char text[32];
    std::snprintf(text, sizeof text, "%10ld\n", pid);
    return text;
}

// A temporary file with our pid, linked to the lock's name: the link either makes the whole
// lock appear at once or fails because one is there.
bool link_new_lock(const std::string& lock_dir, const std::string& lock_file, int* error) {
    // Threads of one process may lock several ports at once: each its own temporary name.
    std::string temporary =
        lock_dir + "/LTMP." + std::to_string(static_cast<long>(getpid())) + "." + std::to_string(static_cast<long>(gettid()));
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        *error = errno;
        return false;
    }
    std::string text = lock_text(static_cast<long>(getpid()));
    bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    fchmod(fd, 0644);  // readable by everyone whatever the umask: others read the pid
    close(fd);
    bool linked = written && link(temporary.c_str(), lock_file.c_str()) == 0;
    *error = written ? errno : EIO;
    unlink(temporary.c_str());
    return linked;
}

}  // namespace

std::string uucp_lock_file(const std::string& lock_dir, const std::string& path) {
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved) == nullptr) {
        return {};
    }
    std::string name = resolved;
    if (name.rfind(kDevPrefix, 0) != 0 || name.size() == sizeof kDevPrefix - 1) {
        return {};
    }
    name.erase(0, sizeof kDevPrefix - 1);
    for (char& c : name) {
        if (c == '/') {
            c = '_';
        }
    }
    return lock_dir + "/LCK.." + name;
}

LockFileState read_uucp_lock(const std::string& lock_file) {
    LockFileState state;
    int fd = open(lock_file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        state.present = errno != ENOENT;
        return state;
    }
    state.present = true;
    char text[kLockTextLimit + 1];
    ssize_t n = read(fd, text, kLockTextLimit);
    close(fd);
    if (n <= 0) {
        return state;
    }
    long pid = 0;
    bool ascii = true;
    for (ssize_t i = 0; i < n; ++i) {
        ascii = ascii && ((text[i] >= '0' && text[i] <= '9') || text[i] == ' ' || text[i] == '\n' || text[i] == '-' ||
                          text[i] == '\r' || text[i] == '\t');
    }
    // A 4-byte file of digits ("4242") is the text form, not the binary one.
    if (n == 4 && !ascii) {
        std::int32_t binary;  // the old binary form: a 4-byte pid
        std::memcpy(&binary, text, sizeof binary);
        pid = binary;
    } else {
        text[n] = '\0';
        char* end = nullptr;
        errno = 0;
        pid = std::strtol(text, &end, 10);
        while (*end == ' ' || *end == '\n' || *end == '\r' || *end == '\t') {
            ++end;
        }
        if (end == text || *end != '\0' || errno != 0) {
            return state;
        }
    }
    if (pid <= 0 || pid > INT_MAX) {
        return state;
    }
    state.readable = true;
    state.pid = pid;
    state.alive = process_alive(pid);
    return state;
}

LockResult take_uucp_lock(const std::string& lock_dir, const std::string& path, std::string* taken, long* holder_pid) {
    taken->clear();
    std::string lock_file = uucp_lock_file(lock_dir, path);
    if (lock_file.empty()) {
        return LockResult::NoLock;
    }
    for (int attempt = 0; attempt < kTakeAttempts; ++attempt) {
        int error = 0;
        if (link_new_lock(lock_dir, lock_file, &error)) {
            *taken = lock_file;
            return LockResult::Taken;
        }
        if (error != EEXIST) {
            return LockResult::NoLock;  // not writable, read-only, no such directory
        }
        LockFileState state = read_uucp_lock(lock_file);
        if (!state.present) {
            continue;  // given back meanwhile
        }
        if (state.readable && state.alive) {
            *holder_pid = state.pid;
            return LockResult::HeldBy;
        }
        if (!state.readable || unlink(lock_file.c_str()) != 0) {
            return LockResult::NoLock;  // not a lock we can judge, or a stale one we may not remove
        }
    }
    return LockResult::NoLock;
}

void release_uucp_lock(std::string* taken) {
    if (taken->empty()) {
        return;
    }
    // Only our own: a lock someone else took after removing ours as stale stays.
    LockFileState state = read_uucp_lock(*taken);
    if (state.readable && state.pid == static_cast<long>(getpid())) {
        unlink(taken->c_str());
    }
    taken->clear();
}

bool lock_dir_writable(const std::string& lock_dir) {
    return access(lock_dir.c_str(), W_OK | X_OK) == 0;
}
