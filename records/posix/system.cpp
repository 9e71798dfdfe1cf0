// The records' system side on Linux.
#include "records/system.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace {

constexpr const char* kNeedLibpq = "PostgreSQL targets need libpq (Debian package libpq5): ";

bool make_private_dirs(const std::filesystem::path& dir, std::string* error) {
    std::filesystem::path partial;
    for (const auto& part : dir) {
        partial /= part;
        if (mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
            *error = "cannot create the spool folder " + partial.string() + ": " + std::strerror(errno);
            return false;
        }
    }
    // Our own folder is ours alone, whatever the umask or an older run left.
    if (chmod(dir.c_str(), 0700) != 0) {
        *error = "cannot make the spool folder " + dir.string() + " private: " + std::strerror(errno);
        return false;
    }
    return true;
}

std::string load_error() {
    const char* cause = dlerror();
    return std::string(kNeedLibpq) + (cause ? cause : "unknown error");
}

}  // namespace

// A missing spool is made empty (0600) under another name and linked into place, so that it
// is whole when it appears and no descriptor of ours is ever open on the spool itself. SQLite
// gives the -wal and -shm files the database's mode.
bool make_private_spool(const std::string& path, std::string* error) {
    if (!make_private_dirs(std::filesystem::path(path).parent_path(), error)) {
        return false;
    }
    struct stat info;
    if (stat(path.c_str(), &info) == 0) {
        return true;
    }
    if (errno != ENOENT) {
        *error = "cannot open the spool " + path + ": " + std::strerror(errno);
        return false;
    }
    std::string fresh = path + ".new-" + std::to_string(getpid()) + "-" + std::to_string(gettid());
    int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) {  // left by a thread of a process killed before it linked it
        unlink(fresh.c_str());
        fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    }
    bool ok = fd >= 0 && fchmod(fd, 0600) == 0;
    int cause = errno;
    if (fd >= 0) {
        ok = ::close(fd) == 0 && ok;
        ok = ok && (link(fresh.c_str(), path.c_str()) == 0 || errno == EEXIST);
        cause = errno;
        unlink(fresh.c_str());
    }
    if (!ok) {
        *error = "cannot create the spool " + path + ": " + std::strerror(cause);
    }
    return ok;
}

bool file_identity(const std::string& path, FileIdentity* identity, std::string* cause) {
    struct stat info;
    if (stat(path.c_str(), &info) != 0) {
        *cause = std::strerror(errno);
        return false;
    }
    identity->volume = static_cast<std::uint64_t>(info.st_dev);
    identity->file = static_cast<std::uint64_t>(info.st_ino);
    return true;
}

bool sqlite_target_path(const std::string& text, std::string* full, std::string* spool_key, std::string* error) {
    std::error_code failed;
    std::filesystem::path path = std::filesystem::absolute(text, failed);
    if (failed) {
        *error = "cannot name the database file " + text + ": " + failed.message();
        return false;
    }
    *full = path.lexically_normal().string();
    *spool_key = *full;
    return true;
}

// File systems whose locks SQLite's WAL cannot share between hosts.
std::string network_storage(const std::string& path) {
    struct statfs info;
    std::filesystem::path dir = std::filesystem::path(path).parent_path();
    if (statfs(dir.c_str(), &info) != 0) {
        return {};
    }
    switch (static_cast<unsigned long>(info.f_type)) {
        case 0x6969: return "NFS";
        case 0xFF534D42: return "CIFS";
        case 0xFE534D42: return "SMB2";
        case 0x517B: return "SMB";
        case 0x65735546: return "FUSE";
        default: return {};
    }
}

std::string refused_postgres_option(const std::string&, const std::string&) {
    return {};
}

void* open_pq_library(const char* file, std::string* error) {
    // Once mapped, libpq stays: unloading it unloads the Kerberos, LDAP and GnuTLS libraries it
    // brought, which leak what they allocated at start-up (150 bytes by LeakSanitizer's count)
    // and take about 4 ms to load again; a delivery that retries or a dashboard that reads
    // again would pay both each time. dlclose then only counts the handle down.
    void* handle = dlopen(file, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!handle) {
        *error = load_error();
    }
    return handle;
}

void* pq_library_symbol(void* library, const char* name) {
    return dlsym(library, name);
}

void close_pq_library(void* library) {
    dlclose(library);
}

std::string pq_library_missing(const char*) {
    return load_error();
}

int wait_socket_ready(int socket, bool write, int ms) {
    struct pollfd fd = {socket, static_cast<short>(write ? POLLIN | POLLOUT : POLLIN), 0};
    int ready = poll(&fd, 1, ms);
    if (ready < 0 && errno == EINTR) {
        return 0;
    }
    return ready > 0 ? 1 : ready;
}
