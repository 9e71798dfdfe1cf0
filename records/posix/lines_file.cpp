// The spool's JSON Lines file on Linux: an flock on the file; removed with unlink, so that a
// run that waited for the lock of a removed file sees st_nlink 0 and opens the new one.
#include "records/lines_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace {

// Flushes the folder that holds path, since fsync on a file does not cover the folder entry that
// names it.
bool sync_folder(const std::string& path) {
    int dir = ::open(std::filesystem::path(path).parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        return false;
    }
    bool ok = fsync(dir) == 0;
    ::close(dir);
    return ok;
}

}  // namespace

LinesFile::~LinesFile() {
    close();
}

// Closing the descriptor also drops the flock. open_ makes a second call do nothing, so open and
// the destructor can both call it.
void LinesFile::close() {
    if (open_) {
        ::close(static_cast<int>(handle_));
        open_ = false;
    }
}

bool LinesFile::open(const std::string& path, bool create, Opened* opened, std::string* error) {
    close();
    path_ = path;
    // O_APPEND makes each write land at the end of the file, wherever read has left the position.
    int fd = ::open(path.c_str(), create ? O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC : O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
        // A missing file is an answer here, not an error: the result is true and error stays
        // unset.
        if (!create && errno == ENOENT) {
            *opened = Opened::Missing;
            return true;
        }
        *error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    // Stored before locking, so that close() on the paths below releases the descriptor.
    handle_ = static_cast<std::uintptr_t>(fd);
    open_ = true;
    struct stat info;
    int locked;
    // A signal can interrupt the wait for the lock, so only other failures end it.
    while ((locked = flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
    }
    if (locked != 0 || fstat(fd, &info) != 0) {
        *error = "cannot lock " + path + ": " + std::strerror(errno);
        close();
        return false;
    }
    // Must follow the lock: the last name can vanish while flock waits.
    if (info.st_nlink == 0) {
        close();
        *opened = Opened::Gone;
        return true;
    }
    // The size when the lock was taken; append_synced uses it to tell an empty file.
    size_ = static_cast<std::uint64_t>(info.st_size);
    *opened = Opened::Yes;
    return true;
}

bool LinesFile::byte_at(std::uint64_t offset, char* byte) {
    // pread leaves the file position alone, so a probe does not disturb a sequence of read calls.
    return pread(static_cast<int>(handle_), byte, 1, static_cast<off_t>(offset)) == 1;
}

long LinesFile::read(char* buffer, std::size_t size, std::string* error) {
    for (;;) {
        ssize_t n = ::read(static_cast<int>(handle_), buffer, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            *error = "cannot read " + path_ + ": " + std::strerror(errno);
        }
        return static_cast<long>(n);
    }
}

bool LinesFile::append_synced(const std::string& text, std::string* error) {
    int fd = static_cast<int>(handle_);
    std::size_t done = 0;
    bool ok = true;
    while (ok && done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // A write that returns 0 sets no errno, so EIO gives the message below a cause.
            if (n == 0) {
                errno = EIO;
            }
            ok = false;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    // The contents reach the disk first. A file that was empty when opened may be newly created,
    // so its folder entry is flushed too.
    ok = ok && fsync(fd) == 0 && (size_ > 0 || sync_folder(path_));
    if (!ok) {
        *error = "cannot write " + path_ + ": " + std::strerror(errno);
    }
    return ok;
}

bool LinesFile::remove(std::string* error) {
    // The folder is flushed so that the removal survives a crash. The descriptor stays open, and
    // the lock held, until close().
    if (unlink(path_.c_str()) != 0 || !sync_folder(path_)) {
        *error = "cannot remove " + path_ + " after moving its records into the spool: " + std::strerror(errno);
        return false;
    }
    return true;
}
